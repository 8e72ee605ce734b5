#!/usr/bin/env bash
# Faults injected into two-node calls, and what must hold after each: no
# partial or damaged file under a final name, the file that was there stays,
# no work lost (the sender keeps its queued file until a later call
# delivers it whole), and a surviving side that gives up on its own. The
# nodes agree on restart: a transfer that broke off leaves its part at the
# receiver (with a record in spool/.received/), and the next call goes on
# from there; once that call has completed no part, temporary file or
# record is left.
#
# Usage: faults.sh kill tcp|pty     SIGKILL and SIGTERM of either side at a
#                                   random point of a file, SIGKILL of the
#                                   relay between them (a dropped link); a
#                                   kept part damaged, or grown past the
#                                   size announced, before the next call
#        faults.sh freeze tcp|pty   the line goes dead in the middle of a
#                                   file (holdrelay -f), maximumerrors high
#        faults.sh diskfull         the receiving directory is a small tmpfs
#                                   that fills in the middle of a file
#        faults.sh fullcall g|t     twelve files, one of which does not fit
#                                   on the receiver's small tmpfs: refused
#                                   when offered, or given up when the disk
#                                   fills during its data; the call goes on
#        faults.sh many             four answering and four calling daemons,
#                                   ~200 files, "multitask"
#
# Each survivor's time to give up is printed ("gave up after N s"), and for
# each fault what the next call took up and moved ("restart: FAULT size S
# kept K moved R"), for bench/faults.sh; the test asserts no timing beyond
# the bound within which every process must have ended.
. "$(dirname "$0")/lib.sh"
MODE=${1:?mode}
LINK_KIND=${2:-tcp}
A=$E2E/alpha
B=$E2E/beta
TRIALS=${FAULT_TRIALS:-1}

# A file of SIZE random bytes.
random_file() { head -c "$2" /dev/urandom >"$1"; }
now_ms() { date +%s%3N; }
# temps DIR...: the daemon's temporary files below the directories.
temps() { find "$@" -name 'vorn*.tmp' 2>/dev/null | wc -l; }
# No log line (less its time stamp) repeats thousands of times.
check_no_flood() { # log what
  local top
  top=$(sed 's/^[^ ]* [^ ]* //' "$1" 2>/dev/null | sort | uniq -c | sort -rn | head -n 1 | awk '{print $1}')
  if [ "${top:-0}" -lt 200 ]; then pass; else fail "$2: a log line repeats $top times"; fi
}

# --- the link of one call ------------------------------------------------------

# setup_pair PROTOCOL MAXERRORS: alpha and beta; modem files made by the link.
setup_pair() {
  make_node alpha beta
  make_node beta alpha
  PROTO=$1
  MAXERR=$2
  LINK=tcp
  set_systems alpha 127.0.0.1:1 "$PROTO"
  set_systems beta 127.0.0.1:1 "$PROTO"
}
# modems SUITE IN OUT: both nodes' modem files, with maximumerrors MAXERR.
modems() {
  local n
  for n in alpha beta; do
    { echo "suite=$1"; echo "device=$2"; modem_common | sed "s/^maximumerrors=.*/maximumerrors=$MAXERR/"; } \
      >"$E2E/$n/in.MDM"
    { echo "suite=$1"; echo "device=$3"; modem_common | sed "s/^maximumerrors=.*/maximumerrors=$MAXERR/"; } \
      >"$E2E/$n/out.MDM"
  done
}
pty_link_modems() {
  local n dev
  for n in alpha beta; do
    if [ "$n" = alpha ]; then dev=$(readlink -f "$E2E/ttyA"); else dev=$(readlink -f "$E2E/ttyB"); fi
    {
      echo "device=$dev"
      echo "inspeed=38400"
      echo "ring=CALL"
      echo "options=direct nocarrierdetect"
      modem_common | sed "s/^maximumerrors=.*/maximumerrors=$MAXERR/"
    } | tee "$E2E/$n/in.MDM" >"$E2E/$n/out.MDM"
  done
}

# start_relay NAME HOLDRELAY-ARGS...: the relay (its state file
# $E2E/NAME.state), waited for until it is ready; RELAY_PID, and RELAY_PORT
# when it listens on TCP.
start_relay() {
  local name=$1
  shift
  start_bg "$name-relay" alpha "$HOLDRELAY" "$@"
  RELAY_PID=$BG_PID
  wait_until 10 test -f "$E2E/$name.state" || fail "$name: the relay is not ready"
  RELAY_PORT=$(cut -d' ' -f2 "$E2E/$name.state" 2>/dev/null)
}

