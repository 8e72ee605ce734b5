#!/usr/bin/env bash
# A stop request (SIGTERM) in the middle of a file ends the call in order:
# the stopped daemon aborts the conversation, records it, exits with 100,
# and no part of the file appears under its final name; the file that was
# there stays; the sender keeps its queued work, and a later call delivers
# it whole (going on from the part the receiver kept when the sender was
# stopped). Also: a slave waiting for a call stops at once; a port in a
# call is not lent to vornctl; a copy the receiver cannot store ("CN")
# stays queued at the sender.
#
# The line runs through holdrelay, which stops passing the caller's bytes
# after a number of bytes: the transfer is then frozen in the middle of the
# file, whatever the speed of the machine.
# Usage: stop.sh pty|pipes|tcp PROTOCOL
. "$(dirname "$0")/lib.sh"
LINK_KIND=${1:?link}
PROTO=${2:?protocol}
# The caller's writes block once the relay holds and the buffers between
# are full: a few KiB on a pty, up to some MiB on a socket. The file is
# larger than the hold and those buffers together.
if [ "$LINK_KIND" = pty ]; then
  HOLD=262144
  SIZE=1500000
else
  HOLD=1048576
  SIZE=10000000
fi

make_node alpha beta
make_node beta alpha
if [ "$LINK_KIND" = pty ]; then
  # The relay makes the pty pair itself.
  LINK=pty
  set_systems alpha '\c' "$PROTO"
  set_systems beta '\c' "$PROTO"
else
  link "$LINK_KIND"
fi
A=$E2E/alpha
B=$E2E/beta
if [ "$LINK" = pipes ]; then
  # The caller's pipe is the relay's, not beta's.
  rm -f "$A/spool/pipes"
  mkdir -m 700 "$A/spool/pipes"
fi

head -c "$SIZE" /dev/urandom >"$A/public/big.bin"
echo "the version beta had before" >"$B/public/in/big.bin"
cp "$B/public/in/big.bin" "$E2E/old.bin"
queue alpha -u tester beta send "$A/public/big.bin" '~/in/big.bin'
queued=$(files_in "$A/spool/beta")

# relay NAME HOLD: starts holdrelay between alpha and beta; RELAY_PID. For
# pty the relay comes first (the daemons open its ptys), for sockets it
# goes between the caller and the listening beta.
relay() {
  local name=$1 hold=$2 ends
  rm -f "$E2E/$name.state" "$E2E/$name.state.held"
  case $LINK in
  pty) ends=("pty:$E2E/ttyA" "pty:$E2E/ttyB") ;;
  tcp) ends=(tcp-listen:0 "tcp:$SLAVE_PORT") ;;
  pipes) ends=("unix-listen:$A/spool/pipes/uucp" "unix:$B/spool/pipes/uucp") ;;
  esac
  start_bg "$name" alpha "$HOLDRELAY" "$E2E/$name.state" "$hold" "${ends[@]}"
  RELAY_PID=$BG_PID
  wait_until 10 test -f "$E2E/$name.state" || fail "$name: the relay is not ready"
  if [ "$LINK" = pty ]; then
    pty_modems alpha "$(readlink -f "$E2E/ttyA")"
    pty_modems beta "$(readlink -f "$E2E/ttyB")"
  fi
}
relay_address() {
  case $LINK in
  tcp) echo "127.0.0.1:$(cut -d' ' -f2 "$E2E/$1.state")" ;;
  *) address_of ;;
  esac
}

# begin NAME HOLD: beta answers, alpha calls through a relay; returns once
# the relay holds (or at once without a hold). MASTER_PID, SLAVE_PID.
begin() {
  local name=$1 hold=$2
  [ "$LINK" = pty ] && relay "$name-relay" "$hold"
  start_slave "$name-beta" beta || return 1
  [ "$LINK" = pty ] || relay "$name-relay" "$hold"
  set_systems alpha "$(relay_address "$name-relay")" "$PROTO"
  rm -f "$A/spool/$name-alpha.log"
  start_bg "$name-alpha" alpha "$VORNLINK" -r 1 -x "${E2E_DEBUG:-4}" -l "$name-alpha.log" -s beta
  MASTER_PID=$BG_PID
  [ "$hold" -eq 0 ] && return 0
  wait_until 60 held_or_ended "$name"
  if ! [ -f "$E2E/$name-relay.state.held" ]; then
    fail "$name: the transfer never reached the hold"
    return 1
  fi
  # beta has its temporary file open for the data.
  if ! wait_until 20 temp_exists; then
    fail "$name: beta has no temporary file for big.bin"
  fi
}
held_or_ended() { [ -f "$E2E/$1-relay.state.held" ] || ! running "$MASTER_PID"; }
temp_exists() { [ -n "$(find "$B/public/in" -name '*.tmp')" ]; }

# after_stop NAME KEPT: the checks that hold after any stop. KEPT: the
# temporary files beta keeps (1 when the line went from under it: the part
# received waits, private, for the next call to go on from; 0 when beta
# itself was stopped).
after_stop() {
  check_same "$E2E/old.bin" "$B/public/in/big.bin" "$1: the file under the final name is the old one"
  check_count "$(find "$B/public/in" -name '*.tmp' | wc -l)" "$2" "$1: temporary files left at beta"
  check_count "$(find "$B/public/in" -name '*.tmp' ! -perm 600 | wc -l)" 0 "$1: a part kept is private"
  check_count "$(files_in "$A/spool/beta")" "$queued" "$1: alpha's queued work"
  check_same "$A/public/big.bin" "$(echo "$queued" | grep /D/)" "$1: alpha's spooled data file"
}

