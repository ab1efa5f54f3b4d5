#!/usr/bin/env bash
# Installs what is needed, builds and runs every test; builds and runs them
# once more with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/); then runs each fuzz target for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

bash scripts/build.sh
(cd build && ctest --output-on-failure --timeout 600 --parallel "$(nproc)")

bash scripts/build.sh asan
(cd build-asan && ctest --output-on-failure --timeout 600 --parallel "$(nproc)")

bash fuzz/run.sh
