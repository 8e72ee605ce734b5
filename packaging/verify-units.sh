#!/usr/bin/env bash
# Verifies the systemd units as installed: installs the build into a
# temporary root (prefix /usr) and runs systemd-analyze verify on the
# installed units, with their programs and manual pages found in that root.
# Then scores each installed service with systemd-analyze security
# (--offline): the daemon's units must stay at or below 2.0, vornexec and
# vornstat-expire at or below their known ceiling (below). Skips (exit 0,
# saying so) where systemd-analyze is missing.
#
#   packaging/verify-units.sh BUILD-DIRECTORY
set -euo pipefail
build=${1:?the build directory}
if ! command -v systemd-analyze >/dev/null; then
  echo "verify-units: SKIPPED: systemd-analyze is not installed (package systemd)"
  exit 0
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/vorn-units.XXXXXX")
trap 'rm -rf "$root"' EXIT
DESTDIR=$root/install cmake --install "$build" --prefix /usr >/dev/null
# The units name /usr/sbin/vornlink and /usr/bin/vornstat: point them at
# the installed copies.
mkdir "$root/units"
for unit in "$root"/install/usr/lib/systemd/system/*; do
  sed "s#/usr/sbin/#$root/install/usr/sbin/#g; s#/usr/bin/vornstat#$root/install/usr/bin/vornstat#g" "$unit" \
    >"$root/units/${unit##*/}"
done
MANPATH=$root/install/usr/share/man systemd-analyze verify "$root"/units/*
echo "verify-units: $(ls "$root/units" | wc -l) units verified"

# The exposure ceilings. vornexec.service cannot go lower while the mail
# and news programs it runs work: set-id programs (no NoNewPrivileges=,
# RestrictSUIDSGID=, 0.4), a bounding set for a set-user-id root sendmail
# (CAP_SETUID/SETGID, CHOWN/FSETID, DAC_*/FOWNER, KILL: 0.8), @privileged
# and @resources system calls (0.4), the network for SMTP and innd (0.8 with
# no IP allow list). vornstat-expire.service runs the same mail program
# for its notices, with the same needs, and so has the same ceiling.
ceiling() {
  case $1 in
    vornlink@.service | vornlink-poll.service) echo 2.0 ;;
    vornexec.service | vornstat-expire.service) echo 2.6 ;;
    *) echo 2.0 ;;
  esac
}
failed=0
for unit in "$root"/units/*.service; do
  name=${unit##*/}
  limit=$(ceiling "$name")
  out=$(systemd-analyze security --offline=yes "$unit" 2>&1) || true
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$out")
  if [ -z "$score" ]; then
    echo "verify-units: $name: no exposure level: $out"
    failed=1
  elif awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s > l) }'; then
    echo "verify-units: $name: exposure $score, above $limit:"
    grep '✗' <<<"$out"
    failed=1
  else
    echo "verify-units: $name: exposure $score (at most $limit)"
  fi
done
exit "$failed"
