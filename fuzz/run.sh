#!/usr/bin/env bash
# Builds the record store's fuzz target with clang into build-fuzz/ and runs it
# for a short fixed time on a copy of fuzz/corpus. A finding fails the run; the
# input that caused it is kept in build-fuzz/findings/ and the log in
# build-fuzz/fuzz.log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${TOSSLY_FUZZ_SECONDS:-30}"

cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --parallel "$(nproc)"

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
# Only the store's own seeds: the folders beside them belong to other targets.
find fuzz/corpus -maxdepth 1 -type f -exec cp {} "$corpus/" \;
mkdir -p build-fuzz/findings
if ! build-fuzz/store_open_fuzzer -max_total_time="$seconds" -timeout=10 -max_len=4096 \
  -artifact_prefix=build-fuzz/findings/ "$corpus" >build-fuzz/fuzz.log 2>&1; then
  tail -n 80 build-fuzz/fuzz.log
  echo "store fuzzer: FOUND A FAILURE (input in build-fuzz/findings/)"
  exit 1
fi
echo "store fuzzer: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' build-fuzz/fuzz.log), no finding"
