#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzzer.cpp) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz/, then runs
# each for TOSSLY_FUZZ_SECONDS (default 20) on a copy of its seeds,
# fuzz/corpus/<target without _fuzzer>/. Optional per target:
# fuzz/<target>.options (more libFuzzer flags, one a line) and
# fuzz/<target without _fuzzer>.dict (a libFuzzer dictionary).
# A finding fails the run; its input stays in build-fuzz/findings/<target>/
# and the whole log in build-fuzz/logs/<target>.log.
#
#   bash fuzz/run.sh                       every target
#   bash fuzz/run.sh datagram_fuzzer       only the ones named
#   TOSSLY_FUZZ_SECONDS=600 bash fuzz/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${TOSSLY_FUZZ_SECONDS:-20}"
build=build-fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzzer.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

# A build folder made when the fuzz targets were a project of their own
# (source fuzz/) cannot be reconfigured from the top: start it afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOSSLY_FUZZ=ON -DTOSSLY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"

# A sanitizer report ends the input that caused it, so libFuzzer keeps it.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/logs"
failed=0
for target in "${targets[@]}"; do
  short="${target%_fuzzer}"
  corpus="$scratch/$short"
  mkdir -p "$corpus" "$build/findings/$target"
  if [ -d "fuzz/corpus/$short" ]; then
    cp -R "fuzz/corpus/$short/." "$corpus/"
  else
    echo "$target: no seeds in fuzz/corpus/$short/, starting from nothing"
  fi
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
    -artifact_prefix="$build/findings/$target/")
  if [ -f "fuzz/$target.options" ]; then
    while read -r flag; do
      [ -n "$flag" ] && [ "${flag#\#}" = "$flag" ] && flags+=("$flag")
    done <"fuzz/$target.options"
  fi
  [ -f "fuzz/$short.dict" ] && flags+=(-dict="fuzz/$short.dict")
  log="$build/logs/$target.log"
  if "$build/fuzz/$target" "${flags[@]}" "$corpus" >"$log" 2>&1; then
    echo "$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -n 1), no finding"
  else
    tail -n 60 "$log"
    echo "$target: FOUND A FAILURE (input in $build/findings/$target/, log in $log)"
    failed=1
  fi
done
exit "$failed"