# call NAME KIND [HOLD]: beta answers, alpha calls; KIND tcp (a direct
# connection, or with HOLD through a relay, which freezes the line after
# HOLD bytes from alpha when HOLD is above 0) or pty (always through a relay
# that keeps both ptys open, so that a side that dies does not hang the line
# up: the survivor only hears silence). Sets MASTER_PID, SLAVE_PID,
# RELAY_PID (or empty).
call() {
  local name=$1 kind=$2 hold=${3:-} flag=()
  [ "${hold:-0}" -gt 0 ] && flag=(-f)
  RELAY_PID=
  rm -f "$E2E/$name.state" "$E2E/$name.state.held"
  if [ "$kind" = pty ]; then
    LINK=pty
    rm -f "$E2E/ttyA" "$E2E/ttyB"
    start_relay "$name" "${flag[@]}" "$E2E/$name.state" "${hold:-0}" "pty:$E2E/ttyA" "pty:$E2E/ttyB"
    pty_link_modems
    set_systems alpha '\c' "$PROTO"
    set_systems beta '\c' "$PROTO"
    start_slave "$name-beta" beta || return 1
  else
    LINK=tcp
    modems tcp 127.0.0.1:0 tcp
    start_slave "$name-beta" beta || return 1
    local port=$SLAVE_PORT
    if [ -n "$hold" ]; then
      start_relay "$name" "${flag[@]}" "$E2E/$name.state" "$hold" tcp-listen:0 "tcp:$SLAVE_PORT"
      port=$RELAY_PORT
    fi
    set_systems alpha "127.0.0.1:$port" "$PROTO"
  fi
  rm -f "$A/spool/$name-alpha.log"
  start_bg "$name-alpha" alpha "$VORNLINK" -r 1 -x "${E2E_DEBUG:-4}" -l "$name-alpha.log" -s beta
  MASTER_PID=$BG_PID
}
end_relay() { [ -n "${RELAY_PID:-}" ] && signal TERM "$RELAY_PID" && wait_exit "$RELAY_PID" 10; }

# deliver NAME KIND: a clean call that must deliver everything queued.
deliver() {
  local name=$1 kind=$2
  call "$name" "$kind" || return 1
  wait_exit "$MASTER_PID" 90 || fail "$name: alpha did not end"
  check_code "$EXIT_CODE" 0 "$name: alpha's exit code"
  end_relay
  wait_exit "$SLAVE_PID" 30 || fail "$name: beta did not end"
  check_count "$(files_in "$A/spool/beta")" "" "$name: alpha's queue after the call"
  check_count "$(temps "$B/public" "$B/spool")" 0 "$name: temporary files at beta after the next call"
}

# The common checks after a fault in the middle of big.bin.
after_fault() { # name
  if cmp -s "$E2E/old.bin" "$B/public/in/big.bin"; then
    pass
    check_count "$(files_in "$A/spool/beta")" "$QUEUED" "$1: alpha's queued work"
    check_same "$A/public/big.bin" "$(echo "$QUEUED" | grep /D/)" "$1: alpha's spooled data file"
  elif cmp -s "$A/public/big.bin" "$B/public/in/big.bin"; then
    pass # the file was complete before the fault: delivered whole
  else
    fail "$1: beta's big.bin is neither the old file nor the new one"
  fi
}

# gave_up NAME WHO PID T0: waits for the survivor and prints its time.
gave_up() {
  local name=$1 who=$2 pid=$3 t0=$4
  wait_exit "$pid" 90 || fail "$name: $who did not give up"
  echo "$name: $who gave up after $((($(now_ms) - t0 + 500) / 1000)) s (exit $EXIT_CODE)"
}

# queue_big SIZE: a random file of SIZE bytes queued for beta's in/big.bin,
# where an older version stands (kept in old.bin); QUEUED: the work queued.
queue_big() {
  SIZE=$1
  random_file "$A/public/big.bin" "$1"
  echo "the version beta had before" >"$B/public/in/big.bin"
  cp "$B/public/in/big.bin" "$E2E/old.bin"
  : >"$E2E/queue.out"
  queue alpha -u tester beta send "$A/public/big.bin" '~/in/big.bin'
  QUEUED=$(files_in "$A/spool/beta")
}

# --- restart -------------------------------------------------------------------

# The parts of big.bin beta holds, and its records of alpha's files.
parts() { find "$B/public/in" -name 'vorn*.tmp' 2>/dev/null; }
records() { files_in "$B/spool/.received"; }
lines() { if [ -z "$1" ]; then echo 0; else echo "$1" | wc -l; fi; }
# What a retry may move beyond the rest of the file: its commands.
SLACK=4096

