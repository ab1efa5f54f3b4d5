#!/usr/bin/env bash
# The whole cost table: transfer speed against curl -> nginx, the window's
# idle CPU shown and hidden, the history's memory and frames while scrolled,
# and the start. Builds first (incremental), then runs bench/transfer.sh and
# bench_ui (under Xvfb with software OpenGL), and prints one table.
#
#   bench/run.sh [SIZE_MIB]        (transfer size, default 2048)
#
# Needs root (lab namespaces). Environment: BUILD_DIR (default build),
# NO_BUILD=1 to use the binaries as they are, SKIP_TRANSFER=1 / SKIP_UI=1 to
# leave a part out. The machine should be otherwise quiet: every row is a
# time or a CPU share.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="${BUILD_DIR:-$root/build}"
size_mib=${1:-2048}

die() {
  echo "run.sh: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
if [ "${NO_BUILD:-0}" != 1 ]; then
  (cd "$root" && bash scripts/build.sh) >&2 || die "the build failed"
fi
[ -x "$build/src/tossly" ] || die "no tossly in $build"
[ -x "$build/bench/bench_ui" ] || die "no bench_ui in $build"

work=$(mktemp -d "${TMPDIR:-/tmp}/tossly-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# The last number on the line of $1 that starts with $2.
field() { grep -F -- "$2" "$1" | tail -1 | awk '{ for (i = NF; i > 0; --i) if ($i ~ /^[0-9.]+$/) { print $i; exit } }'; }

rows=()
if [ "${SKIP_TRANSFER:-0}" != 1 ]; then
  echo "== transfer ($size_mib MiB) ==" >&2
  if TOSSLY_BIN="$build/src/tossly" "$here/transfer.sh" "$size_mib" | tee "$work/transfer.out" >&2; then
    pairs=$(grep -F 'ratio tossly / nginx' "$work/transfer.out" | tail -1 | sed -n 's/.*median of \([0-9]*\) pairs.*/\1/p')
    rows+=("| $size_mib MiB between two lab hosts, ratio to curl → nginx (median of ${pairs:-?} alternating pairs) | $(field "$work/transfer.out" 'ratio tossly / nginx') ($(field "$work/transfer.out" 'tossly send') vs $(field "$work/transfer.out" 'curl -> nginx') MB/s) | ≥ 1.2 |")
    rows+=("| The receiving disk, written directly and flushed, as tossly saves (nginx only fills the page cache) | $(field "$work/transfer.out" 'direct write + flush') MB/s | (context) |")
    rows+=("| Peak RSS of the sending and the receiving tossly | $(field "$work/transfer.out" 'peak RSS, sending tossly') MiB; $(field "$work/transfer.out" 'peak RSS, receiving tossly') MiB | ≤ 64 MiB each |")
  else
    rows+=("| $size_mib MiB between two lab hosts, ratio to curl → nginx | FAILED (see above) | ≥ 1.2 |")
    status=1
  fi
fi

if [ "${SKIP_UI:-0}" != 1 ]; then
  echo "== window ==" >&2
  if TOSSLY_BIN="$build/src/tossly" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 \
    xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/bench_ui" | tee "$work/ui.out" >&2; then
    while IFS= read -r row; do rows+=("$row"); done < <(grep '^| ' "$work/ui.out")
  else
    rows+=("| The window program | FAILED (see above) | |")
    status=1
  fi
fi

echo
echo "| What | Measured | Goal |"
echo "|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "(load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
exit "$status"
