#!/usr/bin/env bash
# Writes docs/screenshots/home-en.png and home-zh.png: the home screen under
# Xvfb with software OpenGL, two peers in its row and a third sending it a
# file, in a lab of network namespaces (tests/lab/). Needs root; builds what
# it needs in ./build.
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
for shot in en_US:home-en zh_CN:home-zh; do
  locale="${shot%%:*}"
  file="docs/screenshots/${shot#*:}.png"
  xvfb-run -a -s "-screen 0 1280x800x24" build/tests/ui_screenshots "$locale" "$file"
done
for scene in more how-send tips update; do
  for shot in en_US:en zh_CN:zh; do
    xvfb-run -a -s "-screen 0 1280x800x24" build/tests/ui_screenshots "${shot%%:*}" "$scene" \
      "docs/screenshots/${scene}-${shot#*:}.png"
  done
done
