#!/usr/bin/env bash
# Two nodes over a pty pair whose relay flips bits at a set rate per byte
# and drops one byte in 10,000 (tests/tools/noiserelay), with one protocol
# of the g family:
#   1. a call on the noisy line: every file under its final name is the
#      file sent, no temporary file is left but a private part kept for a
#      restart, and every file not delivered (sent or fetched) is still
#      queued, and so is a file delivered whose acknowledgement was lost;
#   2. a call on a clean line delivers the rest (going on from the parts
#      kept), answers SN8 for what was delivered unacknowledged, and the
#      queue is empty.
# Usage: noise.sh PROTOCOL RATE [SEED]
. "$(dirname "$0")/lib.sh"
PROTO=${1:?protocol}
RATE=${2:?rate}
SEED=${3:-7}
NOISERELAY=$VORN_BIN/noiserelay
FILES=6      # sent by alpha
FETCHES=2    # fetched by alpha from beta
SIZE=32768

make_node alpha beta
make_node beta alpha
A=$E2E/alpha
B=$E2E/beta

# relay RATE DROPRATE: a fresh pty pair through the relay; the modem files
# name its devices. RELAY_PID.
relay() {
  rm -f "$E2E/relay.state"
  start_bg relay alpha "$NOISERELAY" "$E2E/relay.state" "$E2E/ttyA" "$E2E/ttyB" "$1" "$2" "$SEED"
  RELAY_PID=$BG_PID
  if ! wait_until 10 test -f "$E2E/relay.state"; then
    fail "the noise relay made no pty pair"
    finish
  fi
  LINK=pty
  pty_modems alpha "$(readlink -f "$E2E/ttyA")"
  pty_modems beta "$(readlink -f "$E2E/ttyB")"
  # Short packet timeouts: a packet lost to the noise is sent again soon.
  for n in alpha beta; do
    for m in in out; do
      sed -i -e 's/^gpackettimeout=.*/gpackettimeout=2/' -e 's/^maximumerrors=.*/maximumerrors=10/' \
        "$E2E/$n/$m.MDM"
    done
  done
  set_systems alpha "$(address_of)" "$PROTO"
  set_systems beta "$(address_of)" "$PROTO"
}
# Ends the relay; its counts go to $E2E/relay.out.
relay_end() {
  signal TERM "$RELAY_PID"
  wait_exit "$RELAY_PID" 10
}

# call NAME: beta answers, alpha calls it.
call() {
  start_slave "$1-beta" beta || return 1
  run_master "$1-alpha" alpha -s beta
  MASTER_CODE=$EXIT_CODE
  wait_exit "$SLAVE_PID" 60 || fail "$1: the answering daemon did not end"
}

LINK=pty
set_systems alpha "$(address_of)" "$PROTO"
set_systems beta "$(address_of)" "$PROTO"
mkdir -p "$A/src" "$B/public/out"
targets=()
sources=()
for i in $(seq 1 $FILES); do
  head -c $SIZE /dev/urandom >"$A/src/s$i.bin"
  queue alpha -u tester beta send "$A/src/s$i.bin" "~/in/s$i.bin"
  sources+=("$A/src/s$i.bin")
  targets+=("$B/public/in/s$i.bin")
done
for i in $(seq 1 $FETCHES); do
  head -c $SIZE /dev/urandom >"$B/public/out/r$i.bin"
  queue alpha -u tester beta fetch "~/out/r$i.bin" "$A/public/in/"
  sources+=("$B/public/out/r$i.bin")
  targets+=("$A/public/in/r$i.bin")
done

# check WHEN LOSTACKS: what arrived is intact, what did not is still
# queued, and so is each file that arrived but whose acknowledgement the
# line lost (LOSTACKS: beta remembers them, and answers SN8 next time). A
# part beta keeps for a restart is private; after the clean call none is
# left.
check() {
  local missing=0 k
  for k in "${!targets[@]}"; do
    if [ -e "${targets[$k]}" ]; then
      check_same "${sources[$k]}" "${targets[$k]}" "$1: file under its final name"
    else
      missing=$((missing + 1))
    fi
  done
  check_count "$(files_in "$A/spool/beta/C" | wc -l)" "$((missing + $2))" \
    "$1: requests still queued for the files not delivered (and $2 delivered unacknowledged)"
  check_count "$(find "$A" -name '*.tmp' | wc -l)" 0 "$1: temporary files left at alpha"
  check_count "$(find "$B" -name '*.tmp' ! -perm 600 | wc -l)" 0 "$1: temporary files at beta that are not private"
  MISSING=$missing
}

# --- 1. the noisy line ----------------------------------------------------------
relay "$RATE" 0.0001
call noisy
relay_end
LOST=$(grep -c 'may not have had its acknowledgement: remembered' "$B/spool/noisy-beta.log")
check "noisy line" "$LOST"
damaged=$(awk '{s += $5 + $7} END {print s + 0}' "$E2E/relay.out")
[ "$damaged" -gt 0 ] && pass || fail "the relay damaged nothing"
refused=$(cat "$A"/spool/noisy-alpha.log "$B"/spool/noisy-beta.log | grep -c 'damaged on the line')
echo "noisy line ($PROTO, $RATE): $((FILES + FETCHES - MISSING)) of $((FILES + FETCHES)) delivered," \
  "$refused refused as damaged, $LOST delivered unacknowledged, master exit $MASTER_CODE, $damaged bytes damaged"

# --- 2. a clean line delivers the rest ---------------------------------------------
relay 0 0
call clean
relay_end
check_code "$MASTER_CODE" 0 "clean line: calling side"
check "clean line" 0
check_count "$MISSING" 0 "clean line: files not delivered"
check_count "$(find "$A" "$B" -name '*.tmp' | wc -l)" 0 "clean line: temporary files left"
check_count "$(grep -c '(received on an earlier call); done' "$A/spool/clean-alpha.log")" "$LOST" \
  "clean line: each file delivered unacknowledged answered SN8, never sent twice"

finish
