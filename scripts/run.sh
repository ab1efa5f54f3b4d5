#!/usr/bin/env bash
# Installs what is missing, builds the desktop program and starts it in the
# desktop session of whoever runs this. Needs a desktop session (a display);
# without one, run the headless instance instead: ./build/src/tossly serve
#
#   bash scripts/run.sh        as yourself: missing packages come through
#                              sudo; the build and the program are yours
#   sudo bash scripts/run.sh   packages installed as root, then the build and
#                              the program run as you, in your session
#   bash scripts/run.sh        as root on a machine without sudo: all as root
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  # Started through sudo: the rest is the caller's. A program started as root
  # in their session would own its files and settings, and a build folder
  # made by root could not be rebuilt by them.
  user="$SUDO_USER"
  uid="$(id -u "$user")"
  if ! runuser -u "$user" -- test -w .; then
    echo "$user cannot write to $(pwd): the build needs a checkout of their own." >&2
    exit 1
  fi
  if [ -e build ] && [ "$(stat -c %u build)" != "$uid" ]; then
    echo "build/ belongs to $(stat -c %U build); handing it to $user"
    chown -R "$user:" build
  fi
  # sudo keeps DISPLAY and XAUTHORITY but drops the rest of the session's
  # addresses; where they are missing, the user's own runtime folder has them.
  runtime="${XDG_RUNTIME_DIR:-/run/user/$uid}"
  session=()
  for name in DISPLAY WAYLAND_DISPLAY XAUTHORITY LANG LANGUAGE LC_ALL BUILD_TYPE; do
    if [ -n "${!name:-}" ]; then
      session+=("$name=${!name}")
    fi
  done
  if [ -d "$runtime" ]; then
    session+=("XDG_RUNTIME_DIR=$runtime")
    bus="${DBUS_SESSION_BUS_ADDRESS:-}"
    if [ -z "$bus" ] && [ -S "$runtime/bus" ]; then
      bus="unix:path=$runtime/bus"
    fi
    if [ -n "$bus" ]; then
      session+=("DBUS_SESSION_BUS_ADDRESS=$bus")
    fi
  fi
  # The same script again, as the user: nothing is missing any more, so it
  # goes straight to the build.
  exec runuser -u "$user" -- env -u SUDO_USER -u SUDO_UID -u SUDO_GID -u SUDO_COMMAND "${session[@]}" \
    bash scripts/run.sh "$@"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build build --parallel "$(nproc)" --target zephyn_client tossly
exec ./build/src/zephyn_client "$@"
