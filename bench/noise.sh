#!/usr/bin/env bash
# bench/noise.sh -- two of our nodes over a pty pair whose relay
# (tests/tools/noiserelay) flips bits at a set rate per byte and drops one
# byte in 10,000, against the same relay passing everything untouched.
#
#   bench/noise.sh [-b BIN] [-n FILES] [-s BYTES] [-p "g G"] [-r "0 0.0001 0.001"]
#
# For each protocol and rate, alpha queues FILES random files of BYTES bytes
# for beta (default 16 of 128 KiB) and calls once. Printed per case: files
# delivered intact, damaged under their final names (must be 0), refused by
# the digest check, still queued after the call; the call's wall time and
# the throughput of intact data (bytes delivered intact / wall time); the
# bytes the relay damaged. No assertion: figures only.
set -u
BIN=$(cd "$(dirname "$0")/.." && pwd)/build/bin
FILES=16
SIZE=131072
PROTOS="g G"
RATES="0 0.0001 0.001"
while getopts b:n:s:p:r: opt; do
  case $opt in
    b) BIN=$OPTARG ;;
    n) FILES=$OPTARG ;;
    s) SIZE=$OPTARG ;;
    p) PROTOS=$OPTARG ;;
    r) RATES=$OPTARG ;;
    *) exit 2 ;;
  esac
done
export VORNLINK=$BIN/vornlink VORN_BIN=$BIN
. "$(dirname "$0")/../tests/e2e/lib.sh"
NOISERELAY=$VORN_BIN/noiserelay
SEED=11

relay() {
  rm -f "$E2E/relay.state"
  start_bg relay alpha "$NOISERELAY" "$E2E/relay.state" "$E2E/ttyA" "$E2E/ttyB" "$1" "$2" "$SEED"
  RELAY_PID=$BG_PID
  wait_until 10 test -f "$E2E/relay.state" || { echo "no relay"; exit 1; }
  LINK=pty
  pty_modems alpha "$(readlink -f "$E2E/ttyA")"
  pty_modems beta "$(readlink -f "$E2E/ttyB")"
  for n in alpha beta; do
    for m in in out; do
      sed -i -e 's/^gpackettimeout=.*/gpackettimeout=2/' -e 's/^maximumerrors=.*/maximumerrors=10/' \
        "$E2E/$n/$m.MDM"
    done
  done
  set_systems alpha "$(address_of)" "$PROTO"
  set_systems beta "$(address_of)" "$PROTO"
}

printf '%-5s %-7s %8s %8s %8s %8s %8s %10s %9s\n' protocol rate intact damaged refused queued seconds "bytes/s" "line hits"
for PROTO in $PROTOS; do
  for RATE in $RATES; do
    rm -rf "$E2E/alpha" "$E2E/beta" "$E2E"/*.out
    make_node alpha beta
    make_node beta alpha
    A=$E2E/alpha
    B=$E2E/beta
    LINK=pty
    set_systems alpha '\c' "$PROTO"
    set_systems beta '\c' "$PROTO"
    mkdir -p "$A/src"
    for i in $(seq 1 "$FILES"); do
      head -c "$SIZE" /dev/urandom >"$A/src/s$i.bin"
      queue alpha -u tester beta send "$A/src/s$i.bin" "~/in/s$i.bin"
    done
    if [ "$RATE" = 0 ]; then relay 0 0; else relay "$RATE" 0.0001; fi
    start_slave bench-beta beta >/dev/null || exit 1
    started=$(date +%s.%N)
    run_master bench-alpha alpha -s beta
    ended=$(date +%s.%N)
    wait_exit "$SLAVE_PID" 60
    signal TERM "$RELAY_PID"
    wait_exit "$RELAY_PID" 10
    intact=0 damaged=0
    for i in $(seq 1 "$FILES"); do
      [ -e "$B/public/in/s$i.bin" ] || continue
      if cmp -s "$A/src/s$i.bin" "$B/public/in/s$i.bin"; then intact=$((intact + 1)); else damaged=$((damaged + 1)); fi
    done
    refused=$(grep -c 'damaged on the line' "$B/spool/bench-beta.log")
    queued=$(files_in "$A/spool/beta/C" | wc -l)
    hits=$(awk '{s += $5 + $7} END {print s + 0}' "$E2E/relay.out")
    seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN {print b - a}')
    rate=$(awk -v n="$intact" -v s="$SIZE" -v t="$seconds" 'BEGIN {print n * s / t}')
    printf '%-5s %-7s %8d %8d %8d %8d %8.1f %10.0f %9d\n' "$PROTO" "$RATE" "$intact" "$damaged" "$refused" \
      "$queued" "$seconds" "$rate" "$hits"
  done
done
