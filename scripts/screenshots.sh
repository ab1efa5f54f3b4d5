#!/usr/bin/env bash
# Writes docs/screenshots/<scene>-en.png and -zh.png for every scene, under
# Xvfb with software OpenGL, in a lab of network namespaces (tests/lab/):
# home, the home screen with two peers in its row and a third sending it a
# file; focus, the home screen with the keyboard's focus ring on a tile;
# send, the send page with a text typed and a send under way;
# history, history-edit and history-delete, the history screen; more,
# how-send, tips and update, the home screen's menu, dialog, tips and
# update notice; ports-taken, the dialog of a server that cannot start;
# share-log, the menu of a build without a feedback address; address, the
# find tips with an address typed into their field;
# receive-setting, "Who can send to me" with one known device; ask, the
# question about an offer of seven files and a text from a device that could
# not be verified; speed, the home screen with a send's speed and time
# left on its tile. Needs root;
# builds what it needs in ./build.
#   sudo bash scripts/screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "screenshots.sh: needs root for the lab's network namespaces" >&2
  exit 1
fi
bash scripts/install-deps.sh
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
nice cmake --build build --target tossly ui_screenshots
mkdir -p docs/screenshots
export TOSSLY_BIN="$PWD/build/src/tossly" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1
for scene in home focus send history history-edit history-delete more how-send tips update ports-taken share-log receive-setting ask speed address; do
  for shot in en_US:en zh_CN:zh; do
    locale="${shot%%:*}"
    file="docs/screenshots/${scene}-${shot#*:}.png"
    xvfb-run -a -s "-screen 0 1280x800x24" build/tests/ui_screenshots "$locale" "$scene" "$file"
  done
done
