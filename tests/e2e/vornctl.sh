#!/usr/bin/env bash
# A slave waiting on a pty port lends it out and takes it back:
#   1. vornctl queries, suspends and resumes it;
#   2. a master of the same node borrows the port to call the other node
#      (the waiting slave is suspended for the call and resumed after it);
#   3. the slave, monitoring its port again, then answers a call on it;
#   4. vornctl -e asks a waiting slave to end: it answers OK and exits.
. "$(dirname "$0")/lib.sh"
PROTO=g

make_node alpha beta
make_node beta alpha
link pty
A=$E2E/alpha
B=$E2E/beta
PORT_B=$(readlink -f "$E2E/ttyB")
head -c 40000 /dev/urandom >"$B/public/tobeta.bin"
head -c 50000 /dev/urandom >"$B/public/toalpha.bin"
cp "$B/public/tobeta.bin" "$A/public/tobeta.bin"

# ctl ARGS...: vornctl as beta; CTL_CODE and CTL_OUT.
ctl() {
  CTL_OUT=$(node_run beta "$VORNCTL" "$@" 2>&1)
  CTL_CODE=$?
}
monitoring() { grep -c "Monitoring port" "$E2E/waiting.out"; }

start_slave waiting beta || finish
WAITING_PID=$SLAVE_PID

# --- 1. vornctl -------------------------------------------------------------------
ctl "$PORT_B"
check_code "$CTL_CODE" 0 "query of the waiting slave"
check_log <(echo "$CTL_OUT") "vornlink on port '$PORT_B' is active\." "query answer"

ctl -s "$PORT_B"
check_code "$CTL_CODE" 0 "suspend"
check_log <(echo "$CTL_OUT") "Waiting for vornlink on port '$PORT_B' to suspend \.\.\. OK" "suspend answer"
ctl "$PORT_B"
check_log <(echo "$CTL_OUT") "vornlink on port '$PORT_B' is suspended\." "query of the suspended slave"

ctl -r "$PORT_B"
check_code "$CTL_CODE" 0 "resume"
check_log <(echo "$CTL_OUT") "Waiting for vornlink on port '$PORT_B' to resume \.\.\. OK" "resume answer"
wait_until 20 test "$(monitoring)" -ge 2 || fail "the resumed slave does not monitor its port again"
ctl "$PORT_B"
check_log <(echo "$CTL_OUT") "vornlink on port '$PORT_B' is active\." "query of the resumed slave"

ctl /dev/pts/nosuch
check_code "$CTL_CODE" 2 "query of a port no daemon waits on"

# --- 2. a master borrows the port ---------------------------------------------------
queue beta -u tester alpha send "$B/public/toalpha.bin" '~/in/toalpha.bin'
start_slave alpha-answers alpha || finish
run_master borrow beta -s alpha
check_code "$EXIT_CODE" 0 "beta's master on the borrowed port"
wait_exit "$SLAVE_PID" 30 || fail "alpha's slave did not end"
check_code "$EXIT_CODE" 0 "alpha's slave"
check_same "$B/public/toalpha.bin" "$A/public/in/toalpha.bin" "file sent on the borrowed port"
check_log "$B/spool/borrow.log" "Waiting for background vornlink to suspend use of $PORT_B" "the master suspended the slave"
check_log "$B/spool/borrow.log" "Waiting for background vornlink to resume use of $PORT_B" "the master resumed the slave"
wait_until 20 test "$(monitoring)" -ge 3 || fail "the slave does not monitor its port after the borrowed call"
running "$WAITING_PID" && pass || fail "the waiting slave ended while its port was lent"

# --- 3. the slave answers on its port again --------------------------------------------
queue alpha -u tester beta send "$A/public/tobeta.bin" '~/in/tobeta.bin'
run_master call alpha -s beta
check_code "$EXIT_CODE" 0 "alpha's call to the slave that lent its port"
wait_exit "$WAITING_PID" 30 || fail "beta's slave did not end after the call"
check_code "$EXIT_CODE" 0 "beta's slave after answering"
check_same "$A/public/tobeta.bin" "$B/public/in/tobeta.bin" "file received by the slave that lent its port"

# --- 4. vornctl -e ends a waiting slave -------------------------------------------------
start_slave ending beta || finish
ENDING_PID=$SLAVE_PID
ctl -e "$PORT_B"
check_code "$CTL_CODE" 0 "exit request to the waiting slave"
check_log <(echo "$CTL_OUT") "^Waiting for vornlink on port '$PORT_B' to exit \.\.\. OK$" "exit answer"
# wait_exit kills the slave by its PID when it is still running after the time.
wait_exit "$ENDING_PID" 30 || fail "the slave asked to exit is still running"
# It stops as on a termination request: the exit code of an interrupted run.
check_code "$EXIT_CODE" 100 "the slave that was asked to exit"
check_log "$B/spool/ending.log" "Exit requested through the port control of $PORT_B" "the slave logged the request"
ctl "$PORT_B"
check_code "$CTL_CODE" 2 "query after the slave ended"

finish
