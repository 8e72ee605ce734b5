#!/usr/bin/env bash
# A calling node laid out as the Debian package lays it out: the
# configuration directory root's and read-only (0555; its files 0644,
# systems root:uucp 0640, passwd uucp:uucp 0600), the spool and the state
# directory (statedir=) the daemon's account's. Run as uucp, the daemon
# completes a call and keeps the systems' statistics in the state
# directory, where vornstat status finds them; the configuration directory
# is left as it was, and nothing is refused ("Permission denied") or warned
# of. Then the same node with a statedir= the daemon may not write: the
# refusal is logged, the call still completes. Needs VORNLINK, VORN_BIN and
# VORN_SOURCE; root, the account uucp and setpriv.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
if [ "$(id -u)" -ne 0 ] || ! getent passwd uucp >/dev/null || ! getent group uucp >/dev/null ||
  ! command -v setpriv >/dev/null; then
  echo "SKIPPED: needs root, the account uucp and setpriv"
  exit 0
fi
VORNSTAT=$VORN_BIN/vornstat
A=$E2E/alpha

make_node alpha beta
make_node beta alpha
link tcp
start_slave call-beta beta || finish
set_systems alpha "$(address_of)" t

mkdir -p "$A/public/src"
head -c 20000 /dev/urandom >"$A/public/src/a.bin"
queue alpha -u tester beta send "$A/public/src/a.bin" '~/in/'

# The package's layout.
mkdir "$A/state"
echo "statedir=$A/state" >>"$A/vorn.rc"
chown -R uucp:uucp "$A/spool" "$A/public" "$A/state"
chmod 0750 "$A/state"
for f in "$A"/*; do [ -f "$f" ] && chown root:root "$f" && chmod 0644 "$f"; done
chown root:uucp "$A/systems" && chmod 0640 "$A/systems"
chown uucp:uucp "$A/passwd" && chmod 0600 "$A/passwd"
chown root:root "$A" && chmod 0555 "$A"
chmod 755 "$E2E"
# What the configuration directory holds (but the daemon's subdirectories):
# names, sizes, times, modes, owners.
listing() { find "$A" -maxdepth 1 \( -type f -o -path "$A" \) -printf '%P %s %T@ %m %u:%g\n' | sort; }
before=$(listing)

# as_uucp NAME COMMAND...: as the daemon's account, in the background
# (BG_PID), output in NAME.out.
as_uucp() {
  local name=$1
  shift
  start_bg "$name" alpha setpriv --reuid=uucp --regid=uucp --clear-groups "$@"
}
as_uucp call-alpha "$VORNLINK" -r 1 -x 4 -l call-alpha.log -s beta
wait_exit "$BG_PID" 60 || fail "alpha's call did not end"
check_code "$EXIT_CODE" 0 "alpha's call as uucp"
check_same "$A/public/src/a.bin" "$E2E/beta/public/in/a.bin" "the file sent"
[ -s "$A/state/hostatus" ] && pass || fail "no hostatus in the state directory"
check_missing "$A/hostatus" "hostatus in the configuration directory"
[ "$(listing)" = "$before" ] && pass || fail "the configuration directory changed: $(diff <(echo "$before") <(listing))"
# (The call's priority is put back with setpriority, which an account
# without CAP_SYS_NICE may be refused: not a file.)
refused=$(grep -E "Permission denied|Read-only|loadhost: WARNING" "$A/spool/call-alpha.log" |
  grep -v "setpriority: Permission denied")
[ -z "$refused" ] && pass || fail "alpha's log: $refused"

# vornstat status, as uucp and as root: the call's figures.
for who in uucp root; do
  if [ "$who" = uucp ]; then
    OUT=$(node_run alpha setpriv --reuid=uucp --regid=uucp --clear-groups "$VORNSTAT" status beta 2>&1)
  else
    OUT=$(node_run alpha "$VORNSTAT" status beta 2>&1)
  fi
  read -r -a f <<<"$(grep '^beta ' <<<"$OUT")"
  # beta DATE TIME RESULT CALLS FILES-OUT BYTES-OUT ...
  check_count "${f[3]:-} ${f[4]:-} ${f[5]:-}" "lastCallSucceeded 1 1" "vornstat status as $who"
  [ "${f[6]:-0}" -ge 20000 ] && pass || fail "vornstat status as $who: bytes sent: $OUT"
done

# A state directory the daemon may not write: the write is refused and
# logged, the call itself completes.
chmod 0755 "$A/state" && chown root:root "$A/state"
queue alpha -u tester beta send "$A/public/src/a.bin" '~/in/b.bin'
chown -R uucp:uucp "$A/spool"
start_slave call-beta2 beta || finish
chmod 0755 "$A" && set_systems alpha "$(address_of)" t && chown root:uucp "$A/systems" && chmod 0640 "$A/systems"
chmod 0555 "$A"
as_uucp call-alpha2 "$VORNLINK" -r 1 -x 4 -l call-alpha2.log -s beta
wait_exit "$BG_PID" 60 || fail "alpha's second call did not end"
check_code "$EXIT_CODE" 0 "alpha's call with an unwritable state directory"
check_same "$A/public/src/a.bin" "$E2E/beta/public/in/b.bin" "the second file sent"
check_log "$A/spool/call-alpha2.log" "$A/state/hostatus: Permission denied" "the refused write is logged"
finish
