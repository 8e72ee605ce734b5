#!/usr/bin/env bash
# vornlink's exit codes as a monitor sees them, over TCP on 127.0.0.1:
# calling, 5 when there is nothing to do (no call attempted), 6 when a call
# was attempted and failed (a closed port: the connection is refused; also
# when another call of the same run succeeded), 0 when every call held its
# conversation; answering, 5 for a caller that closes before its login (a
# stranger must not look like a dead neighbour), 6 for one that logs in and
# breaks off the start-up, 0 for a conversation. Needs VORNLINK and
# VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
A=$E2E/alpha

make_node alpha beta
make_node beta alpha
link tcp

# A port nothing listens on: the system chose it, and it is closed again.
CLOSED=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# gamma: a second neighbour of alpha, reached on the closed port.
add_gamma() {
  sed -n '1p' "$A/systems" | sed "s/^beta /gamma /; s/127\.0\.0\.1:[0-9]*/127.0.0.1:$CLOSED/" >>"$A/systems"
  echo "MACHINE=gamma READ=/ WRITE=/ SENDFILES=yes" >>"$A/permissn"
}
# beta_at PORT: alpha's SYSTEMS line for beta names that port.
beta_at() { sed -i "s/^\(beta .*127\.0\.0\.1:\)[0-9]*/\1$1/" "$A/systems"; }

echo hello >"$A/public/hello.txt"

# --- calling ------------------------------------------------------------------
# Nothing to do: no work queued, no call attempted.
beta_at "$CLOSED"
run_master nothing alpha -s any
check_code "$EXIT_CODE" 5 "calling, nothing to do"
check_log "$A/spool/nothing.log" "No work for requested system or wrong time to call" "calling, nothing to do: logged"

# The call fails: work queued, the port refuses the connection.
queue alpha -u tester beta send "$A/public/hello.txt" '~/in/'
run_master refused alpha -s beta
check_code "$EXIT_CODE" 6 "calling, the connection is refused"
check_log "$A/spool/refused.log" "Could not connect to remote system" "calling, refused: logged"

# Success: beta answers, the job crosses.
start_slave answer-ok beta
beta_at "$SLAVE_PORT"
slave=$SLAVE_PID
run_master ok alpha -s beta
check_code "$EXIT_CODE" 0 "calling, the call held its conversation"
wait_exit "$slave" 30
check_code "$EXIT_CODE" 0 "answering, a conversation"
check_same "$A/public/hello.txt" "$E2E/beta/public/in/hello.txt" "calling, success: the file arrived"

# One call succeeds, another fails in the same run: the run failed.
add_gamma
queue alpha -u tester beta send "$A/public/hello.txt" '~/in/again.txt'
queue alpha -u tester gamma send "$A/public/hello.txt" '~/in/'
start_slave answer-mixed beta
beta_at "$SLAVE_PORT"
slave=$SLAVE_PID
run_master mixed alpha -s any -n
check_code "$EXIT_CODE" 6 "calling, one call of two failed"
wait_exit "$slave" 30
check_code "$EXIT_CODE" 0 "answering, the mixed run's conversation"
check_same "$A/public/hello.txt" "$E2E/beta/public/in/again.txt" "calling, mixed: beta's file arrived"

# --- answering ----------------------------------------------------------------
# answer_with NAME SCRIPT: beta answers one caller that the Python SCRIPT
# plays on the socket s; EXIT_CODE is beta's.
answer_with() {
  start_slave "$1" beta || return
  local slave=$SLAVE_PID
  timeout 20 python3 - "$SLAVE_PORT" <<PY || fail "$1: the caller's script failed"
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
def until(word):
    got = b""
    while word not in got:
        chunk = s.recv(256)
        if not chunk:
            raise SystemExit("closed before " + word.decode())
        got += chunk
$2
s.close()
PY
  wait_exit "$slave" 30
}

answer_with closed-before-login 'until(b"ogin:")'
check_code "$EXIT_CODE" 5 "answering, the caller closes before its login"

answer_with garbage 'until(b"ogin:"); s.sendall(b"\x00\xff GET / HTTP/1.0\r\n\r\n" * 4)'
check_code "$EXIT_CODE" 5 "answering, a stranger sends garbage"

answer_with after-login "until(b\"ogin:\"); s.sendall(b\"Ualpha\\r\"); until(b\"ssword:\"); s.sendall(b\"$PW_ALPHA_AT_BETA\\r\"); until(b\"Shere\")"
check_code "$EXIT_CODE" 6 "answering, the caller logs in and breaks off the start-up"
check_log "$E2E/beta/spool/after-login.log" "Ualpha" "answering, after login: the login is logged"

finish
