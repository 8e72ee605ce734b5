#!/usr/bin/env bash
# vornctl sees an answering daemon that waits on TCP (127.0.0.1): -l lists
# it, its address or port alone names it, a request to lend its port is
# refused; a daemon that stopped in order, or was killed, is no longer
# listed. Needs VORNLINK, VORNCTL and VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
B=$E2E/beta

make_node alpha beta
make_node beta alpha
link tcp

# ctl ARGS...: vornctl as beta; OUT and CODE.
ctl() {
  OUT=$(node_run beta "$VORNCTL" "$@" 2>&1)
  CODE=$?
}
has() { if grep -Eq -- "$1" <<<"$OUT"; then pass; else fail "$2: no line matching '$1' in"$'\n'"$OUT"; fi; }

ctl -l
check_code "$CODE" 2 "no daemon: -l"
has "^No vornlink is waiting for calls\.$" "no daemon: -l"

start_slave answer beta || finish
slave=$SLAVE_PID
LISTED="^vornlink \(pid $slave\) is waiting on TCP 127\.0\.0\.1:$SLAVE_PORT, cannot be lent\.$"
# what|arguments|code|line expected
cases=(
  "list|-l|0|$LISTED"
  "query by address|127.0.0.1:$SLAVE_PORT|0|$LISTED"
  "query by port|$SLAVE_PORT|0|$LISTED"
  "suspend|-s 127.0.0.1:$SLAVE_PORT|4|^It has no port to suspend\.$"
  "exit|-e $SLAVE_PORT|4|^It takes no requests: stop it with SIGTERM \(kill $slave\)\.$"
  "another port|$((SLAVE_PORT == 65535 ? 1 : SLAVE_PORT + 1))|2|^No port '.*' currently used by any vornlink\.$"
)
for row in "${cases[@]}"; do
  IFS='|' read -r what arguments code line <<<"$row"
  read -r -a words <<<"$arguments"
  ctl "${words[@]}"
  check_code "$CODE" "$code" "$what"
  has "$line" "$what"
done
running "$slave" && pass || fail "the daemon ended after vornctl's requests"

# Stopped in order: its record goes with it.
signal TERM "$slave"
wait_exit "$slave" 30
ctl -l
check_code "$CODE" 2 "after SIGTERM: -l"
[ -z "$(find "$B/spool/pipes" -name '%tcp*' 2>/dev/null)" ] && pass || fail "after SIGTERM: a record is left"

# Killed: the record stays behind unlocked, and is not taken for a daemon.
start_slave killed beta || finish
slave=$SLAVE_PID
ctl -l
has "^vornlink \(pid $slave\) is waiting on TCP 127\.0\.0\.1:$SLAVE_PORT" "the second daemon"
signal KILL "$slave"
wait "$slave" 2>/dev/null
ctl -l
check_code "$CODE" 2 "after SIGKILL: -l"
has "^No vornlink is waiting for calls\.$" "after SIGKILL: -l"
[ -z "$(find "$B/spool/pipes" -name '%tcp*' 2>/dev/null)" ] && pass || fail "after SIGKILL: the stale record is not removed"

finish
