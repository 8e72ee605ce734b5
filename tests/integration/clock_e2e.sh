#!/usr/bin/env bash
# End to end: master runs of the built vornlink dial the time-service
# simulator (tests/tools/timesvc) over a pty through a direct modem file and
# set a fake clock.
#
# The daemon never reaches the real clock: clock_settime comes from a
# preloaded library that writes the value to a file, and when this shell
# could set the clock the daemon runs without that capability, so that a
# preload that did not take fails with "Operation not permitted" instead.
set -u
: "${VORNLINK:?VORNLINK must name the program}"
: "${VORN_BIN:?VORN_BIN must name the directory of the built programs}"
TIMESVC=$VORN_BIN/timesvc
FAKE_CLOCK_LIB=$VORN_BIN/libvornfakeclock.so
[ -x "$TIMESVC" ] || { echo "FAIL: no $TIMESVC"; exit 1; }
[ -f "$FAKE_CLOCK_LIB" ] || { echo "FAIL: no $FAKE_CLOCK_LIB"; exit 1; }

work=$(mktemp -d)
svc_pid=
stop_service() {
  if [ -n "$svc_pid" ]; then
    kill "$svc_pid" 2>/dev/null
    wait "$svc_pid" 2>/dev/null
    svc_pid=
  fi
}
trap 'stop_service; rm -rf "$work"' EXIT
passed=0
failed=0
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
pass() { passed=$((passed + 1)); }

# ---- keep the daemon off the real clock ----
CAP_SYS_TIME=25
can_set_clock() {   # reads CapEff of the process given (default: this shell)
  local hex
  hex=$(awk '/^CapEff:/ {print $2}' "/proc/${1:-self}/status")
  (( (16#$hex >> CAP_SYS_TIME) & 1 ))
}
guard=()
if can_set_clock $$; then
  guard=(setpriv --bounding-set=-sys_time --inh-caps=-sys_time --)
  if ! "${guard[@]}" bash -c "CAP_SYS_TIME=$CAP_SYS_TIME; $(declare -f can_set_clock); ! can_set_clock"; then
    echo "FAIL: cannot drop the right to set the clock; not running the daemon"
    exit 1
  fi
fi

# ---- configuration: one SYSTEMS entry "nist" on a direct modem ----
START=1764000000   # 2025-11-24 16:00:00 UTC, the simulator's line 0

reset_config() {   # reset_config WINDOW
  rm -rf "$work/conf" "$work/clock"
  mkdir -p "$work/conf"
  cat >"$work/conf/vorn.rc" <<RC
nodename=alpha
domain=alpha.example
mailserv=alpha
postmaster=root
spooldir=$work/conf/spool
RC
  cat >"$work/conf/tester.rc" <<RC
mailbox=tester
name=Test User
home=$work
RC
  echo "nist $1 direct 9600 5551212 *" >"$work/conf/systems"
  echo "MACHINE=nist REQUEST=no SENDFILES=call" >"$work/conf/permissn"
}

# start_service ARGS...: starts the simulator and writes the modem file for
# the pty it serves on.
start_service() {
  rm -f "$work/svc.dev" "$work/svc.log"
  "$TIMESVC" --start "$START" --open-delay 1500 --wait 60 --log "$work/svc.log" "$@" >"$work/svc.dev" &
  svc_pid=$!
  local i
  for ((i = 0; i < 500; i++)); do
    [ -s "$work/svc.dev" ] && break
    sleep 0.01
  done
  local dev
  dev=$(head -n 1 "$work/svc.dev")
  case "$dev" in
    /dev/*) ;;
    *) fail "the simulator named no device"; stop_service; return 1 ;;
  esac
  cat >"$work/conf/direct.MDM" <<MDM
device=$dev
dialprefix=ATDT
options=direct
scripttimeout=10
MDM
}

# run_master EXPECTED_CODE ARGS...: one master run with the fake clock.
run_master() {
  local expected=$1
  shift
  (cd "$work" && env -i PATH="$PATH" VORNSYSRC="$work/conf/vorn.rc" VORNUSRRC=tester.rc \
    LD_PRELOAD="$FAKE_CLOCK_LIB" VORN_FAKE_CLOCK="$work/clock" ASAN_OPTIONS=verify_asan_link_order=0 \
    timeout 120 "${guard[@]}" "$VORNLINK" -r 1 "$@" >"$work/out" 2>"$work/err" </dev/null)
  local code=$?
  if [ "$code" -ne "$expected" ]; then
    fail "vornlink -r 1 $* exited with $code, expected $expected; stderr: $(tail -n 30 "$work/err")"
    return 1
  fi
  return 0
}

logged() {   # logged TEXT: the daemon logged the text (log file or standard error)
  grep -rqF -- "$1" "$work/conf/spool" "$work/err" 2>/dev/null
}
expect_logged() {
  if logged "$1"; then pass; else fail "not logged: '$1'; stderr: $(tail -n 30 "$work/err")"; fi
}

# The status of a system in the host status file: the 2 bytes at offset 40
# of the 42-byte block that follows its name.
host_status() {
  local file=$work/conf/hostatus offset
  [ -f "$file" ] || { echo none; return; }
  offset=$(LC_ALL=C grep -obUaF -- "$1" "$file" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || { echo none; return; }
  od -An -tu2 -j $((offset + ${#1} + 40)) -N2 "$file" | tr -d ' '
}

# ---- the clock is set from the service ----
reset_config Any
if start_service; then
  if run_master 0 -s nist -x 3; then
    # The header runs into line 0 (the first, uncounted bad line, then line
    # 0 cut short by the resynchronisation), lines 1 and 2 end in '*', line
    # 3 in '#'.
    if [ "$(cat "$work/clock" 2>/dev/null)" = "$((START + 3))" ]; then pass; else
      fail "fake clock holds '$(cat "$work/clock" 2>/dev/null)', expected $((START + 3))"
    fi
    expect_logged "nbstime: New system time is"
    expect_logged "Note: Modem was able to synchronize with NIST."
    expect_logged 'nbstime: "61003 25-11-24 16:00:03 00 0 +.1 045.0 UTC(NIST) #"'
    # calledThisRun is written as lastCallSucceeded (15).
    status=$(host_status nist)
    if [ "$status" = 15 ]; then pass; else fail "host status of nist is $status, expected 15"; fi
  fi
  stop_service
fi

# ---- no header: the clock is left alone ----
reset_config Any
if start_service --no-header; then
  # The call was made and did not set the clock: it failed.
  if run_master 6 -s nist; then
    [ -e "$work/clock" ] && fail "the clock was set without a header" || pass
    expect_logged "nbstime: Did not find NIST literal in data from remote"
  fi
  stop_service
fi

# ---- outside its window the entry is called once, when never called ----
hour=$(((10#$(date +%H) + 12) % 24))
window=$(printf 'Any%02d00-%02d01' "$hour" "$hour")
reset_config "$window"
if start_service; then
  if run_master 0 -s nist; then
    [ "$(cat "$work/clock" 2>/dev/null)" = "$((START + 3))" ] && pass ||
      fail "first call outside the window did not set the clock"
  fi
  stop_service
  rm -f "$work/clock"
  # Called before: the window holds.
  if start_service; then
    if run_master 5 -s nist; then
      [ -e "$work/clock" ] && fail "a second call outside the window set the clock" || pass
    fi
    stop_service
  fi
fi

echo "clock_e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
