#!/usr/bin/env bash
# vornexec as a process: jobs that two calls brought (from alpha and from
# gamma) are run by vornexec on beta.
#   1. two vornexecs for one system at once: the second leaves the first a
#      note and ends; jobs that arrive while the first runs are still run by
#      it before it ends; every job runs once;
#   2. "maximumvornexec=1": vornexecs for two systems never run a command
#      at the same time;
#   3. a stop (SIGTERM to vornexec, its runner and the command, as a service
#      stop sends it) leaves the interrupted job to run again; a vornexec
#      killed alone lets its command finish, and the next one does not run
#      it again;
#   4. exit codes: usage, an unknown system, no configuration.
# Needs VORNLINK, VORN_BIN and VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
VORNX=$VORN_BIN/vornx
VORNEXEC=$VORN_BIN/vornexec
PROTO=t

make_node alpha beta
make_node beta alpha
LINK=tcp
link_modems tcp 127.0.0.1:0 tcp
set_systems alpha 127.0.0.1:1 "$PROTO"
set_systems beta 127.0.0.1:1 "$PROTO"
A=$E2E/alpha
B=$E2E/beta
# gamma: a second neighbour of beta, made from alpha.
G=$E2E/gamma
cp -a "$A" "$G"
sed -i 's/^nodename=alpha/nodename=gamma/; s/^domain=alpha/domain=gamma/' "$G/vorn.rc"
echo "Ugamma:$HASH_ALPHA_AT_BETA:602:600:gamma node:public:uucp" >>"$B/passwd"
echo "gamma Never out 38400 127.0.0.1:1 $PROTO" >>"$B/systems"

# The stand-in: "slow SECONDS NAME" records when it started and ended.
mkdir -p "$E2E/bin"
cat >"$E2E/bin/slow" <<EOF
#!/bin/sh
echo "start \$2 \$(date +%s.%N)" >>"$E2E/runs"
sleep "\$1"
echo "end \$2 \$(date +%s.%N)" >>"$E2E/runs"
EOF
chmod +x "$E2E/bin/slow"
cat >>"$B/vorn.rc" <<EOF
commandpath=$E2E/bin:/usr/bin:/bin
mailprogram=/bin/true
EOF
beta_permissions() {
  cat >"$B/permissn" <<EOF
MACHINE=alpha LOGNAME=Ualpha VALIDATE=alpha READ=/ WRITE=/ REQUEST=yes SENDFILES=yes COMMANDS=slow
MACHINE=gamma LOGNAME=Ugamma VALIDATE=gamma READ=/ WRITE=/ REQUEST=yes SENDFILES=yes COMMANDS=slow
EOF
}
beta_permissions

