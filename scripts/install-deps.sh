#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Fast when everything is there already: apt is only asked for what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev
  qt6-base-dev qcoro-qt6-dev
  libboost-dev nlohmann-json3-dev libssl-dev zlib1g-dev
  openssl iproute2 nftables util-linux ca-certificates
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
