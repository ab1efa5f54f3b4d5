#!/usr/bin/env bash
# Installs what is needed, builds, and runs an instance (`tossly serve`).
# Extra arguments go to `tossly serve`, e.g. `--json`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/src/tossly serve "$@"
