#!/usr/bin/env bash
# cmake --install into a DESTDIR with the prefix /usr and with /opt/vorn:
# the programs (that run from there), manual pages, sample configuration,
# systemd units, tmpfiles and logrotate snippets in their places; the units
# pass systemd-analyze verify; the Debian package holds the same tree
# (its manual pages compressed).
# Needs VORN_BUILD (the build directory) and VORN_SOURCE.
set -u
: "${VORN_BUILD:?}" "${VORN_SOURCE:?}"
T=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install.XXXXXX")
trap 'rm -rf "$T"' EXIT
passed=0
failed=0
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
pass() { passed=$((passed + 1)); }
has() { if [ -e "$1" ]; then pass; else fail "$2: $1 is missing"; fi; }

# tree PREFIX ETC: what an install with that prefix holds, relative to /.
tree() {
  local p=${1#/} etc=${2#/}
  printf '%s\n' "$p/sbin/vornlink" "$p/sbin/vornctl" "$p/sbin/vornexec" "$p/bin/vornq" "$p/bin/vornstat" \
    "$p/bin/vornx" "$p/share/man/man1/vornx.1" "$p/share/man/man8/vornexec.8" \
    "$p/share/man/man1/vornq.1" "$p/share/man/man1/vornstat.1" "$p/share/man/man8/vornlink.8" \
    "$p/share/man/man8/vornctl.8" "$p/share/man/man5/vorn.rc.5" "$p/share/man/man5/vornlink-systems.5" \
    "$p/share/man/man5/vornlink-modem.5" "$p/share/man/man5/vornlink-passwd.5" \
    "$p/share/man/man5/vornlink-permissions.5" "$p/share/doc/vornlink/README.md" \
    "$p/share/doc/vornlink/examples/alpha/vorn.rc" "$p/share/doc/vornlink/examples/alpha/tcp.MDM" \
    "$p/share/doc/vornlink/examples/beta/vorn.rc" "$p/lib/systemd/system/vornlink.socket" \
    "$p/lib/systemd/system/vornlink@.service" "$p/lib/systemd/system/vornlink-poll.service" \
    "$p/lib/systemd/system/vornlink-poll.timer" "$p/lib/systemd/system/vornexec.service" \
    "$p/lib/systemd/system/vornexec.timer" "$p/lib/systemd/system/vornstat-expire.service" \
    "$p/lib/systemd/system/vornstat-expire.timer" "$p/lib/tmpfiles.d/vornlink.conf" \
    "$etc/logrotate.d/vornlink" "$etc/fail2ban/filter.d/vornlink.conf" "$etc/fail2ban/jail.d/vornlink.conf"
}

for case in "/usr /etc" "/opt/vorn /opt/vorn/etc"; do
  read -r prefix etc <<<"$case"
  root=$T/root${prefix//\//_}
  if DESTDIR=$root cmake --install "$VORN_BUILD" --prefix "$prefix" >"$T/install.out" 2>&1; then
    pass
  else
    fail "install with prefix $prefix: $(tail -n 3 "$T/install.out")"
    continue
  fi
  while read -r file; do has "$root/$file" "prefix $prefix"; done < <(tree "$prefix" "$etc")
  for program in sbin/vornlink sbin/vornctl sbin/vornexec bin/vornq bin/vornstat bin/vornx; do
    out=$(env -i "$root$prefix/$program" --version 2>&1) && pass || fail "installed $program --version: $out"
  done
  # Nothing outside the prefix but the logrotate and fail2ban snippets.
  outside=$(cd "$root" && find . -type f | sed 's#^\./##' | grep -v "^${prefix#/}/" |
    grep -v -e "^${etc#/}/logrotate.d/" -e "^${etc#/}/fail2ban/")
  [ -z "$outside" ] && pass || fail "prefix $prefix: installed outside it: $outside"
done

# The units as installed.
if out=$(bash "$VORN_SOURCE/packaging/verify-units.sh" "$VORN_BUILD" 2>&1); then
  pass
  echo "$out" | grep SKIPPED
else
  fail "systemd-analyze verify: $out"
fi

# The Debian package: the tree of the /usr install.
if command -v dpkg-deb >/dev/null; then
  if (cd "$VORN_BUILD" && cpack -G DEB -B "$T/package" >"$T/cpack.out" 2>&1); then
    deb=$(ls "$T"/package/*.deb 2>/dev/null | head -n 1)
    if [ -n "$deb" ]; then
      pass
      [ "$(dpkg-deb -f "$deb" Package)" = vornlink ] && pass || fail "package name: $(dpkg-deb -f "$deb" Package)"
      listing=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's#^\./##')
      # The package holds its manual pages compressed (gzip -9n).
      while read -r file; do
        [[ $file == usr/share/man/* ]] && file=$file.gz
        grep -qx -- "$file" <<<"$listing" && pass || fail "the package lacks $file"
      done < <(tree /usr /etc)
      dpkg-deb -e "$deb" "$T/control" && grep -qx /etc/logrotate.d/vornlink "$T/control/conffiles" && pass ||
        fail "the logrotate snippet is no conffile"
      # vornx is made set-group-id uucp by the package itself, never by the
      # file's mode in the archive (whose group is root).
      # (package.sh checks the override a real installation gets.)
      grep -q 'statoverride root uucp 2755 /usr/bin/vornx' "$T/control/postinst" 2>/dev/null &&
        pass || fail "the package's postinst does not make vornx set-group-id uucp"
      mode=$(dpkg-deb -c "$deb" | awk '$NF == "./usr/bin/vornx" {print $1}')
      [ "${mode:3:1}" = x ] && [ "${mode:6:1}" = x ] && pass || fail "vornx in the package has mode $mode"
    else
      fail "cpack made no .deb: $(tail -n 5 "$T/cpack.out")"
    fi
  else
    fail "cpack -G DEB: $(tail -n 5 "$T/cpack.out")"
  fi
else
  echo "SKIPPED: the Debian package (dpkg-deb is not installed)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
