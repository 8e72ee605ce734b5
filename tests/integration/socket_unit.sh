#!/usr/bin/env bash
# The socket unit's command line (ExecStart of vornlink@.service) run by
# systemd-socket-activate as the socket unit runs it: one answering
# vornlink per accepted connection, the connection its standard input and
# output. Two systems call at the same time and both conversations
# complete; a raw connection gets the login prompt and nothing of the
# daemon's own messages, although standard output is the connection.
# Needs VORNLINK, VORN_BIN, VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
if ! command -v systemd-socket-activate >/dev/null; then
  echo "SKIPPED: systemd-socket-activate is not installed (package systemd)"
  exit 0
fi
B=$E2E/beta

make_node alpha beta
make_node beta alpha
link tcp

# gamma: a second caller, alpha's twin under another name.
cp -R "$E2E/alpha" "$E2E/gamma"
rm -rf "$E2E/gamma/spool"/* "$E2E/gamma/public/in"/*
sed -i 's/alpha/gamma/g' "$E2E/gamma/vorn.rc"
echo "Ugamma:$HASH_ALPHA_AT_BETA:602:600:gamma node:public:uucp" >>"$B/passwd"
echo "gamma Any out 38400 127.0.0.1:1 t" >>"$B/systems"
echo "MACHINE=gamma LOGNAME=Ugamma VALIDATE=gamma READ=/ WRITE=/ REQUEST=yes SENDFILES=yes" >>"$B/permissn"
# The answering side's configuration carries a line it complains about at
# start: a message that must not reach the line.
echo "notakeyword=1" >>"$B/vorn.rc"

# A port for the listener: one the system hands out and that is free now.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The unit's command line, with the built daemon.
exec_start=$(sed -n 's/^ExecStart=//p' "$VORN_SOURCE/systemd/vornlink@.service")
read -r -a command <<<"$exec_start"
check_count "${command[0]}" /usr/sbin/vornlink "the unit runs the installed daemon"
command[0]=$VORNLINK
start_bg activate beta systemd-socket-activate --inetd --accept -l "127.0.0.1:$port" \
  -E VORNSYSRC="$B/vorn.rc" -E VORNUSRRC=uucp.rc -E VORNDEBUG=4 "${command[@]}"
activator=$BG_PID
wait_until 10 log_has "$E2E/activate.out" "Listening on" || fail "systemd-socket-activate does not listen"

# A raw connection: the first bytes are the login dialogue's.
start_bg raw beta timeout 4 socat -u "TCP:127.0.0.1:$port" -
wait_exit "$BG_PID" 10
check_log "$E2E/raw.out" "ogin:" "raw connection: the login prompt"
check_nolog "$E2E/raw.out" "notakeyword|Unknown keyword|aborting" "raw connection: no message of the daemon"

# Two callers at once.
for n in alpha gamma; do
  mkdir -p "$E2E/$n/public/src"
  head -c 120000 /dev/urandom >"$E2E/$n/public/src/$n.bin"
  queue "$n" -u tester beta send "$E2E/$n/public/src/$n.bin" '~/in/'
  echo "beta Any out 38400 127.0.0.1:$port t ogin: U$n ssword: $PW_ALPHA_AT_BETA" >"$E2E/$n/systems"
done
start_bg call-alpha alpha "$VORNLINK" -r 1 -x 4 -l call-alpha.log -s beta
alpha_pid=$BG_PID
start_bg call-gamma gamma "$VORNLINK" -r 1 -x 4 -l call-gamma.log -s beta
gamma_pid=$BG_PID
wait_exit "$alpha_pid" 90 || fail "alpha's call did not end"
check_code "$EXIT_CODE" 0 "alpha's call"
wait_exit "$gamma_pid" 90 || fail "gamma's call did not end"
check_code "$EXIT_CODE" 0 "gamma's call"
for n in alpha gamma; do
  check_same "$E2E/$n/public/src/$n.bin" "$B/public/in/$n.bin" "$n's file"
  check_count "$(grep -c "^$n!tester S .* <- 120000 " "$B/spool/syslog")" 1 "beta's transfer log: $n's file"
  # The address the call came in on, not the modem file's.
  check_count "$(grep -c "^$n!tester S .*\[127\.0\.0\.1:$port\] <- 120000 " "$B/spool/syslog")" 1 \
    "beta's transfer log names the socket's address for $n"
done
check_count "$(grep -c "login: call on 127\.0\.0\.1:$port from 127\.0\.0\.1:" "$B/spool/vornlink.log")" 3 \
  "beta's log names the socket's address for each call"
# One answering run per connection: the raw one and the two calls.
check_count "$(grep -c 'vornlink: VORN/relay' "$B/spool/vornlink.log")" 3 "three answering runs in beta's log"

signal TERM "$activator"
wait_exit "$activator" 10
finish
