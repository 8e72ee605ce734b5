#!/usr/bin/env bash
# Calls that overlap, without the option "multitask" (as under the service
# units, where every call has a daemon of its own): a system is locked on
# both sides while a call runs, so that a job crosses and runs once.
#   1. alpha calls beta and the line freezes in the middle of a job; a
#      second calling daemon of alpha for beta finds beta locked and does
#      not call;
#   2. the first caller dies; alpha calls again while beta's first daemon
#      still waits on the dead line: beta refuses the second call (RLCK);
#   3. once beta's first daemon has given up, a call delivers the jobs, and
#      beta's vornexec runs each once.
. "$(dirname "$0")/lib.sh"
VORNX=$VORN_BIN/vornx
PROTO=t

make_node alpha beta
make_node beta alpha
LINK=tcp
link_modems tcp 127.0.0.1:0 tcp
set_systems alpha 127.0.0.1:1 "$PROTO"  # pointed at beta's port for each call
set_systems beta 127.0.0.1:1 "$PROTO"
A=$E2E/alpha
B=$E2E/beta

mkdir -p "$E2E/bin"
cat >"$E2E/bin/rmail" <<EOF
#!/bin/sh
cat >>"$E2E/rmail.runs"
echo "--- \$*" >>"$E2E/rmail.runs"
EOF
chmod +x "$E2E/bin/rmail"
echo "commandpath=$E2E/bin:/usr/bin:/bin" >>"$B/vorn.rc"
echo "mailprogram=/bin/true" >>"$B/vorn.rc"

head -c 3000000 /dev/urandom >"$E2E/big.bin"
printf 'From sender Mon Jan  4 10:00:00 2027\n\nOnce only.\n' >"$E2E/message"
(cd "$E2E" && env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$A/vorn.rc" VORNUSRRC=uucp.rc \
  "$VORNX" -r -C 'beta!rmail' '(big@beta)' "!$E2E/big.bin" </dev/null) || fail "vornx: the big job"
(cd "$E2E" && env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$A/vorn.rc" VORNUSRRC=uucp.rc \
  "$VORNX" -r -n -z - 'beta!rmail' '(bob@beta)' <"$E2E/message") || fail "vornx: the mail"

# A second caller of the same system: alpha2 is alpha with its own spool,
# holding a copy of alpha's queue (the same jobs).
cp -a "$A" "$E2E/alpha2"
A2=$E2E/alpha2
# alpha2_calls PORT: alpha2's SYSTEMS line for beta, as alpha's.
alpha2_calls() { echo "beta Any out 38400 127.0.0.1:$1 $PROTO ogin: Ualpha ssword: $PW_ALPHA_AT_BETA" >"$A2/systems"; }

# --- 1. a call frozen in the middle; a second caller of alpha ---------------
start_slave one-beta beta || finish
ONE_PID=$SLAVE_PID
start_bg one-relay alpha "$HOLDRELAY" -f "$E2E/one.state" 1000000 tcp-listen:0 "tcp:$SLAVE_PORT"
RELAY_PID=$BG_PID
wait_until 10 test -f "$E2E/one.state" || fail "the relay is not ready"
set_systems alpha "127.0.0.1:$(cut -d' ' -f2 "$E2E/one.state")" "$PROTO"
start_bg one-alpha alpha "$VORNLINK" -r 1 -x 4 -l one-alpha.log -s beta
MASTER_PID=$BG_PID
wait_until 60 test -f "$E2E/one.state.held" || fail "the line never froze"

run_master second-alpha alpha -s beta
check_code "$EXIT_CODE" 5 "a second caller while the first calls"
check_log "$A/spool/second-alpha.log" "System beta already locked" "the second caller finds beta locked"
check_nolog "$A/spool/second-alpha.log" "Connecting to beta" "the second caller does not call"

# --- 2. another daemon of alpha calls while beta's first one runs ------------
start_slave two-beta beta || finish
alpha2_calls "$SLAVE_PORT"
run_master three-alpha alpha2 -s beta
check_log "$B/spool/two-beta.log" "System alpha already locked" "beta refuses a second call of alpha"
check_nolog "$B/spool/two-beta.log" "Receiving" "nothing crosses on the second call"
wait_exit "$SLAVE_PID" 30 || fail "beta's second daemon did not end"

# The frozen line dies; both ends of the first call end.
signal TERM "$RELAY_PID"
wait_exit "$RELAY_PID" 10
wait_exit "$MASTER_PID" 90 || fail "alpha's first caller did not end"
wait_exit "$ONE_PID" 90 || fail "beta's first daemon did not end"

# --- 3. the next calls deliver; each job runs once ----------------------------
runs() { grep -c '^--- ' "$E2E/rmail.runs" 2>/dev/null; }
runs_done() { [ "$(runs)" -ge 2 ]; }
start_slave four-beta beta -U || finish
set_systems alpha "127.0.0.1:$SLAVE_PORT" "$PROTO"
run_master four-alpha alpha -s beta
check_code "$EXIT_CODE" 0 "alpha's call after the fault"
wait_exit "$SLAVE_PID" 60 || fail "beta's daemon did not end"
wait_until 30 runs_done || fail "the jobs did not run"
check_count "$(files_in "$A/spool/beta")" "" "alpha's queue is empty"
# alpha2 delivers the same jobs again: they are not run a second time.
start_slave five-beta beta -U || finish
alpha2_calls "$SLAVE_PORT"
run_master five-alpha alpha2 -s beta
check_code "$EXIT_CODE" 0 "alpha2's call"
wait_exit "$SLAVE_PID" 60 || fail "beta's daemon did not end"
check_count "$(files_in "$A2/spool/beta")" "" "alpha2's queue is empty"
again_done() { grep -q 'already run' "$B/spool/vornexec.log" && [ "$(grep -c ' run, ' "$B/spool/vornexec.log")" -ge 2 ]; }
wait_until 30 again_done || fail "beta's vornexec did not look at the jobs that came again"
check_count "$(grep -c '^--- bob@beta$' "$E2E/rmail.runs")" 1 "the mail ran once"
check_count "$(grep -c '^--- big@beta big.bin$' "$E2E/rmail.runs")" 1 "the big job ran once"
check_log "$B/spool/vornexec.log" "arrived again after it ran; not run again" "the jobs that came again"
check_count "$(files_in "$B/spool/alpha")" "" "nothing of the jobs is left in beta's queue"
finish
