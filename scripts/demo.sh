#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs skolvar, skolvarfit
# and brantock on the shipped examples.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target skolvar brantock skolvarfit brantockfit
for ctl in examples/skolvar_carnivores.ctl examples/skolvarfit_vertebrates.ctl examples/brantock_carnivores.ctl; do
  prog=$(basename "$ctl" .ctl); prog=${prog%%_*}
  echo
  echo "== build/$prog $ctl"
  grep -v '^\*' "$ctl" | sed 's/^/   | /'
  case $prog in
    skolvar) echo "-- statistic, chi-square p-value, fitted tree, index in the tree file:" ;;
    brantock) echo "-- statistic, simulated p-value, fitted tree, index in the tree file:" ;;
    *) echo "-- statistic, chi-square p-value, fitted tree:" ;;
  esac
  "build/$prog" "$ctl"
done
