#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine.
set -euo pipefail
# mandoc lints the manual pages; systemd (systemd-analyze,
# systemd-socket-activate), logrotate and dpkg-dev (cpack's DEB generator)
# serve the tests of the service files and the package; openssh-server and
# openssh-client the tests of links over SSH (a private sshd on loopback).
packages=(cmake g++ make python3 clang-tidy googletest libgtest-dev libgmock-dev libcrypt-dev socat uucp mandoc systemd logrotate
  dpkg-dev procps openssh-server openssh-client)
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