# --- a slave waiting for a call is stopped ----------------------------------------
[ "$LINK" = pty ] && relay idle-relay 0
if start_slave idle beta; then
  signal TERM "$SLAVE_PID"
  wait_exit "$SLAVE_PID" 30 || fail "idle: beta did not end after SIGTERM"
  check_code "$EXIT_CODE" 100 "idle: beta's exit code"
fi
[ "$LINK" = pty ] && signal TERM "$RELAY_PID"

# --- the receiving slave is stopped ------------------------------------------
if begin recvstop "$HOLD"; then
  if [ "$LINK" = pty ]; then
    # A port in a call is not lent out.
    out=$(node_run beta "$VORNCTL" -s "$(readlink -f "$E2E/ttyB")")
    check_code $? 4 "recvstop: vornctl -s during the call"
    check_log <(echo "$out") "is busy and rejected request" "recvstop: the busy answer"
  fi
  signal TERM "$SLAVE_PID"
  wait_exit "$SLAVE_PID" 30 || fail "recvstop: beta did not end after SIGTERM"
  check_code "$EXIT_CODE" 100 "recvstop: beta's exit code"
  signal TERM "$RELAY_PID"   # the line goes dead
  wait_exit "$MASTER_PID" 60 || fail "recvstop: alpha did not end"
  check_log "$B/spool/recvstop-beta.log" "process: Aborting connection to alpha, previous system state = q" \
    "recvstop: beta aborted the conversation while receiving"
  check_log "$A/spool/recvstop-alpha.log" "process: (Connection lost to|Aborting connection to) beta" \
    "recvstop: alpha noticed the end of the conversation"
  after_stop recvstop 0
fi

# --- the sending master is stopped ---------------------------------------------
if begin sendstop "$HOLD"; then
  signal TERM "$MASTER_PID"
  wait_exit "$MASTER_PID" 30 || fail "sendstop: alpha did not end after SIGTERM"
  check_code "$EXIT_CODE" 100 "sendstop: alpha's exit code"
  signal TERM "$RELAY_PID"
  wait_exit "$SLAVE_PID" 60 || fail "sendstop: beta did not end"
  check_log "$A/spool/sendstop-alpha.log" "process: Aborting connection to beta, previous system state = [hi]" \
    "sendstop: alpha aborted the conversation while sending"
  block=$(hostatus_block "$A/hostatus" beta)
  check_count "$(field "$block" 40 2)" 18 "sendstop: alpha's host status of beta (conversation failed)"
  check_log "$B/spool/sendstop-beta.log" "process: (Connection lost to|Aborting connection to) alpha" \
    "sendstop: beta noticed the end of the conversation"
  after_stop sendstop 1
  check_log "$B/spool/sendstop-beta.log" "kept for a restart" "sendstop: beta keeps the part it has"
fi

# --- the copy cannot be stored ("CN") ----------------------------------------------
# While the data is held, a directory takes the file's final name: beta
# cannot rename its temporary file into place and answers "CN". alpha
# keeps the request queued with its spooled data, and does not count the
# file as sent.
if begin failcopy "$HOLD"; then
  rm -f "$B/public/in/big.bin"
  mkdir -p "$B/public/in/big.bin/blocker"
  signal USR1 "$RELAY_PID"
  wait_exit "$MASTER_PID" 120 || fail "failcopy: alpha did not end"
  signal TERM "$RELAY_PID"
  wait_exit "$SLAVE_PID" 60 || fail "failcopy: beta did not end"
  check_log "$B/spool/failcopy-beta.log" "reof: Unable to rename" "failcopy: beta could not store the file"
  check_log "$B/spool/failcopy-beta.log" ">>> CN" "failcopy: beta answered CN"
  check_log "$A/spool/failcopy-alpha.log" "seof: Host was unable to save file after transmission" \
    "failcopy: alpha took the CN"
  check_nolog "$A/spool/syslog" " -> " "failcopy: alpha recorded no file as sent"
  check_log "$A/spool/failcopy-alpha.log" "^[^ ]+ 0 files sent" "failcopy: alpha counted no file as sent"
  check_count "$(find "$B/public/in" -name '*.tmp' | wc -l)" 0 "failcopy: temporary files left at beta"
  check_count "$(files_in "$A/spool/beta")" "$queued" "failcopy: alpha's queued work"
  check_same "$A/public/big.bin" "$(echo "$queued" | grep /D/)" "failcopy: alpha's spooled data file"
  rm -rf "$B/public/in/big.bin"
fi

# --- a later call delivers the file ----------------------------------------------
if begin resend 0; then
  wait_exit "$MASTER_PID" 120 || fail "resend: alpha did not end"
  check_code "$EXIT_CODE" 0 "resend: alpha's exit code"
  wait_exit "$SLAVE_PID" 30 || fail "resend: beta did not end"
  check_code "$EXIT_CODE" 0 "resend: beta's exit code"
  check_same "$A/public/big.bin" "$B/public/in/big.bin" "resend: the file arrived whole"
  check_count "$(files_in "$A/spool/beta")" "" "resend: alpha's queue"
  check_count "$(find "$B/public/in" -name '*.tmp' | wc -l)" 0 "resend: temporary files left at beta"
fi

finish
