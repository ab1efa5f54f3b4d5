#!/usr/bin/env bash
# Runs the tests that start a window or instances over and over, to catch
# the ones that pass only when the machine is idle. Not part of CI.
#
#   bash scripts/repeat-tests.sh [--load] [--ui N] [--lab N] [--only ui|lab]
#
# Builds what is missing (build/ and build-asan/), then runs the window tests
# (tst_ui_*) N times in the gcc build (default 10) and the lab and namespace
# tests (tst_lab_*, tst_ns_*) N times in the sanitizer build (default 5), and
# prints how many runs passed and which tests failed. Every run goes to the
# end, a failure does not stop the rest; the logs stay in
# build*/repeat-logs/. With --load a second build (the gcc build from
# scratch, without the compiler cache, in a temporary folder) runs over and
# over meanwhile, as on a machine that others share. Needs root, as the
# tests do. Exits non-zero when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

ui_runs=10
lab_runs=5
load=false
only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
  --load) load=true ;;
  --ui) ui_runs="$2"; shift ;;
  --lab) lab_runs="$2"; shift ;;
  --only) only="$2"; shift ;;
  *)
    echo "usage: bash scripts/repeat-tests.sh [--load] [--ui N] [--lab N] [--only ui|lab]" >&2
    exit 2
    ;;
  esac
  shift
done

[[ "$only" != lab ]] && bash scripts/build.sh
[[ "$only" != ui ]] && bash scripts/build.sh asan

load_dir=""
load_pid=""
stop_load() {
  if [[ -n "$load_pid" ]]; then
    # The load runs in a process group of its own: end it and its compilers.
    kill -- "-$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    load_pid=""
  fi
  [[ -n "$load_dir" ]] && rm -rf "$load_dir"
  load_dir=""
}
trap stop_load EXIT

if $load; then
  load_dir="$(mktemp -d "${TMPDIR:-/tmp}/tossly-load.XXXXXX")"
  src="$PWD"
  setsid bash -c '
    export CCACHE_DISABLE=1
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    while true; do cmake --build "$2" --clean-first --parallel "$(nproc)" >/dev/null 2>&1 || true; done
  ' load "$src" "$load_dir" &
  load_pid=$!
  echo "loading the machine with a build in $load_dir (pid $load_pid)"
fi

failed_any=0
# repeat DIR PATTERN RUNS LABEL
repeat() {
  local dir="$1" pattern="$2" runs="$3" label="$4"
  local logs="$dir/repeat-logs" passed=0 failures=()
  mkdir -p "$logs"
  for ((i = 1; i <= runs; i++)); do
    local log="$logs/$label-$i.log"
    local start=$SECONDS
    if (cd "$dir" && ctest -R "$pattern" --output-on-failure --timeout 600) >"$log" 2>&1; then
      passed=$((passed + 1))
      echo "$label run $i/$runs: passed ($((SECONDS - start)) s)"
    else
      local which
      which="$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*.*/\1/p' "$log" | tr '\n' ' ')"
      failures+=("run $i: $which")
      echo "$label run $i/$runs: FAILED: $which($((SECONDS - start)) s, $log)"
    fi
  done
  echo "$label: $passed of $runs runs passed"
  for failure in "${failures[@]}"; do echo "  $failure"; done
  [[ $passed -eq $runs ]] || failed_any=1
}

[[ "$only" != lab ]] && repeat build 'tst_ui_' "$ui_runs" ui
[[ "$only" != ui ]] && repeat build-asan 'tst_(lab|ns)_' "$lab_runs" lab-ns
exit "$failed_any"
