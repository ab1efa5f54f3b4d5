#!/usr/bin/env bash
# Builds the Debian package, installs it into this system with apt, checks
# the desktop entry and the AppStream metadata, starts the installed window
# program under Xvfb inside a network namespace of its own for a few seconds,
# then removes the package and checks its files are gone.
#   sudo bash scripts/package-check.sh [build-dir]     (default: build-package)
# Needs root; not part of the tests, since it installs into the system.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
dir="${1:-build-package}"
app_id=org.tossly.Tossly
run_seconds=8

fail() {
  echo "package-check: FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

[ "$(id -u)" = 0 ] || fail "run as root (it installs the package)"
for tool in cpack apt-get dpkg-shlibdeps desktop-file-validate appstreamcli xvfb-run unshare; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

step "build in $dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DTOSSLY_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$dir" --parallel "$(nproc)"

step "cpack -G DEB"
rm -f "$dir"/tossly_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$root/$dir"/tossly_*.deb)
echo "$deb"
dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Depends|Recommends):'
dpkg-deb --contents "$deb" | awk '{print $6, $7, $8}'

step "apt install"
# Nothing of an earlier run may stand in for what this package brings.
apt-get remove -y -qq tossly >/dev/null 2>&1 || true
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
dpkg -s tossly | grep -E "^(Status|Depends):"
installed=(
  /usr/bin/zephyn_client /usr/bin/tossly-desktop /usr/bin/tossly /usr/lib/tossly/libapp.so
  "/usr/share/applications/$app_id.desktop"
  "/usr/share/icons/hicolor/scalable/apps/$app_id.svg"
  "/usr/share/metainfo/$app_id.metainfo.xml"
)
for file in "${installed[@]}"; do
  [ -e "$file" ] || fail "not installed: $file"
done
[ "$(readlink /usr/bin/tossly-desktop)" = zephyn_client ] || fail "tossly-desktop does not point at zephyn_client"
libraries=$(ldd /usr/bin/zephyn_client)
if grep -q 'not found' <<<"$libraries"; then
  echo "$libraries"
  fail "the installed program misses a library"
fi
grep -q 'libapp.so => /usr/bin/../lib/tossly/libapp.so' <<<"$libraries" ||
  fail "the program does not load the installed libapp.so"

step "desktop-file-validate"
desktop-file-validate "/usr/share/applications/$app_id.desktop"
step "appstreamcli validate"
appstreamcli validate --no-net "/usr/share/metainfo/$app_id.metainfo.xml"

step "start the installed program (Xvfb, network namespace, ${run_seconds}s)"
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/tmp"
# A home and temporary folder of its own: the log lands in $sandbox/tmp/log.
# The program and its display live and die inside the namespace.
unshare --net -- "$root/tests/run_in_netns.sh" \
  env -i PATH=/usr/bin:/bin HOME="$sandbox/home" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/tmp" \
  QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 LANG=C.UTF-8 \
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    tossly-desktop >"$TMPDIR/stdout.txt" 2>&1 &
    pid=$!
    sleep '"$run_seconds"'
    alive=0; kill -0 $pid 2>/dev/null && alive=1
    windows=$(command -v xdotool >/dev/null && xdotool search --onlyvisible --name "^Tossly$" 2>/dev/null | wc -l || echo unknown)
    echo "alive=$alive windows=$windows" >"$TMPDIR/result.txt"
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true'
cat "$sandbox/tmp/result.txt"
log="$sandbox/tmp/log/log.txt"
[ -f "$log" ] || { cat "$sandbox/tmp/stdout.txt"; fail "the program wrote no log"; }
grep -q 'alive=1' "$sandbox/tmp/result.txt" || { cat "$sandbox/tmp/stdout.txt" "$log"; fail "the program ended early"; }
grep -q 'First frame drawn' "$log" || { cat "$sandbox/tmp/stdout.txt" "$log"; fail "the window drew no frame"; }
grep -q 'windows=unknown\|windows=[1-9]' "$sandbox/tmp/result.txt" || fail "no window named Tossly is shown"
if grep -q 'QML: ' "$log"; then
  grep 'QML: ' "$log"
  fail "the installed program's QML reported problems (a run-time module missing?)"
fi
grep -E 'Window shown|First frame drawn|Network side started|Update check' "$log" | sed 's/^/  log: /'

step "apt remove"
apt-get remove -y -qq tossly >/dev/null
for file in "${installed[@]}"; do
  [ ! -e "$file" ] && [ ! -L "$file" ] || fail "left behind: $file"
done
[ ! -d /usr/lib/tossly ] || fail "left behind: /usr/lib/tossly"
echo "package-check: OK"
