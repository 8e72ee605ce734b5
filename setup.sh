#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine.
set -euo pipefail
packages=(cmake g++ make python3 clang-tidy googletest libgtest-dev libgmock-dev libcrypt-dev socat uucp)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
