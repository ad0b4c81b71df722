#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test; prints CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -- -k 0
jobs=$(nproc 2>/dev/null || echo 2)
ctest --preset default -j "$jobs" "$@"