# job NODE SECONDS NAME: queues "slow SECONDS NAME" for beta.
job() {
  (cd "$E2E" && env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$E2E/$1/vorn.rc" VORNUSRRC=uucp.rc \
    "$VORNX" -r -n 'beta!slow' "$2" "$3" </dev/null) || fail "vornx as $1: $3"
}
# deliver NODE: a call that carries the node's jobs to beta (beta does not
# run them: no -U).
deliver() {
  local node=$1
  start_slave "beta-$node-$((++CALLS))" beta || return 1
  if [ "$node" = gamma ]; then
    echo "beta Any out 38400 127.0.0.1:$SLAVE_PORT $PROTO ogin: Ugamma ssword: $PW_ALPHA_AT_BETA" >"$G/systems"
  else
    set_systems alpha "127.0.0.1:$SLAVE_PORT" "$PROTO"
  fi
  run_master "$node-$CALLS" "$node" -s beta
  check_code "$EXIT_CODE" 0 "$node's call $CALLS"
  wait_exit "$SLAVE_PID" 30 || fail "beta's daemon did not end"
}
CALLS=0
ran() { grep -c "^end $1 " "$E2E/runs" 2>/dev/null; }
started() { grep -c "^start $1 " "$E2E/runs" 2>/dev/null; }
# has_started NAME / has_ended NAME: for wait_until, which runs them anew.
has_started() { [ "$(started "$1")" -ge 1 ]; }
has_ended() { [ "$(ran "$1")" -ge 1 ]; }
either_started() { has_started "$1" || has_started "$2"; }
exec_bg() { start_bg "$1" beta "$VORNEXEC" -x 2 "${@:2}"; }

# --- 1. two vornexecs for one system -----------------------------------------
job alpha 1 one
job alpha 1 two
deliver alpha
exec_bg first -s alpha
FIRST=$BG_PID
wait_until 20 either_started one two || fail "the first vornexec started nothing"
# A second one while the first runs: it leaves a note and ends at once.
node_run beta "$VORNEXEC" -x 2 -s alpha 2>/dev/null
check_code $? 0 "the second vornexec"
check_log "$B/spool/vornexec.log" "another vornexec serves alpha" "the second vornexec sees the first"
# Jobs that come while the first runs: the note makes it look again.
job alpha 0 three
deliver alpha
wait_exit "$FIRST" 60 || fail "the first vornexec did not end"
check_code "$EXIT_CODE" 0 "the first vornexec"
check_count "$(ran one) $(ran two) $(ran three)" "1 1 1" "every job ran once, the late one too"

# --- 2. maximumvornexec=1: one command at a time ----------------------------
echo "maximumvornexec=1" >>"$B/vorn.rc"
: >"$E2E/runs"
job alpha 2 from-alpha
deliver alpha
job gamma 2 from-gamma
deliver gamma
exec_bg slot-alpha -s alpha
SA=$BG_PID
exec_bg slot-gamma -s gamma
SG=$BG_PID
wait_exit "$SA" 60 || fail "vornexec for alpha did not end"
wait_exit "$SG" 60 || fail "vornexec for gamma did not end"
check_count "$(ran from-alpha) $(ran from-gamma)" "1 1" "both ran"
# The second started after the first ended.
overlap=$(awk '$1 == "start" { s[$2] = $3 } $1 == "end" { e[$2] = $3 }
  END { a = "from-alpha"; g = "from-gamma"
        print (s[a] < e[g] && s[g] < e[a]) ? "overlap" : "apart" }' "$E2E/runs")
check_count "$overlap" apart "with one slot the commands never run at once"
check_log "$B/spool/vornexec.log" "all 1 slots in use; waiting" "one waited for the slot"
sed -i '/^maximumvornexec=/d' "$B/vorn.rc"

# --- 3. stops ------------------------------------------------------------------
# A stop of everything: vornexec, its runner and the command all get TERM.
: >"$E2E/runs"
job alpha 30 stopped
deliver alpha
exec_bg stop -s alpha
STOP=$BG_PID
wait_until 20 has_started stopped || fail "the job to stop did not start"
# The command's whole process group (its sleep too), the runner and vornexec.
for p in $(pgrep -f "slow 30 stopped"); do kill -TERM -- "-$p" 2>/dev/null; done
for p in $(pgrep -f "$VORNEXEC -x 2 -s alpha"); do kill -TERM "$p" 2>/dev/null; done
wait_exit "$STOP" 30 || fail "vornexec did not end on SIGTERM"
check_count "$(ran stopped)" 0 "the stopped command did not end by itself"
check_log "$B/spool/vornexec.log" "stopped .* interrupted; it runs again" "the stop is an interruption"
# The next vornexec runs it again (with a short sleep this time: the job is
# the same, so a stand-in that reads its time limit from a file).
sed -i 's/^sleep "\$1"$/sleep 0/' "$E2E/bin/slow"
node_run beta "$VORNEXEC" -x 2 -s alpha 2>/dev/null
check_count "$(started stopped) $(ran stopped)" "2 1" "the interrupted job ran again, to its end"
sed -i 's/^sleep 0$/sleep "$1"/' "$E2E/bin/slow"

# vornexec killed alone: the command finishes under its runner.
: >"$E2E/runs"
job alpha 2 orphaned
deliver alpha
exec_bg killed -s alpha
KILLED=$BG_PID
wait_until 20 has_started orphaned || fail "the job did not start"
signal KILL "$KILLED"
wait_exit "$KILLED" 10
wait_until 20 has_ended orphaned || fail "the command did not finish after vornexec was killed"
sleep 0.5  # the runner writes the end after the command
node_run beta "$VORNEXEC" -x 2 -s alpha 2>/dev/null
node_run beta "$VORNEXEC" -x 2 -s alpha 2>/dev/null
check_count "$(started orphaned) $(ran orphaned)" "1 1" "the job of a killed vornexec ran once"
check_log "$B/spool/vornexec.log" "ended while no vornexec waited for it" "the next vornexec finished it"
check_count "$(find "$B/spool/.vornexec/alpha/run" -mindepth 1 | wc -l)" 0 "nothing is left running"

# --- 4. exit codes -------------------------------------------------------------
node_run beta "$VORNEXEC" -q 2>/dev/null
check_code $? 4 "an unknown option"
node_run beta "$VORNEXEC" -s alpha extra 2>/dev/null
check_code $? 4 "an operand"
node_run beta "$VORNEXEC" -s nosuch 2>/dev/null
check_code $? 1 "an unknown system"
(cd "$E2E" && env -i PATH="$PATH" VORNSYSRC="$E2E/none.rc" "$VORNEXEC" </dev/null >/dev/null 2>&1)
check_code $? 1 "no configuration"
node_run beta "$VORNEXEC" 2>/dev/null
check_code $? 0 "every system, nothing to do"
finish
