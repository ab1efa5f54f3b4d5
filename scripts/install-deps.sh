#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Fast when everything is there already: apt is only asked for what is missing.
# Run by a user other than root, it installs what is missing through sudo
# (which asks for the password), and calls nothing as root when all is there.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev
  qt6-base-dev qcoro-qt6-dev
  libboost-dev nlohmann-json3-dev libssl-dev zlib1g-dev
  openssl iproute2 nftables util-linux ca-certificates
  # `script`: the lab tests run an instance on a pseudo-terminal
  bsdutils
  # the desktop program: Qt Quick, its QML modules, SVG, blur, texts, tray
  qt6-declarative-dev qt6-svg-dev qt6-5compat-dev qt6-l10n-tools qt6-tools-dev qt6-qpa-plugins
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-controls
  qml6-module-qtquick-templates qml6-module-qtquick-layouts qml6-module-qtquick-shapes
  qml6-module-qtquick-dialogs qml6-module-qtqml-workerscript qml6-module-qtqml-models
  qml6-module-qt5compat-graphicaleffects qml6-module-qt-labs-platform
  # the file dialog drawn by Qt Quick where the desktop offers none of its own
  qml6-module-qt-labs-folderlistmodel
  libqt6svg6 fonts-noto-cjk
  # the window under test and in screenshots: a virtual display, software OpenGL
  xvfb xauth libgl1-mesa-dri xdotool
  # the shell's window test: a window manager with a tray that can be switched
  # off, and xprop to read the window's state
  icewm x11-utils
  # the window tests that ask what a screen reader hears: a session bus of
  # their own, the accessibility bus it starts, and Python's D-Bus module to ask
  dbus-daemon dbus-bin at-spi2-core python3-dbus
  # checking the package: its desktop entry and AppStream metadata, its dependencies
  desktop-file-utils appstream dpkg-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Installing them needs root: run this as root, or install sudo and add yourself to the sudo group." >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
# Through env: sudo does not pass the caller's environment on.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
