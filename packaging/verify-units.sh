#!/usr/bin/env bash
# Verifies the systemd units as installed: installs the build into a
# temporary root (prefix /usr) and runs systemd-analyze verify on the
# installed units, with their programs and manual pages found in that root.
# Then scores each installed service with systemd-analyze security
# (--offline): every service must stay at or below 2.0. Skips (exit 0, saying so) where
# systemd-analyze is missing.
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

# The exposure ceiling of every service. vornexec.service gets there with
# no network of its own although the mail and news programs it runs are
# set-id (no NoNewPrivileges=, RestrictSUIDSGID=, a bounding set for a
# set-user-id root sendmail, @privileged system calls): see its comments.
ceiling() { echo 2.0; }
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
