#!/usr/bin/env bash
# The Debian package as dpkg installs, upgrades, removes and purges it:
# lintian finds no error or warning; the changelog's version is the
# package's; every file under /etc is a conffile. Then dpkg --root
# installs it into throwaway roots, each a minimal tree of this machine's
# own programs (sh, getent, dpkg-statoverride, coreutils, optionally
# systemd-tmpfiles) in which dpkg runs the maintainer scripts chrooted:
#   - with the account uucp, systemd-tmpfiles and a "running" systemd (a
#     systemctl that records its calls): the spool, state and configuration
#     directories and the files given to uucp with their owners and modes,
#     the statoverrides, the units installed and neither enabled nor
#     started, the conffiles registered, the skeleton refused by vornstat
#     check until filled in and accepted after; an upgrade keeps the spool,
#     the state and the changed conffile; remove keeps them and stops the
#     units; purge removes them, the overrides and the enablement links;
#   - with uucp and without systemd-tmpfiles: the directories made by hand;
#   - without the account: the installation succeeds, says so and makes
#     nothing for uucp.
# Not checked here: the scripts under a real systemd (daemon-reload, the
# units stopped), nor the package's dependencies (none are installed in
# the roots: --force-depends).
# Needs VORN_BUILD (the build directory) and root (chroot, unshare, mknod,
# chown).
set -u
: "${VORN_BUILD:?}"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the package in a throwaway root needs root (chroot)"
  echo "0 passed, 0 failed"
  exit 0
fi
T=$(mktemp -d "${TMPDIR:-/tmp}/vorn-package.XXXXXX")
trap 'rm -rf "$T"' EXIT
passed=0
failed=0
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
pass() { passed=$((passed + 1)); }
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass; else fail "$what"; fi
}
# stat_is ROOT PATH "MODE OWNER:GROUP" (the mode in octal, as stat %a)
stat_is() {
  local got
  got=$(stat -c '%a %U:%G' "$1$2" 2>&1)
  if [ "$got" = "$3" ]; then pass; else fail "$2: $got, expected $3"; fi
}

if ! (cd "$VORN_BUILD" && cpack -G DEB -B "$T/package" >"$T/cpack.out" 2>&1); then
  fail "cpack -G DEB: $(tail -n 5 "$T/cpack.out")"
  echo "$passed passed, $failed failed"
  exit 1
