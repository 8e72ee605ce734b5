#!/usr/bin/env bash
# Verifies the systemd units as installed: installs the build into a
# temporary root (prefix /usr) and runs systemd-analyze verify on the
# installed units, with their programs and manual pages found in that root.
# Skips (exit 0, saying so) where systemd-analyze is missing.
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
# The units name /usr/sbin/vornlink: point them at the installed copy.
mkdir "$root/units"
for unit in "$root"/install/usr/lib/systemd/system/*; do
  sed "s#/usr/sbin/#$root/install/usr/sbin/#g" "$unit" >"$root/units/${unit##*/}"
done
MANPATH=$root/install/usr/share/man systemd-analyze verify "$root"/units/*
echo "verify-units: $(ls "$root/units" | wc -l) units verified"
