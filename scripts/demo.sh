#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs one on a shipped example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target skolvar brantock skolvarfit brantockfit
echo "(no example run yet)"
