#!/usr/bin/env bash
# Installs what is needed, builds, runs every test, then fuzzes the record
# store's reader for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 --parallel "$(nproc)"
cd ..
bash fuzz/run.sh
