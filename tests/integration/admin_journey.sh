#!/usr/bin/env bash
# An administrator's first hours with the Debian package, in a throwaway
# root (see package_root.sh) with the package installed by dpkg: the node
# configured from the shipped skeleton, checked by vornstat check as the
# daemon's account, a call answered through the socket unit's command line
# (systemd-socket-activate running the installed unit's ExecStart,
# chrooted, as uucp), the queue polled through the poll unit's command
# line, the result in vornstat status, an old job expired through the
# expire unit's command line, and a Debian uucp configuration imported. The neighbour, beta, is a node outside the root.
# Needs VORN_BUILD, VORNLINK, VORN_SOURCE; root (chroot, unshare).
set -u
: "${VORN_BUILD:?}" "${VORN_SOURCE:?}"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the package in a throwaway root needs root (chroot)"
  echo "0 passed, 0 failed"
  exit 0
fi
for tool in systemd-socket-activate unshare chroot cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed"
    echo "0 passed, 0 failed"
    exit 0
  fi
done
. "$VORN_SOURCE/tests/e2e/lib.sh"
. "$VORN_SOURCE/tests/integration/package_root.sh"

if ! (cd "$VORN_BUILD" && cpack -G DEB -B "$E2E/package" >"$E2E/cpack.out" 2>&1); then
  fail "cpack -G DEB: $(tail -n 5 "$E2E/cpack.out")"
  finish