# kept_part NAME KEEPS: what beta holds of big.bin after the fault, before
# the next call. KEEPS: "nothing" (beta was stopped in order: neither part
# nor record stays), "left" (beta was killed: its part stays as it was
# written) or "kept" (beta lived on: it says how much it kept, and the part
# is private now). Sets KEPT, the byte the next call must go on from (0:
# the file starts over), and DELIVERED when the file was complete before
# the fault.
kept_part() {
  local name=$1 keeps=$2 part record
  KEPT=0 DELIVERED=
  if cmp -s "$A/public/big.bin" "$B/public/in/big.bin"; then
    DELIVERED=1
    return 0
  fi
  part=$(parts)
  if [ "$keeps" = nothing ]; then
    check_count "$(lines "$part")" 0 "$name: parts beta holds after an orderly stop"
    check_count "$(records)" "" "$name: beta's records after an orderly stop"
    return 0
  fi
  check_count "$(lines "$part")" 1 "$name: parts beta holds"
  [ "$(lines "$part")" -eq 1 ] || return 0
  KEPT=$(stat -c %s "$part")
  # Private from its first byte: a receiver killed leaves it so too.
  check_count "$(stat -c %a "$part")" 600 "$name: the mode of the part beta holds"
  # The record, written when the transfer began, names the part, the
  # destination and the size announced.
  record=$(records)
  check_count "$(lines "$record")" 1 "$name: beta's records"
  if [ "$(lines "$record")" -eq 1 ]; then
    check_count "$(sed -n '1p;3,6p' "$record" | tr '\n' ' ')" "partial ~/in/big.bin $B/public/in ${part##*/} $SIZE " \
      "$name: beta's record of the part"
  fi
  if [ "$keeps" = kept ]; then
    check_log "$B/spool/$name-beta.log" "^\(0\) ${part//./\\.} from alpha broke off after $KEPT bytes: kept for a restart\$" \
      "$name: beta says what it kept"
  fi
}

# went_on NAME FAULT [REST NOTE]: the checks after NAME, the call that
# delivered big.bin after the fault: it went on from KEPT (or started over
# when nothing was kept), moved the rest of the file (REST bytes, when not
# the file less KEPT) and little more, and left no record. What it moved is
# counted by the g protocol: the packets beta took (each of at most its
# receive packet size) times that size. Prints the figures (and NOTE).
went_on() {
  local name=$1 fault=$2 log=$B/spool/$1-beta.log packets packet moved rest=${3:-$((SIZE - KEPT))} note=${4:+ ($4)}
  check_count "$(records)" "" "$name: beta's records after the call"
  if [ -n "$DELIVERED" ]; then
    echo "restart: $fault size $SIZE kept $SIZE moved 0 (delivered before the fault)"
    return 0
  fi
  if [ "$KEPT" -gt 0 ]; then
    check_log "$log" "rrfile: \"~/in/big\.bin\" from alpha goes on at byte $KEPT\$" "$name: beta went on from its part"
    check_log "$A/spool/$name-alpha.log" "ssfile: ~/in/big\.bin goes on from byte $KEPT of $SIZE\$" \
      "$name: alpha went on from the end of beta's part"
  else
    check_nolog "$log" "goes on at byte" "$name: beta had no part, yet went on"
    check_nolog "$A/spool/$name-alpha.log" "goes on from byte" "$name: alpha went on though beta had no part"
  fi
  packets=$(sed -n 's/^([0-9]) \([0-9]*\) packets transferred.*/\1/p' "$log" | tail -n 1)
  packet=$(sed -n 's/.*, Receive packet \([0-9]*\),.*/\1/p' "$log" | tail -n 1)
  if [ -z "$packets" ] || [ -z "$packet" ]; then
    fail "$name: no packet figures in beta's log"
    return 1
  fi
  moved=$((packets * packet))
  if [ "$moved" -ge "$rest" ] && [ "$moved" -le $((rest + SLACK)) ]; then pass; else
    fail "$name: moved $moved bytes for the $rest bytes of the file beta did not have"
  fi
  echo "restart: $fault size $SIZE kept $KEPT moved $moved$note"
}

# --- kill ----------------------------------------------------------------------

