#!/usr/bin/env bash
# A program line whose program fails ends the call cleanly: the call fails
# within the start-up limits, the program is ended (input closed, SIGTERM,
# SIGKILL) and reaped with its exit status in the log, no process is left,
# and the work stays queued for the next call, which delivers it.
#   - a program that cannot be started, one that exits at once, one that
#     never answers, and one that never answers and ignores SIGTERM;
#   - a stand-in for ssh (program_relay.py) that runs beta's answering
#     daemon and is killed in the middle of a file.
. "$(dirname "$0")/lib.sh"
PROTO=t
. "$(dirname "$0")/program_lib.sh"
RELAY=$VORN_SOURCE/tests/e2e/program_relay.py

A=$E2E/alpha
B=$E2E/beta
program_nodes
mkdir -p "$A/public/src"
head -c 10000000 /dev/urandom >"$A/public/src/big.bin"
queue alpha -u tester beta send "$A/public/src/big.bin" '~/in/big.bin'
queued=$(files_in "$A/spool/beta")

# gone PID: no process with that PID runs the program any more.
gone() { [ ! -e "/proc/$1" ] || ! grep -q "$2" "/proc/$1/cmdline" 2>/dev/null; }

# Short start-up limits: a program that never answers is given up quickly.
quick=(startuptimeout=2 startupdeadline=3)
# name | command | the exit the log reports
cases=(
  "missing|/nonexistent/ssh -T beta|Cannot start /nonexistent/ssh: No such file or directory"
  "exits|/bin/false %a|xhangup: false \(pid [0-9]+\) ended, exit code 1$"
  "hangs|/bin/sleep 600|xhangup: sleep \(pid [0-9]+\) ended, signal 15 \([^)]*\), after SIGTERM$"
  "ignores-term|/bin/sh -c 'trap \"\" TERM; exec /bin/sleep 601'|xhangup: sh \(pid [0-9]+\) ended, signal 9 \([^)]*\), after SIGKILL$"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name command expected <<<"$row"
  program_modem alpha "$command" "${quick[@]}"
  run_master "$name" alpha -s beta
  log=$A/spool/$name.log
  check_code "$EXIT_CODE" 6 "$name: the call fails"
  check_log "$log" "$expected" "$name: the program's end is logged"
  check_count "$(files_in "$A/spool/beta")" "$queued" "$name: the work stays queued"
  pid=$(sed -n 's/.*xactiveopenline: Started .* (pid \([0-9]*\)).*/\1/p' "$log")
  if [ -n "$pid" ]; then
    gone "$pid" sleep && pass || fail "$name: the program (pid $pid) still runs"
  fi
done

# ssh dies in the middle of a file: the relay holds the caller's bytes
# after 1 MiB and is killed there.
state=$E2E/relay.state
program_modem alpha "/usr/bin/python3 $RELAY $state 1048576 $(answer_command)"
rm -f "$B/spool/answer-beta.log"
start_bg killed alpha "$VORNLINK" -r 1 -x 4 -l killed.log -s beta
master=$BG_PID
if wait_until 60 test -e "$state.held"; then
  relay_pid=$(cat "$state")
  kill -KILL "$relay_pid"
  wait_exit "$master" 90 || fail "killed: the calling daemon did not end"
  check_log "$A/spool/killed.log" "Connection lost to beta" "killed: the call breaks off"
  check_log "$A/spool/killed.log" "xhangup: python3 \(pid $relay_pid\) ended, signal 9 \(Killed\)$" \
    "killed: the program's death is logged"
  check_count "$(files_in "$A/spool/beta")" "$queued" "killed: the work stays queued"
  # beta's daemon, left without its caller, ends by itself.
  wait_until 60 log_has "$B/spool/answer-beta.log" "S state = Q"
  check_log "$B/spool/answer-beta.log" "Connection lost to alpha" "killed: beta's daemon saw the line end"
  check_missing "$B/public/in/big.bin" "killed: no part of the file under its final name"
else
  fail "killed: the relay never held the line"
fi

# The next call delivers the work whole.
program_modem alpha "$(answer_command)"
run_master again alpha -s beta
check_code "$EXIT_CODE" 0 "the next call"
check_same "$A/public/src/big.bin" "$B/public/in/big.bin" "the file arrives whole on the next call"
check_count "$(files_in "$A/spool/beta")" "" "the queue is empty after it"
finish