fi
deb=$(ls "$E2E"/package/*.deb)

# --- install ---------------------------------------------------------------------
A=$E2E/root
root "$A" tmpfiles uucp systemd
if dpkg_in "$A" -i "$deb"; then pass; else fail "dpkg -i: $OUT"; fi
# The package brings the programs, not their libraries; env and sh for the
# units' command lines.
for program in /usr/sbin/vornlink /usr/bin/vornstat /usr/bin/vornq; do libs "$A" "$A$program"; done
copy "$A" "$(command -v env)"
SPOOL=$A/var/spool/vorn

# in_root USER COMMAND...: a command in the root as USER, with its own /proc
# and the units' environment.
in_root() {
  local user=$1
  shift
  unshare --mount --pid --fork --mount-proc="$A/proc" chroot --userspec="$user:$user" "$A" \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin VORNSYSRC=/etc/vorn/vorn.rc VORNUSRRC=uucp.rc "$@"
}
# unit_line UNIT KEY: the installed unit's setting.
unit_line() { sed -n "s/^$2=//p" "$A/usr/lib/systemd/system/$1" | tail -n 1; }

# --- configure from the skeleton ---------------------------------------------------
PORT_IN=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i 's/^#nodename=$/nodename=alpha/; s/^#domain=$/domain=alpha.example.org/; s/^#mailserv=$/mailserv=alpha/;
  s/^#postmaster=/postmaster=/' "$A/etc/vorn/vorn.rc"
echo "Ubeta:$HASH_ALPHA_AT_BETA:601:600:beta node:/var/spool/vorn/public:uucp" >>"$A/etc/vorn/passwd"
echo "MACHINE=beta LOGNAME=Ubeta VALIDATE=beta READ=/var/spool/vorn/public WRITE=/var/spool/vorn/public" \
  "REQUEST=yes SENDFILES=yes" >>"$A/etc/vorn/permissn"
set_alpha_systems() {
  # Replaces the skeleton's (commented) table with the one neighbour.
  echo "beta Any tcp 38400 127.0.0.1:$1 t ogin: Ualpha ssword: $PW_ALPHA_AT_BETA" >"$A/etc/vorn/systems"
}
set_alpha_systems 1
if OUT=$(in_root uucp /usr/bin/vornstat check 2>&1) && grep -q '^0 errors' <<<"$OUT"; then
  pass
else
  fail "vornstat check as uucp: $OUT"
fi

# beta: a node outside the root that calls alpha and answers alpha's poll.
make_node beta alpha
{ echo "suite=tcp"; echo "device=127.0.0.1:0"; modem_common; } >"$E2E/beta/in.MDM"
{ echo "suite=tcp"; echo "device=127.0.0.1:0"; modem_common; } >"$E2E/beta/out.MDM"
echo "alpha Any out 38400 127.0.0.1:$PORT_IN t ogin: Ubeta ssword: $PW_ALPHA_AT_BETA" >"$E2E/beta/systems"

# --- a call answered through the socket unit's command line ------------------------
read -r -a exec_start <<<"$(unit_line vornlink@.service ExecStart)"
check_count "${exec_start[*]}" "/usr/sbin/vornlink -r 0 -h 0" "the socket unit's command line"
start_bg activate beta systemd-socket-activate --inetd --accept -l "127.0.0.1:$PORT_IN" \
  unshare --mount --pid --fork --mount-proc="$A/proc" chroot --userspec=uucp:uucp "$A" \
  /usr/bin/env -i PATH=/usr/sbin:/usr/bin VORNSYSRC=/etc/vorn/vorn.rc VORNUSRRC=uucp.rc "${exec_start[@]}"
activator=$BG_PID
wait_until 10 log_has "$E2E/activate.out" "Listening on" || fail "systemd-socket-activate does not listen"
head -c 50000 /dev/urandom >"$E2E/beta/public/to-alpha.bin"
queue beta -u tester alpha send "$E2E/beta/public/to-alpha.bin" '~/'
run_master call-in beta -s alpha
check_code "$EXIT_CODE" 0 "beta's call to the installed node"
check_same "$E2E/beta/public/to-alpha.bin" "$SPOOL/public/to-alpha.bin" "the file beta sent"
check_log "$SPOOL/vornlink.log" "login: login user Ubeta" "the installed node's log: beta logged in"
check_nolog "$SPOOL/vornlink.log" "Permission denied" "the installed node's log"
signal TERM "$activator"
wait_exit "$activator" 10

# --- the queue polled through the poll unit's command line ---------------------------
start_slave beta-in beta -m in || finish
set_alpha_systems "$SLAVE_PORT"
cp "$E2E/beta/public/to-alpha.bin" "$SPOOL/public/to-beta.bin"
chown uucp:uucp "$SPOOL/public/to-beta.bin"
if OUT=$(in_root uucp /usr/bin/vornq beta send /var/spool/vorn/public/to-beta.bin '~/in/' 2>&1); then
  pass
else
  fail "vornq in the installed node: $OUT"
fi
read -r -a poll <<<"$(unit_line vornlink-poll.service ExecStart)"
check_count "${poll[*]}" "/usr/sbin/vornlink -r 1 -s any" "the poll unit's command line"
in_root uucp "${poll[@]}" >"$E2E/poll.out" 2>&1
check_code $? 0 "the poll"
wait_exit "$SLAVE_PID" 30
check_same "$SPOOL/public/to-beta.bin" "$E2E/beta/public/in/to-beta.bin" "the file alpha's poll sent"
OUT=$(in_root uucp /usr/bin/vornstat status 2>&1)
if grep -q '^beta ' <<<"$OUT" && ! grep -q neverCalled <<<"$OUT"; then
  pass
else
  fail "vornstat status after the calls: $OUT"
fi

# --- the daily housekeeping through the expire unit's command line ------------------
# A job for beta, queued ten days ago while beta was away.
if OUT=$(in_root uucp /usr/bin/vornq beta send /var/spool/vorn/public/to-beta.bin '~/old/' 2>&1); then
  pass
else
  fail "vornq of the old job: $OUT"
fi
old_jobs=$(find "$SPOOL" -path '*/C/*' -type f)
check_count "$(wc -l <<<"$old_jobs")" 1 "the old job queued"
touch -d '10 days ago' $old_jobs
read -r -a expire <<<"$(unit_line vornstat-expire.service ExecStart)"
check_count "${expire[*]}" "/usr/bin/vornstat expire" "the expire unit's command line"
in_root uucp "${expire[@]}" >"$E2E/expire.out" 2>&1
check_count "$(find "$SPOOL" -path '*/C/*' -type f | wc -l)" 0 "the old job expired ($(cat "$E2E/expire.out"))"

# --- a Debian uucp configuration imported --------------------------------------------
if [ -d /etc/uucp ]; then
  mkdir -p "$A/etc/uucp"
  cp -R /etc/uucp/. "$A/etc/uucp/"
  if OUT=$(in_root root /usr/bin/vornstat import-uucp /etc/uucp /tmp/imported 2>&1); then
    pass
  else
    fail "vornstat import-uucp in the installed node: $OUT"
  fi
  for f in vorn.rc systems passwd permissn; do
    [ -f "$A/tmp/imported/$f" ] && pass || fail "the import wrote no $f"
  done
fi

finish