# kill_trial NAME VICTIM SIGNAL: VICTIM (alpha, beta, or the relay between
# them: the link drops) gets SIGNAL in the middle of big.bin; the next call
# goes on from what beta holds.
kill_trial() {
  local name=$1 victim=$2 sig=$3 size=16000000 threshold vpid hold='' keeps=kept who
  local -a survivors
  [ "$LINK_KIND" = pty ] && size=4000000
  [ "$victim" = relay ] && hold=0
  queue_big "$size"
  call "$name" "$LINK_KIND" ${hold:+"$hold"} || return 1
  threshold=$((size * (10 + RANDOM % 70) / 100))
  # The fault comes when beta's copy has passed a random size.
  wait_until 60 grown_or_ended "$threshold"
  case $victim in
  beta) vpid=$SLAVE_PID survivors=(alpha) ;;
  alpha) vpid=$MASTER_PID survivors=(beta) ;;
  relay) vpid=$RELAY_PID survivors=(alpha beta) ;;
  esac
  local t0
  t0=$(now_ms)
  signal "$sig" "$vpid"
  wait_exit "$vpid" 30 || fail "$name: $victim did not end after SIG$sig"
  [ "$victim" = relay ] && RELAY_PID=
  for who in "${survivors[@]}"; do
    if [ "$who" = alpha ]; then gave_up "$name" alpha "$MASTER_PID" "$t0"; else gave_up "$name" beta "$SLAVE_PID" "$t0"; fi
  done
  end_relay
  after_fault "$name"
  for who in "${survivors[@]}"; do check_no_flood "$E2E/$who/spool/$name-$who.log" "$name: $who's log"; done
  LEFT=$((LEFT + $(temps "$B/public" "$B/spool")))
  # A receiver stopped in order drops its part; killed, it leaves the part
  # as far as it was written; alive, it keeps what it had.
  if [ "$victim" = beta ]; then
    if [ "$sig" = TERM ]; then keeps=nothing; else keeps=left; fi
  fi
  kept_part "$name" "$keeps"
  # The next call goes on from there and delivers the file whole.
  deliver "$name-next" "$LINK_KIND"
  check_same "$A/public/big.bin" "$B/public/in/big.bin" "$name: the next call delivered the file whole"
  went_on "$name-next" "${name%-*}/$LINK_KIND"
}
grown_or_ended() {
  local f
  f=$(find "$B/public/in" -name 'vorn*.tmp' 2>/dev/null | head -n 1)
  [ -n "$f" ] && [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" -ge "$1" ] && return 0
  ! running "$MASTER_PID"
}

# part_trial NAME CHANGE: beta is killed halfway through big.bin, and the
# part it left is changed before the next call: "damaged" (a byte in it
# flipped: the next call goes on from it, the digest over the whole file
# fails, beta refuses the copy and drops the part; alpha sends the file
# again whole, in that call or, keeping the work, in the next) or "long"
# (grown past the size announced: dropped when the file is offered again,
# which starts over).
part_trial() {
  local name=$1 change=$2 part at byte
  queue_big 2000000
  call "$name" "$LINK_KIND" || return 1
  wait_until 60 grown_or_ended $((SIZE / 2))
  signal KILL "$SLAVE_PID"
  wait_exit "$SLAVE_PID" 30 || fail "$name: beta did not end after SIGKILL"
  wait_exit "$MASTER_PID" 90 || fail "$name: alpha did not give up"
  end_relay
  part=$(parts)
  if [ "$(lines "$part")" -ne 1 ] || cmp -s "$A/public/big.bin" "$B/public/in/big.bin"; then
    fail "$name: beta left no part of big.bin"
    return 1
  fi
  KEPT=$(stat -c %s "$part") DELIVERED=
  if [ "$change" = long ]; then
    head -c $((SIZE - KEPT + 1000)) /dev/urandom >>"$part"
    KEPT=0
    deliver "$name-next" "$LINK_KIND"
    check_same "$A/public/big.bin" "$B/public/in/big.bin" "$name-next: the file arrived whole"
    went_on "$name-next" "part-long/$LINK_KIND"
    return
  fi
  at=$((KEPT / 2))
  byte=$(od -An -tu1 -j "$at" -N1 "$part" | tr -d ' ')
  printf '%b' "\\0$(printf %03o $((byte ^ 0x55)))" | dd of="$part" bs=1 seek="$at" conv=notrunc status=none
  call "$name-next" "$LINK_KIND" || return 1
  wait_exit "$MASTER_PID" 90 || fail "$name-next: alpha did not end"
  check_code "$EXIT_CODE" 0 "$name-next: alpha's exit code"
  end_relay
  wait_exit "$SLAVE_PID" 30 || fail "$name-next: beta did not end"
  check_log "$B/spool/$name-next-beta.log" "File .*big\.bin from alpha damaged on the line .*refused" \
    "$name-next: beta found the copy damaged"
  check_count "$(lines "$(parts)")" 0 "$name-next: parts beta holds after the call"
  if grep -q "sending it again whole" "$A/spool/$name-next-alpha.log"; then
    # Again in the same call, from its first byte: the call moved the rest
    # of the file, then all of it.
    sed -n '/damaged on the line/,$p' "$B/spool/$name-next-beta.log" >"$E2E/$name-again.log"
    check_log "$E2E/$name-again.log" ">>> SY 0x0\$" "$name-next: beta took the file offered again from byte 0"
    check_nolog "$E2E/$name-again.log" "goes on at byte" "$name-next: beta went on with the file offered again"
    check_same "$A/public/big.bin" "$B/public/in/big.bin" "$name-next: the file arrived whole"
    check_count "$(files_in "$A/spool/beta")" "" "$name-next: alpha's queue"
    went_on "$name-next" "part-damaged/$LINK_KIND" $((2 * SIZE - KEPT)) "then again whole"
  else
    check_same "$E2E/old.bin" "$B/public/in/big.bin" "$name-next: the file under the final name"
    check_count "$(records)" "" "$name-next: beta's records after refusing the copy"
    check_count "$(files_in "$A/spool/beta")" "$QUEUED" "$name-next: alpha's queued work"
    KEPT=0
    deliver "$name-again" "$LINK_KIND"
    check_same "$A/public/big.bin" "$B/public/in/big.bin" "$name-again: the file arrived whole"
    went_on "$name-again" "part-damaged/$LINK_KIND"
  fi
}

# --- freeze --------------------------------------------------------------------

freeze_trial() { # name
  local name=$1 size=2000000
  queue_big "$size"
  call "$name" "$LINK_KIND" $((100000 + RANDOM * 10)) || return 1
  wait_until 60 held_or_ended "$name"
  [ -f "$E2E/$name.state.held" ] || fail "$name: the line never froze"
  local t0
  t0=$(now_ms)
  gave_up "$name" alpha "$MASTER_PID" "$t0"
  gave_up "$name" beta "$SLAVE_PID" "$t0"
  end_relay
  # The first to give up closes its end; over TCP the relay then closes
  # the other, which may see that before its own limit.
  check_log "$A/spool/$name-alpha.log" "Line dead: nothing received|Connection closed by remote|Line hung up" \
    "$name: alpha says why the call ended"
  check_log "$B/spool/$name-beta.log" "Line dead: nothing received|Connection closed by remote|Line hung up" \
    "$name: beta says why the call ended"
  if grep -q "Line dead: nothing received" "$A/spool/$name-alpha.log" "$B/spool/$name-beta.log"; then pass; else
    fail "$name: neither side noticed the dead line"
  fi
  local block
  block=$(hostatus_block "$A/hostatus" beta)
  check_count "$(field "$block" 40 2)" 18 "$name: alpha's host status of beta (conversation failed)"
  after_fault "$name"
  check_no_flood "$A/spool/$name-alpha.log" "$name: alpha's log"
  check_no_flood "$B/spool/$name-beta.log" "$name: beta's log"
  # Beta gave up on the line: it keeps what it had for the next call.
  kept_part "$name" kept
  deliver "$name-next" "$LINK_KIND"
  check_same "$A/public/big.bin" "$B/public/in/big.bin" "$name: the next call delivered the file whole"
  went_on "$name-next" "freeze/$LINK_KIND"
}
held_or_ended() { [ -f "$E2E/$1.state.held" ] || ! running "$MASTER_PID"; }

# --- disk full -----------------------------------------------------------------

# mount_small_disk SIZE DIR: a tmpfs of SIZE on DIR, unmounted at the end;
# the test is skipped where no tmpfs can be mounted.
mount_small_disk() {
  if ! mount -t tmpfs -o size="$1" vorntest "$2" 2>"$E2E/mount.err"; then
    echo "SKIP: cannot mount a tmpfs here ($(cat "$E2E/mount.err"))"
    E2E_FAILED=0
    exit 77
  fi
  MOUNTED=$2
  trap 'umount "$MOUNTED" 2>/dev/null; e2e_cleanup' EXIT
}

diskfull() {
  local mnt=$B/public/in
  mount_small_disk 1m "$mnt"
  echo "the version beta had before" >"$mnt/big.bin"
  cp "$mnt/big.bin" "$E2E/old.bin"
  random_file "$A/public/big.bin" 3000000
  queue alpha -u tester beta send "$A/public/big.bin" '~/in/big.bin'
  QUEUED=$(files_in "$A/spool/beta")
  call full tcp || return 1
  wait_exit "$MASTER_PID" 90 || fail "full: alpha did not end"
  wait_exit "$SLAVE_PID" 30 || fail "full: beta did not end"
  # Between nodes that agreed on sizes the file is refused before its data
  # ("SN6": no room now) and stays queued; otherwise the copy fails when
  # the disk is full.
  check_log "$B/spool/full-beta.log" "does not fit in the [0-9]+ bytes free|No space left on device" \
    "full: beta says the file does not fit"
  check_log "$B/spool/full-beta.log" ">>> SN6|rdata: Error writing data to file|>>> CN" "full: beta failed the copy"
  check_count "$(temps "$mnt")" 0 "full: temporary files left in the full directory"
  after_fault full
  check_log "$A/spool/full-alpha.log" \
    "has no room for .* now; it stays queued|process: (Connection lost to|Aborting connection to) beta|seof: Host was unable" \
    "full: alpha saw the copy fail"
  # Space is freed: the next call delivers.
  mount -o remount,size=16m "$mnt"
  deliver full-next tcp
  check_same "$A/public/big.bin" "$mnt/big.bin" "full-next: the file arrived whole"
  umount "$mnt" && MOUNTED=
}

# --- a full disk in a call of many files ----------------------------------------

# fullcall_trial NAME HOW: twelve files for beta's in/, a small tmpfs; the
# sixth does not fit. HOW: "offer" (3 MB on 2 MiB: refused when offered),
# "data" (1.5 MB on 2 MiB, fits when offered; while its data comes another
# file takes every byte left, through a relay that holds alpha's bytes
# meanwhile: the write fails) or "reserve" (2.5 MB on 4 MiB with
# freespace=1, the other file leaves less than 1 MiB: the reserve is
# crossed). Only
# that file is given up: the eleven others arrive in the same call, it
# stays queued at alpha, both logs say why, nothing partial is left; once
# there is room the next call delivers it.
fullcall_trial() {
  local name=$1 how=$2 mnt=$B/public/in i grade size relay port queued_big tmpfs=2m free=0 big=1500000
  case $how in
  offer) big=3000000 ;;
  reserve) tmpfs=4m free=1 big=2500000 ;;
  esac
  mount -o remount,size=$tmpfs "$mnt"
  sed -i '/^freespace=/d' "$B/vorn.rc"
  echo "freespace=$free" >>"$B/vorn.rc"
  rm -rf "${mnt:?}"/* "$A/spool/beta" "$B/spool/.received"
  for i in $(seq 12); do
    if ((i < 6)); then grade=A; elif ((i == 6)); then grade=B; else grade=C; fi
    size=$((i * 2000 + RANDOM % 1000))
    ((i == 6)) && size=$big
    random_file "$A/public/f$i" "$size"
    queue alpha -u tester -g "$grade" beta send "$A/public/f$i" "~/in/f$i"
  done
  QUEUED=$(files_in "$A/spool/beta")
  LINK=tcp
  modems tcp 127.0.0.1:0 tcp
  start_slave "$name-beta" beta || return 1
  port=$SLAVE_PORT relay=
  if [ "$how" != offer ]; then
    # Held after the first five files and some 500 KB of the sixth.
    start_relay "$name" "$E2E/$name.state" 600000 tcp-listen:0 "tcp:$SLAVE_PORT"
    relay=$RELAY_PID
    port=$RELAY_PORT
  fi
  set_systems alpha "127.0.0.1:$port" "$PROTO"
  rm -f "$A/spool/$name-alpha.log"
  start_bg "$name-alpha" alpha "$VORNLINK" -r 1 -x "${E2E_DEBUG:-4}" -l "$name-alpha.log" -s beta
  MASTER_PID=$BG_PID
  if [ -n "$relay" ]; then
    wait_until 60 held_or_ended "$name"
    [ -f "$E2E/$name.state.held" ] || fail "$name: the relay never held"
    wait_until 20 test -n "$(find "$mnt" -name 'vorn*.tmp')" || fail "$name: beta has no temporary file"
    # Every byte left goes to another file, or all but 1000000 bytes: less
    # than the reserve, more than the data up to its next look at the space.
    if [ "$how" = data ]; then
      head -c 8000000 /dev/zero >"$mnt/filler" 2>/dev/null
    else
      head -c $(($(stat -f -c '%a * %S' "$mnt") - 1000000)) /dev/zero >"$mnt/filler"
    fi
    signal USR1 "$relay"
  fi
  wait_exit "$MASTER_PID" 90 || fail "$name: alpha did not end"
  check_code "$EXIT_CODE" 0 "$name: alpha's exit code"
  wait_exit "$SLAVE_PID" 30 || fail "$name: beta did not end"
  [ -n "$relay" ] && { signal TERM "$relay"; wait_exit "$relay" 10; }
  local arrived=0
  for i in $(seq 12); do
    ((i == 6)) && continue
    cmp -s "$A/public/f$i" "$mnt/f$i" && arrived=$((arrived + 1))
  done
  echo "$name: $arrived of 11 small files delivered in the call with the full disk"
  check_count "$arrived" 11 "$name: the files that fit arrived in the same call"
  check_missing "$mnt/f6" "$name: f6 under its final name"
  check_count "$(temps "$mnt" "$B/spool")" 0 "$name: temporary files left at beta"
  check_count "$(files_in "$B/spool/.received")" "" "$name: beta's records of parts"
  queued_big=$(echo "$QUEUED" | grep -c /C/)
  check_count "$(files_in "$A/spool/beta" | grep -c /C/)" 1 "$name: alpha's queue keeps one of $queued_big jobs"
  check_count "$(files_in "$A/spool/beta" | grep -c /D/)" 1 "$name: alpha keeps f6's spooled data"
  if [ "$how" = offer ]; then
    check_log "$B/spool/$name-beta.log" "rrfile: File \".*/in/f6\" from alpha of 3000000 bytes does not fit" \
      "$name: beta says f6 does not fit"
    check_log "$B/spool/$name-beta.log" ">>> SN6" "$name: beta answered SN6"
    check_log "$A/spool/$name-alpha.log" "ssfile: beta has no room for ~/in/f6 now; it stays queued" \
      "$name: alpha keeps f6 queued"
  else
    if [ "$how" = data ]; then
      check_log "$B/spool/$name-beta.log" "rdata: .*/f6 from alpha given up after [0-9]+ bytes \(No space left on device\)" \
        "$name: beta says the disk is full"
    else
      check_log "$B/spool/$name-beta.log" "rdata: Only [0-9]+ bytes are free for .* from alpha \(freespace keeps 1048576\), given up" \
        "$name: beta says the reserve is reached"
      check_log "$B/spool/$name-beta.log" "rdata: .*/f6 from alpha given up after [0-9]+ bytes \(freespace reached\)" \
        "$name: beta gives f6 up"
    fi
    check_log "$B/spool/$name-beta.log" "reof: .*/f6 from alpha not stored: no space for it here now" \
      "$name: beta did not store f6"
    check_log "$B/spool/$name-beta.log" ">>> CN\$" "$name: beta answered CN"
    check_log "$A/spool/$name-alpha.log" "seof: ~/in/f6 stays queued for a later call" "$name: alpha keeps f6 queued"
    check_nolog "$B/spool/$name-beta.log" "process: Aborting connection" "$name: beta went on with the call"
  fi
  check_nolog "$A/spool/$name-alpha.log" "process: (Aborting|Connection lost)" "$name: alpha went on with the call"
  # Room again: the next call delivers f6.
  rm -f "$mnt/filler" "$mnt"/f[0-57-9] "$mnt"/f1[0-2]
  mount -o remount,size=8m "$mnt"
  deliver "$name-next" tcp
  check_same "$A/public/f6" "$mnt/f6" "$name-next: f6 arrived whole"
}