fi
deb=$(ls "$T"/package/*.deb)
version=$(dpkg-deb -f "$deb" Version)

# --- the archive ---------------------------------------------------------------
if command -v lintian >/dev/null; then
  if out=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1); then
    pass
  else
    fail "lintian: $out"
  fi
else
  fail "lintian is not installed (setup.sh installs it)"
fi
dpkg-deb -e "$deb" "$T/control"
dpkg-deb -x "$deb" "$T/tree"
top=$(zcat "$T/tree/usr/share/doc/vornlink/changelog.gz" | head -n 1)
[[ $top == "vornlink ($version) "* ]] && pass || fail "the changelog starts \"$top\", the package is $version"
etcfiles=$(cd "$T/tree" && find etc -type f | sed 's#^#/#' | sort)
conffiles=$(sort "$T/control/conffiles")
[ "$etcfiles" = "$conffiles" ] && pass || fail "files under /etc: $etcfiles"$'\n'"conffiles: $conffiles"
for page in $(cd "$T/tree" && find usr/share/man -type f); do
  [[ $page == *.gz ]] && pass || fail "manual page $page is not compressed"
done

# --- throwaway roots -------------------------------------------------------------
. "$(dirname "$0")/package_root.sh"
status() { dpkg-query --root="$1" -W -f='${db:Status-Abbrev}' vornlink 2>/dev/null | tr -d ' '; }

# With everything: install.
A=$T/a
root "$A" tmpfiles uucp systemd
libs "$A" "$T/tree/usr/bin/vornstat" # the package brings vornstat, not its libraries
if dpkg_in "$A" -i "$deb"; then pass; else fail "dpkg -i: $OUT"; fi
[ "$(status "$A")" = ii ] && pass || fail "after dpkg -i the status is $(status "$A")"
grep -q '^systemd-tmpfiles --create vornlink.conf -> 0$' "$A/var/log/calls" && pass ||
  fail "postinst did not create the directories through systemd-tmpfiles: $(cat "$A/var/log/calls")"
stat_is "$A" /var/spool/vorn "2770 uucp:uucp"
stat_is "$A" /var/spool/vorn/public "755 uucp:uucp"
stat_is "$A" /var/lib/vorn "750 uucp:uucp"
stat_is "$A" /etc/vorn "755 root:root"
stat_is "$A" /etc/vorn/vorn.rc "644 root:root"
stat_is "$A" /etc/vorn/systems "640 root:uucp"
stat_is "$A" /etc/vorn/passwd "600 uucp:uucp"
stat_is "$A" /usr/bin/vornx "2755 root:uucp"
overrides=$(sort "$A/var/lib/dpkg/statoverride")
expected=$(printf '%s\n' "root uucp 2755 /usr/bin/vornx" "root uucp 640 /etc/vorn/systems" "uucp uucp 600 /etc/vorn/passwd" | sort)
[ "$overrides" = "$expected" ] && pass || fail "statoverrides: $overrides"
for unit in vornlink.socket vornlink@.service vornlink-poll.service vornlink-poll.timer vornexec.service vornexec.timer \
  vornstat-expire.service vornstat-expire.timer; do
  [ -f "$A/usr/lib/systemd/system/$unit" ] && pass || fail "unit $unit is not installed"
done
links=$(find "$A/etc" -type l 2>/dev/null)
[ -z "$links" ] && pass || fail "enablement links after installation: $links"
grep -qx 'systemctl --system daemon-reload' "$A/var/log/calls" && pass || fail "no daemon-reload: $(cat "$A/var/log/calls")"
if grep -E 'enable|start|restart|reload-or' "$A/var/log/calls" | grep -v daemon-reload | grep -q .; then
  fail "postinst enabled or started units: $(cat "$A/var/log/calls")"
else
  pass
fi
grep -q 'not enabled' <<<"$OUT" && pass || fail "postinst told nothing of the disabled units: $OUT"
registered=$(dpkg-query --root="$A" -W -f='${Conffiles}\n' vornlink | awk 'NF {print $1}' | sort)
[ "$registered" = "$conffiles" ] && pass || fail "registered conffiles: $registered"

# The skeleton: refused until the node has a name, accepted by vornstat
# check as the daemon's account once filled in.
vcheck() {
  OUT=$(chroot --userspec=uucp:uucp "$A" /usr/bin/env -i VORNSYSRC=/etc/vorn/vorn.rc VORNUSRRC=uucp.rc \
    /usr/bin/vornstat check 2>&1)
}
copy "$A" "$(command -v env)"
if vcheck; then fail "vornstat check accepts the unconfigured skeleton: $OUT"; else pass; fi
grep -q 'required keyword "nodename"' <<<"$OUT" && pass || fail "the skeleton's check: $OUT"
sed -i 's/^#nodename=$/nodename=alpha/; s/^#domain=$/domain=alpha.example.org/; s/^#mailserv=$/mailserv=alpha/;
  s/^#postmaster=/postmaster=/' "$A/etc/vorn/vorn.rc"
echo 'beta Any tcp - beta.example.org t ogin: Ualpha ssword: secret' >>"$A/etc/vorn/systems"
if vcheck && grep -q '^0 errors, 0 warnings' <<<"$OUT"; then pass; else fail "the filled-in skeleton: $OUT"; fi

# Upgrade to a later version of the same package.
mkdir -p "$T/next"
dpkg-deb -R "$deb" "$T/next/tree"
sed -i "s/^Version: .*/Version: $version+1/" "$T/next/tree/DEBIAN/control"
dpkg-deb -b "$T/next/tree" "$T/next/vornlink.deb" >/dev/null
echo queued >"$A/var/spool/vorn/C.queued"
echo state >"$A/var/lib/vorn/state"
mkdir -p "$A/etc/systemd/system/timers.target.wants"
ln -s /usr/lib/systemd/system/vornexec.timer "$A/etc/systemd/system/timers.target.wants/vornexec.timer"
: >"$A/var/log/calls"
if dpkg_in "$A" -i "$T/next/vornlink.deb"; then pass; else fail "upgrade: $OUT"; fi
[ "$(dpkg-query --root="$A" -W -f='${Version}' vornlink)" = "$version+1" ] && pass || fail "upgrade: not upgraded"
for f in /var/spool/vorn/C.queued /var/lib/vorn/state; do
  [ -f "$A$f" ] && pass || fail "upgrade removed $f"
done
grep -q '^nodename=alpha' "$A/etc/vorn/vorn.rc" && pass || fail "upgrade replaced the changed vorn.rc"
stat_is "$A" /var/spool/vorn "2770 uucp:uucp"
stat_is "$A" /etc/vorn/systems "640 root:uucp"
stat_is "$A" /etc/vorn/passwd "600 uucp:uucp"
stat_is "$A" /usr/bin/vornx "2755 root:uucp"
[ "$(sort "$A/var/lib/dpkg/statoverride")" = "$expected" ] && pass ||
  fail "statoverrides after the upgrade: $(cat "$A/var/lib/dpkg/statoverride")"
[ -L "$A/etc/systemd/system/timers.target.wants/vornexec.timer" ] && pass || fail "upgrade dropped an enablement link"
if grep -E 'stop|enable|start' "$A/var/log/calls" | grep -q .; then fail "upgrade: $(cat "$A/var/log/calls")"; else pass; fi

# Remove: the data and configuration stay, the units stop.
: >"$A/var/log/calls"
if dpkg_in "$A" -r vornlink; then pass; else fail "dpkg -r: $OUT"; fi
[ "$(status "$A")" = rc ] && pass || fail "after dpkg -r the status is $(status "$A")"
for f in /var/spool/vorn/C.queued /var/lib/vorn/state /etc/vorn/vorn.rc /etc/vorn/passwd; do
  [ -e "$A$f" ] && pass || fail "dpkg -r removed $f"
done
[ -L "$A/etc/systemd/system/timers.target.wants/vornexec.timer" ] && pass || fail "dpkg -r removed an enablement link"
[ ! -e "$A/usr/bin/vornx" ] && pass || fail "dpkg -r left the programs"
grep -q '^deb-systemd-invoke stop vornlink.socket vornlink-poll.timer vornexec.timer' "$A/var/log/calls" && pass ||
  fail "prerm did not stop the units: $(cat "$A/var/log/calls")"

# Purge: all of it goes.
if dpkg_in "$A" -P vornlink; then pass; else fail "dpkg -P: $OUT"; fi
[ -z "$(status "$A")" ] || [ "$(status "$A")" = un ] && pass || fail "after dpkg -P the status is $(status "$A")"
for f in /var/spool/vorn /var/lib/vorn /etc/vorn /etc/systemd/system/timers.target.wants/vornexec.timer; do
  [ ! -e "$A$f" ] && [ ! -L "$A$f" ] && pass || fail "dpkg -P left $f"
done
[ ! -s "$A/var/lib/dpkg/statoverride" ] && pass || fail "dpkg -P left statoverrides: $(cat "$A/var/lib/dpkg/statoverride")"

# Without systemd-tmpfiles: the directories made by postinst itself.
B=$T/b
root "$B" uucp
if dpkg_in "$B" -i "$deb"; then pass; else fail "dpkg -i without systemd-tmpfiles: $OUT"; fi
stat_is "$B" /var/spool/vorn "2770 uucp:uucp"
stat_is "$B" /var/spool/vorn/public "755 uucp:uucp"
stat_is "$B" /var/lib/vorn "750 uucp:uucp"
stat_is "$B" /etc/vorn/passwd "600 uucp:uucp"
if dpkg_in "$B" -P vornlink; then pass; else fail "dpkg -P without systemd-tmpfiles: $OUT"; fi
[ ! -e "$B/var/spool/vorn" ] && pass || fail "dpkg -P without systemd-tmpfiles left the spool"

# Without the account uucp: installed, said so, nothing made for uucp.
C=$T/c
root "$C" tmpfiles
if dpkg_in "$C" -i "$deb"; then pass; else fail "dpkg -i without uucp: $OUT"; fi
grep -q 'no user or group uucp' <<<"$OUT" && pass || fail "postinst without uucp said: $OUT"
[ ! -e "$C/var/spool/vorn" ] && [ ! -e "$C/var/lib/vorn" ] && pass || fail "postinst without uucp made the spool"
[ ! -s "$C/var/lib/dpkg/statoverride" ] && pass || fail "postinst without uucp: $(cat "$C/var/lib/dpkg/statoverride")"
stat_is "$C" /usr/bin/vornx "755 root:root"
if dpkg_in "$C" -P vornlink; then pass; else fail "dpkg -P without uucp: $OUT"; fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
