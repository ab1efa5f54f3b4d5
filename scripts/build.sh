#!/usr/bin/env bash
# Configures and builds (incremental when the build folder exists):
#   bash scripts/build.sh        into ./build, with the default compiler
#   bash scripts/build.sh asan   into ./build-asan, with clang, AddressSanitizer
#                                and UndefinedBehaviorSanitizer (TOSSLY_SANITIZE)
set -euo pipefail
cd "$(dirname "$0")/.."
build_type="${BUILD_TYPE:-RelWithDebInfo}"
case "${1:-}" in
"")
  dir=build
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
  ;;
asan)
  dir=build-asan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_COMPILER=clang++ \
    -DTOSSLY_SANITIZE=ON >/dev/null
  ;;
*)
  echo "usage: bash scripts/build.sh [asan]" >&2
  exit 2
  ;;
esac
cmake --build "$dir" --parallel "$(nproc)"