fullcall() {
  local mnt=$B/public/in
  mount_small_disk 2m "$mnt"
  local how
  for how in offer data reserve; do fullcall_trial "full-$PROTO-$how" "$how"; done
  umount "$mnt" && MOUNTED=
}

# --- many daemons --------------------------------------------------------------

many() {
  NODE_OPTIONS=multitask
  local hub=$E2E/hub i n
  mkdir -p "$hub/spool" "$hub/public/in"
  printf 'nodename=hub\ndomain=hub.example.org\nmailserv=hub\npostmaster=postmaster\ninmodem=in\noptions=syslog multitask\n' \
    >"$hub/vorn.rc"
  printf 'mailbox=uucp\nname=UUCP transfer daemon\nhome=public\nfirstGrade=C\n' >"$hub/uucp.rc"
  : >"$hub/passwd"
  : >"$hub/permissn"
  : >"$hub/systems"
  MAXERR=4
  { echo "suite=tcp"; echo "device=127.0.0.1:0"; modem_common; } >"$hub/in.MDM"
  for i in 1 2 3 4; do
    n=n$i
    mkdir -p "$E2E/$n/spool" "$E2E/$n/public/in" "$E2E/$n/public/out"
    sed "s/hub/$n/g" "$hub/vorn.rc" >"$E2E/$n/vorn.rc"
    cp "$hub/uucp.rc" "$E2E/$n/uucp.rc"
    echo "U$n:pw-$n:601:600:$n node:public:uucp" >>"$hub/passwd"
    echo "MACHINE=$n LOGNAME=U$n VALIDATE=$n READ=/ WRITE=/ REQUEST=yes SENDFILES=yes" >>"$hub/permissn"
    echo "$n Any out 38400 127.0.0.1:1 g ogin: Uhub ssword: x" >>"$hub/systems"
    echo "Uhub:pw-hub:601:600:hub:public:uucp" >"$E2E/$n/passwd"
    echo "hub Any out 38400 127.0.0.1:1 g ogin: U$n ssword: pw-$n" >"$E2E/$n/systems"
    echo "MACHINE=hub LOGNAME=Uhub READ=/ WRITE=/ REQUEST=yes SENDFILES=yes" >"$E2E/$n/permissn"
    { echo "suite=tcp"; echo "device=tcp"; modem_common; } >"$E2E/$n/out.MDM"
    cp "$E2E/$n/out.MDM" "$E2E/$n/in.MDM"
  done
  # ~200 files: 25 from the hub to each node, 25 from each node to the
  # hub; mostly small, a few of some hundred KiB.
  local k size
  for i in 1 2 3 4; do
    n=n$i
    mkdir -p "$hub/public/out/$n" "$E2E/$n/public/out" "$hub/public/in/$n"
    for k in $(seq 25); do
      if ((k % 12 == 0)); then size=$((200000 + RANDOM * 10)); else size=$((RANDOM % 20000 + 1)); fi
      random_file "$hub/public/out/$n/f$k" "$size"
      random_file "$E2E/$n/public/out/g$k" $(((size + 77) % 300000))
      node_run hub "$VORNQ" -u tester "$n" send "$hub/public/out/$n/f$k" "~/in/f$k" >>"$E2E/queue.out" 2>&1 ||
        fail "vornq hub $n f$k"
      node_run "$n" "$VORNQ" -u tester hub send "$E2E/$n/public/out/g$k" "~/in/$n/g$k" >>"$E2E/queue.out" 2>&1 ||
        fail "vornq $n g$k"
    done
  done
  local -a slaves=() masters=() ports=()
  for i in 1 2 3 4; do
    start_slave "hub$i" hub || finish
    slaves+=("$SLAVE_PID")
    ports+=("$SLAVE_PORT")
  done
  for i in 1 2 3 4; do
    n=n$i
    echo "hub Any out 38400 127.0.0.1:${ports[$((i - 1))]} g ogin: U$n ssword: pw-$n" >"$E2E/$n/systems"
    rm -f "$E2E/$n/spool/$n.log"
    start_bg "$n" "$n" "$VORNLINK" -r 1 -x "${E2E_DEBUG:-4}" -l "$n.log" -s hub
    masters+=("$BG_PID")
  done
  for i in 1 2 3 4; do
    wait_exit "${masters[$((i - 1))]}" 120 || fail "n$i: the calling daemon did not end"
    check_code "$EXIT_CODE" 0 "n$i: exit code"
  done
  for i in 1 2 3 4; do
    wait_exit "${slaves[$((i - 1))]}" 30 || fail "hub$i: the answering daemon did not end"
  done
  local arrived=0 intact=0 block sent received
  for i in 1 2 3 4; do
    n=n$i
    for k in $(seq 25); do
      arrived=$((arrived + 2))
      cmp -s "$hub/public/out/$n/f$k" "$E2E/$n/public/in/f$k" && intact=$((intact + 1))
      cmp -s "$E2E/$n/public/out/g$k" "$hub/public/in/$n/g$k" && intact=$((intact + 1))
    done
    check_count "$(find "$E2E/$n/public/in" -type f | wc -l)" 25 "$n: files received (each once)"
    check_count "$(find "$hub/public/in/$n" -type f | wc -l)" 25 "hub: files received from $n (each once)"
    check_count "$(files_in "$E2E/$n/spool/hub")" "" "$n: queue"
    check_count "$(files_in "$hub/spool/$n")" "" "hub: queue for $n"
    block=$(hostatus_block "$hub/hostatus" "$n")
    sent=$(field "$block" 16 4)
    received=$(field "$block" 20 4)
    check_count "$sent/$received" "25/25" "hub's host status of $n: files sent/received"
    block=$(hostatus_block "$E2E/$n/hostatus" hub)
    check_count "$(field "$block" 16 4)/$(field "$block" 20 4)" "25/25" "$n's host status of hub: files sent/received"
    check_nolog "$E2E/$n/spool/$n.log" "[Ll]ock.*(fail|error|cannot|Cannot)|(fail|error|cannot|Cannot).*[Ll]ock" "$n: lock errors"
  done
  check_count "$intact/$arrived" "$arrived/$arrived" "files intact"
  echo "many: $intact of $arrived files intact"
  for i in 1 2 3 4; do
    check_nolog "$hub/spool/hub$i.log" "[Ll]ock.*(fail|error|cannot|Cannot)|(fail|error|cannot|Cannot).*[Ll]ock" "hub$i: lock errors"
    # Every daemon lives to the end: none of their temporary files is stale.
    check_nolog "$hub/spool/hub$i.log" "Removed stale temporary file" "hub$i: a live daemon's temporary file removed"
  done
  # Every line of the shared transfer log is whole.
  check_count "$(grep -cvE '^[^ !]+![^ ]+ [SR] .* \([0-9/]+-[0-9:]+\) \(.,[0-9]+,[0-9]+\) \[.*\] (->|<-) [0-9]+ / [0-9.]+ secs$' "$hub/spool/syslog")" 0 "hub's transfer log: broken lines"
  check_count "$(grep -cE ' (->|<-) ' "$hub/spool/syslog")" 200 "hub's transfer log: one record a file"
  check_count "$(temps "$hub/public" "$hub/spool")" 0 "hub: temporary files left"
}

