#!/usr/bin/env bash
# What a local user who may write the spool can do to a call: nothing more
# than queue work of their own.
#   1. a work file whose data-file field names a path outside the queue:
#      that request is refused with one log line and stays queued, the
#      file never leaves; the honest jobs of the same call arrive;
#   2. a symbolic link in the place of the calling daemon's log and a work
#      file that is a pipe: the call goes on (its messages on standard
#      error), every honest file arrives, and the exit code is success.
. "$(dirname "$0")/lib.sh"
PROTO=t

make_node alpha beta
make_node beta alpha
link tcp
A=$E2E/alpha
B=$E2E/beta
mkdir -p "$A/public/src"
head -c 20000 /dev/urandom >"$A/public/src/one.bin"
head -c 3000 /dev/urandom >"$A/public/src/two.bin"
head -c 5000 /dev/urandom >"$A/public/src/three.bin"
echo "not for the other system" >"$E2E/secret"

call() { # NAME [LOG]: one call of alpha to beta; alpha's log LOG (default NAME-alpha.log)
  local name=$1 log=${2:-$1-alpha.log}
  start_slave "$name-beta" beta || return 1
  set_systems alpha "$(tcp_address)" "$PROTO"
  start_bg "$name-alpha" alpha "$VORNLINK" -r 1 -x 4 -l "$log" -s beta
  wait_exit "$BG_PID" 60 || fail "$name: the calling daemon did not end"
  MASTER_CODE=$EXIT_CODE
  wait_exit "$SLAVE_PID" 60 || fail "$name: the answering daemon did not end"
}
work_files() { find "$A/spool/beta/C" -type f 2>/dev/null | sort; }

# --- 1. a data-file field naming a path --------------------------------------
queue alpha -u tester beta send "$A/public/src/one.bin" '~/in/one.bin'
forged=$(work_files | head -n 1)
echo "S $E2E/secret ~/in/stolen tester -C $E2E/secret 0644" >>"$forged"
echo "S ../../../secret ~/in/stolen2 tester -C ../../../secret 0644" >>"$forged"
queue alpha -u tester beta send "$A/public/src/two.bin" '~/in/two.bin'
call one
check_code "$MASTER_CODE" 0 "the call with a forged request"
check_same "$A/public/src/one.bin" "$B/public/in/one.bin" "the honest request of the forged work file"
check_same "$A/public/src/two.bin" "$B/public/in/two.bin" "the honest job beside it"
check_missing "$B/public/in/stolen" "the file outside the queue"
check_missing "$B/public/in/stolen2" "the file reached through .."
check_count "$(grep -c 'ssfile: Data file ".*" of .* refused (not a data file name of the queue)' "$A/spool/one-alpha.log")" 2 \
  "one log line per refused request"
if [ -f "$forged" ] && grep -q "~/in/stolen tester" "$forged" && grep -q "~/in/stolen2 tester" "$forged" &&
  ! grep -q "one.bin" "$forged"; then
  pass
else
  fail "the refused requests stay queued, alone: $(cat "$forged" 2>/dev/null)"
fi
check_same <(echo "not for the other system") "$E2E/secret" "the outside file untouched"

# --- 2. a linked log and a work file that is a pipe -------------------------
rm -f "$forged"
echo keep >"$E2E/victim"
ln -s "$E2E/victim" "$A/spool/two-alpha.log"
mkfifo "$A/spool/beta/C/C.betaC0zzz"
queue alpha -u tester beta send "$A/public/src/three.bin" '~/in/three.bin'
call two
check_code "$MASTER_CODE" 0 "the call with a linked log and a pipe for a work file"
check_same "$A/public/src/three.bin" "$B/public/in/three.bin" "the honest file"
check_same <(echo keep) "$E2E/victim" "nothing written through the link"
check_log "$E2E/two-alpha.out" "Cannot open any log file! .*two-alpha.log: a symbolic link is in its place" \
  "one line on standard error says why"
check_log "$E2E/two-alpha.out" "Sending" "the messages go to standard error"

finish
