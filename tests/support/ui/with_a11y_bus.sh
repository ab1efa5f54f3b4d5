#!/usr/bin/env bash
# Runs a window test in a session bus of its own, as a desktop with a screen
# reader running would have: the window's bridge joins the accessibility bus
# the session starts, and the test asks that bus, from another process,
# what a screen reader would hear. Both buses listen on socket files, which
# the test reaches from inside its lab namespace too.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
address_file="$(mktemp)"
dbus-daemon --config-file="$here/a11y_bus.conf" --nofork --print-address=3 3>"$address_file" &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; rm -f "$address_file"' EXIT
for _ in $(seq 200); do
  [ -s "$address_file" ] && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.05
done
address="$(head -n 1 "$address_file")"
if [ -z "$address" ]; then
  echo "the session bus did not start" >&2
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS="$address"
# The accessibility bus up before the window starts, as in a desktop session:
# the window's bridge joins it as the window starts.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@"