# --- main ----------------------------------------------------------------------

LEFT=0
case $MODE in
kill)
  setup_pair g 4
  for t in $(seq "$TRIALS"); do
    for victim in beta alpha; do
      for sig in KILL TERM; do kill_trial "kill-$victim-$sig-$t" "$victim" "$sig"; done
    done
    kill_trial "kill-relay-KILL-$t" relay KILL
  done
  for change in damaged long; do part_trial "part-$change" "$change"; done
  echo "kill $LINK_KIND: temporary files left before the next call: $LEFT"
  ;;
freeze)
  # A high error limit: only the dead-line watch ends the call.
  setup_pair g 1000
  for t in $(seq "$TRIALS"); do freeze_trial "freeze-$t"; done
  ;;
diskfull | fullcall)
  if [ -z "${VORN_FAULT_NS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
    unshare -m --propagation private true 2>/dev/null; then
    # A private mount namespace: the tmpfs is seen by this test alone and
    # goes with it.
    trap - EXIT
    rm -rf "$E2E"
    VORN_FAULT_NS=1 exec unshare -m --propagation private bash "$0" "$@"
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: mounting a tmpfs needs root"
    exit 77
  fi
  if [ "$MODE" = diskfull ]; then
    setup_pair g 4
    diskfull
  else
    setup_pair "$LINK_KIND" 4
    fullcall
  fi
  ;;
many) many ;;
*)
  echo "unknown mode $MODE"
  exit 2
  ;;
esac
finish
