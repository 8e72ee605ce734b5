#!/usr/bin/env bash
# A daemon stopped with SIGTERM in the middle of a call (a service
# manager's stop) records what the call did before it: the files and bytes
# sent and received and the call's result go into its host status file
# (vornstat status), and its log has the call's statistics. Each side is
# stopped in turn while a large file is on the line, after four small ones
# went whole; the survivor records the same counts, the small files are
# delivered once, the large one stays queued at the sender with nothing of
# it under its final name.
#
# The line runs through holdrelay, which stops passing the caller's bytes
# in the middle of the large file.
# Usage: stop_stats.sh PROTOCOL
. "$(dirname "$0")/lib.sh"
PROTO=${1:?protocol}
VORNSTAT=$VORN_BIN/vornstat
HOLD=1048576
SMALL=(1 2000 30000 65536)

make_node alpha beta
make_node beta alpha
link tcp
A=$E2E/alpha
B=$E2E/beta

# A fresh host status on both sides and an empty queue; the small files
# (grade A), then the large one (grade Z).
queue_files() {
  local i
  rm -rf "$A/hostatus" "$B/hostatus" "$B"/public/in/* "$A/spool/beta"
  SMALL_BYTES=0
  for i in "${!SMALL[@]}"; do
    head -c "${SMALL[$i]}" /dev/urandom >"$A/public/small$i"
    queue alpha -u tester -g A beta send "$A/public/small$i" "~/in/small$i"
    SMALL_BYTES=$((SMALL_BYTES + SMALL[i]))
  done
  head -c 10000000 /dev/urandom >"$A/public/big.bin"
  queue alpha -u tester -g Z beta send "$A/public/big.bin" '~/in/big.bin'
}

# status NODE: the node's vornstat line for its peer: "RESULT FILES-OUT
# BYTES-OUT FILES-IN BYTES-IN".
status() {
  local peer
  if [ "$1" = alpha ]; then peer=beta; else peer=alpha; fi
  node_run "$1" "$VORNSTAT" status "$peer" | awk -v p="$peer" '$1 == p { print $4, $6, $7, $8, $9 }'
}
# check_bytes GOT DATA WHAT: the bytes counted are the data bytes of the
# files done and the commands around them, nothing of the file broken off.
check_bytes() {
  if [ "$1" -ge "$2" ] && [ "$1" -le $(($2 + 4096)) ]; then pass; else
    fail "$3: $1 bytes counted, for $2 bytes of files"
  fi
}

held() { [ -f "$E2E/$1-relay.state.held" ] || ! running "$MASTER_PID"; }
temp_exists() { [ -n "$(find "$B/public/in" -name '*.tmp')" ]; }

# stop_trial NAME VICTIM: VICTIM (alpha, the caller and sender, or beta,
# the answerer and receiver) gets SIGTERM while big.bin is on the line.
stop_trial() {
  local name=$1 victim=$2 vpid spid survivor
  queue_files
  start_slave "$name-beta" beta || return 1
  start_bg "$name-relay" alpha "$HOLDRELAY" "$E2E/$name-relay.state" "$HOLD" tcp-listen:0 "tcp:$SLAVE_PORT"
  local relay=$BG_PID
  wait_until 10 test -f "$E2E/$name-relay.state" || fail "$name: the relay is not ready"
  set_systems alpha "127.0.0.1:$(cut -d' ' -f2 "$E2E/$name-relay.state")" "$PROTO"
  rm -f "$A/spool/$name-alpha.log"
  start_bg "$name-alpha" alpha "$VORNLINK" -r 1 -x "${E2E_DEBUG:-4}" -l "$name-alpha.log" -s beta
  MASTER_PID=$BG_PID
  wait_until 60 held "$name"
  if ! [ -f "$E2E/$name-relay.state.held" ]; then
    fail "$name: the transfer never reached the hold"
    return 1
  fi
  wait_until 20 temp_exists || fail "$name: beta has no temporary file for big.bin"
  if [ "$victim" = alpha ]; then vpid=$MASTER_PID spid=$SLAVE_PID survivor=beta; else
    vpid=$SLAVE_PID spid=$MASTER_PID survivor=alpha
  fi
  signal TERM "$vpid"
  wait_exit "$vpid" 30 || fail "$name: $victim did not end after SIGTERM"
  check_code "$EXIT_CODE" 100 "$name: $victim's exit code"
  signal TERM "$relay" # the line goes
  wait_exit "$spid" 60 || fail "$name: $survivor did not end"
  wait_exit "$relay" 10

  local n=${#SMALL[@]}
  # What the call did: the small files, whole; the big one not at all.
  for i in "${!SMALL[@]}"; do
    check_same "$A/public/small$i" "$B/public/in/small$i" "$name: small$i arrived"
  done
  check_missing "$B/public/in/big.bin" "$name: big.bin under its final name"
  check_count "$(files_in "$A/spool/beta" | grep -c /C/)" 1 "$name: alpha's queue keeps big.bin"
  # Both sides count it, and record the call as failed.
  local a b
  read -r -a a <<<"$(status alpha)"
  read -r -a b <<<"$(status beta)"
  check_count "${a[0]:-} ${a[1]:-} ${a[3]:-}" "conversationFailed $n 0" "$name: alpha's status of beta"
  check_bytes "${a[2]:-0}" "$SMALL_BYTES" "$name: alpha's bytes sent to beta"
  check_bytes "${a[4]:-0}" 0 "$name: alpha's bytes received from beta"
  check_count "${b[0]:-} ${b[1]:-} ${b[3]:-}" "conversationFailed 0 $n" "$name: beta's status of alpha"
  check_bytes "${b[2]:-0}" 0 "$name: beta's bytes sent to alpha"
  check_bytes "${b[4]:-0}" "$SMALL_BYTES" "$name: beta's bytes received from alpha"
  check_log "$A/spool/$name-alpha.log" "^\(0\) $n files sent, 0 files received, [0-9]+ bytes sent" \
    "$name: the statistics in alpha's log"
  check_log "$B/spool/$name-beta.log" "^\(0\) 0 files sent, $n files received, [0-9]+ bytes sent" \
    "$name: the statistics in beta's log"
  check_log "$E2E/$victim/spool/$name-$victim.log" "process: Aborting connection to" \
    "$name: $victim aborted the conversation"
}

stop_trial stop-receiver beta
stop_trial stop-sender alpha
finish
