#!/usr/bin/env bash
# Installs what is needed (the UI packages included), builds the desktop
# program and starts it. Needs a desktop session (a display); without one,
# run the headless instance instead: ./build/src/tossly serve
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build build --parallel "$(nproc)" --target zephyn_client tossly
exec ./build/src/zephyn_client "$@"
