#!/usr/bin/env bash
# Log rotation of a waiting daemon: its log and transfer log are moved away
# and SIGHUP makes it reopen them; the call that follows is written to the
# new files, nothing after the rotation to the old ones, and no line is
# lost. Also the logrotate snippet as shipped (its paths and its signal)
# is a valid logrotate configuration. Needs VORNLINK, VORN_BIN, VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
B=$E2E/beta

make_node alpha beta
make_node beta alpha
link tcp

mkdir -p "$E2E/alpha/public/src"
head -c 30000 /dev/urandom >"$E2E/alpha/public/src/one.bin"
queue alpha -u tester beta send "$E2E/alpha/public/src/one.bin" '~/in/'

start_slave wait-beta beta
set_systems alpha "$(address_of)" t

# Rotate: move both files away, then SIGHUP. The log is written through the
# C library's buffer: the reopening is seen on standard error, and what
# was buffered reaches the old file when it is closed.
mv "$B/spool/wait-beta.log" "$B/spool/wait-beta.log.1"
touch "$B/spool/syslog"
mv "$B/spool/syslog" "$B/spool/syslog.1"
signal HUP "$SLAVE_PID"
wait_until 10 log_has "$E2E/wait-beta.out" "log reopened" || fail "no reopening after SIGHUP"
running "$SLAVE_PID" && pass || fail "SIGHUP ended the waiting daemon"
old_lines=$(wc -l <"$B/spool/wait-beta.log.1")

run_master call-alpha alpha -s beta
check_code "$EXIT_CODE" 0 "the call after the rotation"
wait_exit "$SLAVE_PID" 30 || fail "the answering daemon did not end"
check_code "$EXIT_CODE" 0 "the answering daemon"
check_same "$E2E/alpha/public/src/one.bin" "$B/public/in/one.bin" "the file of the call"

# The old files got nothing after the rotation; the new ones have the call.
check_count "$(wc -l <"$B/spool/wait-beta.log.1")" "$old_lines" "the rotated log is left alone"
check_log "$B/spool/wait-beta.log.1" "Monitoring port" "the rotated log: the lines before"
check_log "$B/spool/wait-beta.log" "log reopened" "the new log"
check_log "$B/spool/wait-beta.log" "alpha" "the new log: the call"
check_count "$(grep -c 'one.bin' "$B/spool/syslog")" 1 "the new transfer log: the file"
check_count "$(cat "$B/spool/syslog.1" 2>/dev/null | wc -l)" 0 "the rotated transfer log is left alone"
# No line lost: the two logs hold what the daemon echoed to standard error.
strip() { sed -E 's#^[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2} ##; s#^\([0-9]+\) ##' "$@"; }
check_count "$(cat "$B/spool/wait-beta.log.1" "$B/spool/wait-beta.log" | grep -v "vornlink: VORN/relay" | strip |
  sort | md5sum)" "$(strip "$E2E/wait-beta.out" | sort | md5sum)" "every line in one of the logs"

# The logrotate snippet: valid, for the packaged paths, signalling by SIGHUP.
if command -v logrotate >/dev/null; then
  snippet=$VORN_SOURCE/packaging/logrotate.d/vornlink
  if logrotate -d -s "$E2E/logrotate.state" "$snippet" >"$E2E/logrotate.out" 2>&1 &&
    ! grep -qi "error" "$E2E/logrotate.out"; then
    pass
  else
    fail "logrotate rejects the snippet: $(grep -i error "$E2E/logrotate.out" | head -n 3)"
  fi
  grep -q -- "-HUP" "$snippet" && pass || fail "the snippet does not send SIGHUP"
  grep -Eq "^[[:space:]]*copytruncate" "$snippet" && fail "the snippet truncates (lines would be lost)" || pass
else
  echo "SKIPPED: the logrotate snippet check (logrotate is not installed)"
fi
finish
