#!/usr/bin/env bash
# Checks who scripts/run.sh and scripts/install-deps.sh run things as, on a
# copy of the two scripts with apt-get, dpkg-query, sudo and cmake replaced by
# stubs that record their user and arguments, and a stand-in program that
# records its user and session. Nothing is installed, built or started.
# Needs root (it plays root, sudo and a plain user, "nobody"); exits 77
# (skipped) otherwise.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
here="$(cd "$(dirname "$0")/.." && pwd)"
user=nobody
uid="$(id -u "$user")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A fresh checkout copy, stubs and log for each case. $1: the packages dpkg
# reports missing (until the apt-get stub "installs" them); $2: "sudo" to
# offer a sudo stub.
setup() {
  rm -rf "$work/case"
  mkdir -p "$work/case/repo/scripts" "$work/case/bin" "$work/case/state"
  cp "$here/scripts/run.sh" "$here/scripts/install-deps.sh" "$work/case/repo/scripts/"
  : >"$work/case/log"
  tr ' ' '\n' <<<"$1" >"$work/case/state/missing"
  local bin="$work/case/bin"
  cat >"$bin/dpkg-query" <<EOF
#!/bin/bash
package="\${@: -1}"
if grep -qx "\$package" "$work/case/state/missing"; then exit 1; fi
printf 'install ok installed'
EOF
  cat >"$bin/apt-get" <<EOF
#!/bin/bash
echo "apt-get uid=\$(id -u) frontend=\${DEBIAN_FRONTEND:-} \$*" >>"$work/case/log"
if [ "\$1" = install ]; then : >"$work/case/state/missing"; fi
EOF
  cat >"$bin/program" <<EOF
#!/bin/bash
echo "program uid=\$(id -u) home=\$HOME display=\${DISPLAY:-} wayland=\${WAYLAND_DISPLAY:-}" \\
  "bus=\${DBUS_SESSION_BUS_ADDRESS:-} runtime=\${XDG_RUNTIME_DIR:-} sudo_user=\${SUDO_USER:-} args=\$*" >>"$work/case/log"
EOF
  cat >"$bin/cmake" <<EOF
#!/bin/bash
echo "cmake uid=\$(id -u) \$*" >>"$work/case/log"
mkdir -p build/src && cp "$bin/program" build/src/zephyn_client
EOF
  if [ "${2:-}" = sudo ]; then
    cat >"$bin/sudo" <<EOF
#!/bin/bash
echo "sudo uid=\$(id -u) \$*" >>"$work/case/log"
exec "\$@"
EOF
  fi
  chmod 755 "$bin"/* "$work/case" "$work/case/bin" "$work/case/state"
  chmod 666 "$work/case/log" "$work/case/state/missing"
  chown -R "$user:" "$work/case/repo"
}

# Runs the copy's run.sh with the stubs first on PATH; $@ goes before it.
run() {
  PATH="$work/case/bin:/usr/sbin:/usr/bin:/sbin:/bin" "$@" bash "$work/case/repo/scripts/run.sh" --flag \
    >"$work/case/out" 2>&1
}

expect_log() {
  grep -q -- "$1" "$work/case/log" || fail "$2: no line like \"$1\" in: $(cat "$work/case/log")"
}
refuse_log() {
  if grep -q -- "$1" "$work/case/log"; then
    fail "$2: unexpected \"$1\" in: $(cat "$work/case/log")"
  fi
}
as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups env HOME="$work/case" USER="$user")

# A user with everything installed: no sudo, no apt; built and started as the user.
setup "" sudo
run "${as_user[@]}" || fail "user, nothing missing: run.sh failed: $(cat "$work/case/out")"
refuse_log "^sudo " "user, nothing missing"
refuse_log "apt-get" "user, nothing missing"
expect_log "cmake uid=$uid -S . -B build" "user, nothing missing"
expect_log "program uid=$uid .* args=--flag" "user, nothing missing"

# A user with packages missing: apt through sudo, then built and started as the user.
setup "xvfb fonts-noto-cjk" sudo
run "${as_user[@]}" || fail "user, missing: run.sh failed: $(cat "$work/case/out")"
expect_log "sudo uid=$uid env DEBIAN_FRONTEND=noninteractive apt-get update" "user, missing"
expect_log "apt-get uid=$uid frontend=noninteractive install -y -qq --no-install-recommends fonts-noto-cjk xvfb" \
  "user, missing"
expect_log "program uid=$uid " "user, missing"

# A user with packages missing and no sudo: a clear refusal, nothing built.
setup "xvfb" ""
if run "${as_user[@]}"; then
  fail "user, missing, no sudo: run.sh succeeded"
fi
grep -q "needs root" "$work/case/out" || fail "user, missing, no sudo: no explanation in: $(cat "$work/case/out")"
refuse_log "cmake" "user, missing, no sudo"

# Through sudo: apt as root, then build and program as the caller, in their
# session; a build folder root made earlier is handed to them.
setup "xvfb" ""
mkdir -p "$work/case/repo/build/src"
run env SUDO_USER="$user" SUDO_UID="$uid" DISPLAY=:7 WAYLAND_DISPLAY=wayland-3 \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus XDG_RUNTIME_DIR="$work/case/state" ||
  fail "sudo: run.sh failed: $(cat "$work/case/out")"
expect_log "apt-get uid=0 frontend=noninteractive update" "sudo"
expect_log "apt-get uid=0 frontend=noninteractive install .* xvfb" "sudo"
refuse_log "cmake uid=0" "sudo"
expect_log "cmake uid=$uid -S . -B build" "sudo"
expect_log "program uid=$uid home=/nonexistent display=:7 wayland=wayland-3 bus=unix:path=/tmp/bus runtime=$work/case/state sudo_user= args=--flag" "sudo"
[ "$(stat -c %u "$work/case/repo/build")" = "$uid" ] || fail "sudo: build/ still belongs to $(stat -c %U "$work/case/repo/build")"

# Root without sudo (a fresh machine): everything as root, as before.
setup "xvfb" ""
run env -u SUDO_USER || fail "root: run.sh failed: $(cat "$work/case/out")"
expect_log "apt-get uid=0 frontend=noninteractive install .* xvfb" "root"
expect_log "cmake uid=0 " "root"
expect_log "program uid=0 " "root"

# Both scripts are clean for shellcheck where it is installed.
if command -v shellcheck >/dev/null; then
  shellcheck "$here/scripts/run.sh" "$here/scripts/install-deps.sh" || fail "shellcheck"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
