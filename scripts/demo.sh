#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs skolvar and
# skolvarfit on the shipped examples.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target skolvar brantock skolvarfit brantockfit
for ctl in examples/skolvar_carnivores.ctl examples/skolvarfit_vertebrates.ctl; do
  prog=$(basename "$ctl" .ctl); prog=${prog%%_*}
  echo
  echo "== build/$prog $ctl"
  grep -v '^\*' "$ctl" | sed 's/^/   | /'
  echo "-- statistic, p-value, fitted tree$([ "$prog" = skolvar ] && echo ', index in the tree file'):"
  "build/$prog" "$ctl"
done
