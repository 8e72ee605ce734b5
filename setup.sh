#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine.
set -euo pipefail
# mandoc lints the manual pages; systemd (systemd-analyze,
# systemd-socket-activate), logrotate and dpkg-dev (cpack's DEB generator)
# serve the tests of the service files and the package; openssh-server and
# openssh-client the tests of links over SSH (a private sshd on loopback);
# postfix (with its rmail) the mail tests, which run private instances of
# it, never the machine's own (it is installed unconfigured and not
# started), and ncompress their compressed news batches.
packages=(cmake g++ make python3 clang-tidy googletest libgtest-dev libgmock-dev libcrypt-dev socat uucp mandoc systemd logrotate fail2ban
  dpkg-dev lintian procps openssh-server openssh-client postfix ncompress strace)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  # No service that comes with a package may start while apt-get runs: a
  # policy-rc.d that refuses every start stands in, unless the machine
  # has one of its own.
  policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    trap '$SUDO rm -f "$policy"' EXIT
    printf '#!/bin/sh\n# Installed by setup.sh while apt-get runs.\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 0755 "$policy"
  fi
  # Postfix without a configuration of the machine's: no main.cf, so it
  # cannot start, at boot either.
  if [[ " ${missing[*]} " == *" postfix "* ]]; then
    echo 'postfix postfix/main_mailer_type select No configuration' | $SUDO debconf-set-selections
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
  if [ -n "$policy" ]; then
    $SUDO rm -f "$policy"
    trap - EXIT
  fi
  # Should the install have started the machine's Postfix all the same,
  # that master (and only it) is stopped.
  if [[ " ${missing[*]} " == *" postfix "* ]] && [ -r /var/spool/postfix/pid/master.pid ]; then
    pid=$(tr -d ' ' </var/spool/postfix/pid/master.pid)
    if [ -n "$pid" ] && [ "$(ps -o comm= -p "$pid" 2>/dev/null)" = master ]; then
      echo "setup.sh: the install started the machine's Postfix (master $pid); stopping it" >&2
      $SUDO kill -TERM "$pid"
    fi
  fi
fi
