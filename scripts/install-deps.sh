#!/usr/bin/env bash
# Installs the build tools and libraries that are missing (Debian); does
# nothing when everything is there already.
set -euo pipefail
# libopenblas0-openmp is an optimised BLAS/LAPACK on OpenMP threads (the
# threads of the programs' own loops) that takes the place of the reference
# libraries at run time (Debian alternatives).
pkgs=(g++ cmake make liblapack-dev libblas-dev libopenblas0-openmp libgtest-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
