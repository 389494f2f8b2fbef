#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
#   scripts/install-deps.sh          what building and running the server needs
#   scripts/install-deps.sh --test   also what the tests, fuzzers and sanitizers need
set -euo pipefail

packages=(g++ cmake ninja-build make pkg-config
          libboost1.81-dev libboost-json1.81-dev libicu-dev zlib1g-dev)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev
             clang clang-format git libclang-rt-14-dev chromium nftables iproute2 procps
             libminiupnpc-dev groff-base systemd man-db python3-prometheus-client)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
