# tests/mail/harness.sh -- counters, checks and the watchdog of the mail
# fixtures' self-tests. Source it, then call mt_begin SECONDS before
# mta_setup or news_setup (they put their clean-up in front of the EXIT
# trap that mt_begin sets), and end with mt_finish.

MT_PASSED=0
MT_FAILED=0
MT_WATCHDOG=

mt_log() { echo "[$(date +%H:%M:%S)] $*"; }
mt_pass() {
  MT_PASSED=$((MT_PASSED + 1))
  mt_log "ok: $*"
}
mt_fail() {
  MT_FAILED=$((MT_FAILED + 1))
  mt_log "FAIL: $*"
}
# mt_check WHAT COMMAND...: passes when COMMAND succeeds.
mt_check() {
  local what=$1
  shift
  if "$@"; then mt_pass "$what"; else mt_fail "$what"; fi
}
# mt_same WHAT GOT WANT: two strings are equal.
mt_same() {
  if [ "$2" = "$3" ]; then
    mt_pass "$1"
  else
    mt_fail "$1: got '$2', expected '$3'"
  fi
}

# mt_begin SECONDS: a watchdog that sends TERM to the test after SECONDS
# (the EXIT trap then cleans up), and the EXIT trap that stops it.
mt_begin() {
  local limit=$1 main=$$
  trap mt_end EXIT
  trap 'mt_log "interrupted"; exit 143' TERM INT HUP
  (
    trap 'exit 0' TERM
    sleep "$limit" >/dev/null 2>&1 </dev/null &
    wait $!
    echo "[watchdog] time limit of $limit s reached" >&2
    kill -TERM "$main" 2>/dev/null
  ) &
  MT_WATCHDOG=$!
}

mt_end() {
  local rc=$?
  trap - EXIT TERM INT HUP
  if [ -n "$MT_WATCHDOG" ]; then
    local sleeper pid
    sleeper=$(pgrep -P "$MT_WATCHDOG" 2>/dev/null)
    kill -TERM "$MT_WATCHDOG" 2>/dev/null
    wait "$MT_WATCHDOG" 2>/dev/null
    for pid in $sleeper; do kill -TERM "$pid" 2>/dev/null; done
  fi
  exit "$rc"
}

# mt_finish: prints "N passed, N failed" and ends the test.
mt_finish() {
  echo "$MT_PASSED passed, $MT_FAILED failed"
  [ "$MT_FAILED" -eq 0 ] && [ "$MT_PASSED" -gt 0 ]
  exit
}
