#!/usr/bin/env bash
# Before login a hostile host costs little and honest callers nothing.
# beta answers over TCP (a) under systemd-socket-activate running the socket
# unit's command line and (b) with the daemon's own listener, restarted
# after each call as a service manager would; alpha calls from 127.0.0.1
# with a real calling vornlink while other loopback addresses flood beta
# with connections that send a byte every 5 seconds and never log in. Every
# honest call gets through and its file arrives. (c) A source guessing
# passwords over repeated connections is refused (its next connection is
# closed before any prompt, the refusal logged once) while other sources
# log in. (d) The fail2ban filter finds the address of every failed-login
# and refusal line of beta's log, and of no successful login.
#
# LOGIN_FLOOD_FIGURES=1 prints the calls that got through and their wall
# time; run with VORNLINK and VORN_BIN of another build to compare.
# Needs VORNLINK, VORN_BIN, VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
if ! command -v systemd-socket-activate >/dev/null; then
  echo "SKIPPED: systemd-socket-activate is not installed (package systemd)"
  exit 0
fi
FLOOD=$VORN_SOURCE/tests/integration/login_flood.py
B=$E2E/beta
HONEST=${LOGIN_FLOOD_HONEST:-3}

make_node alpha beta
make_node beta alpha
link tcp
# Small limits, so that the test is short.
echo "logindeadline=5" >>"$B/in.MDM"
printf 'loginfailures=4\nloginfailurewindow=60\nloginrefusal=10\nmaxunauthenticated=4\n' >>"$B/vorn.rc"
echo "retrytime=0" >>"$E2E/alpha/vorn.rc"
mkdir -p "$E2E/alpha/public/src"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
figure() { [ -n "${LOGIN_FLOOD_FIGURES:-}" ] && echo "FIGURE: $*"; return 0; }

# honest_call NAME PORT [ATTEMPTS]: alpha sends a file to beta on the port,
# calling again when a call fails (a busy listener), at most ATTEMPTS
# times; CALL_OK is 1 when a call succeeded and the file arrived.
honest_call() {
  local name=$1 port=$2 attempts=${3:-1} i start
  head -c 20000 /dev/urandom >"$E2E/alpha/public/src/$name.bin"
  queue alpha -u tester beta send "$E2E/alpha/public/src/$name.bin" '~/in/'
  echo "beta Any out 38400 127.0.0.1:$port t ogin: Ualpha ssword: $PW_ALPHA_AT_BETA" >"$E2E/alpha/systems"
  CALL_OK=0
  start=$(now)
  for ((i = 1; i <= attempts; i++)); do
    start_bg "call-$name-$i" alpha "$VORNLINK" -r 1 -x 4 -l "call-$name.log" -s beta
    wait_exit "$BG_PID" 60
    if [ "$EXIT_CODE" = 0 ] && cmp -s "$E2E/alpha/public/src/$name.bin" "$B/public/in/$name.bin"; then
      CALL_OK=1
      break
    fi
    sleep 0.2
  done
  CALL_ATTEMPTS=$i
  CALL_SECONDS=$(echo "$(now) - $start" | bc)
}

# flood NAME PORT SOURCE COUNT: slow connections until stop_flood NAME.
flood() {
  rm -f "$E2E/$1.stop"
  start_bg "$1" beta python3 "$FLOOD" slow 127.0.0.1 "$2" "$3" "$4" "$E2E/$1.stop"
  FLOOD_PID=$BG_PID
}
stop_flood() {
  touch "$E2E/$1.stop"
  wait_exit "$2" 20 || fail "$1: the slow callers did not stop"
}

# honest_calls LABEL PORT ATTEMPTS: HONEST calls one after the other.
honest_calls() {
  local label=$1 port=$2 attempts=$3 n through=0 started
  started=$(now)
  for ((n = 1; n <= HONEST; n++)); do
    honest_call "$label-$n" "$port" "$attempts"
    if [ "$CALL_OK" = 1 ]; then
      through=$((through + 1))
      pass
    else
      fail "$label: honest call $n did not get through in $CALL_ATTEMPTS attempts"
    fi
    figure "$label call $n: ok=$CALL_OK attempts=$CALL_ATTEMPTS seconds=$CALL_SECONDS"
  done
  figure "$label: $through of $HONEST honest calls got through in $(echo "$(now) - $started" | bc) s"
}

# --- (a) the socket unit's command line (logging as in production: each
# line with its date, for fail2ban below) ----------------------------------------
port=$(free_port)
exec_start=$(sed -n 's/^ExecStart=//p' "$VORN_SOURCE/systemd/vornlink@.service")
read -r -a command <<<"$exec_start"
command[0]=$VORNLINK
start_bg activate beta systemd-socket-activate --inetd --accept -l "127.0.0.1:$port" \
  -E VORNSYSRC="$B/vorn.rc" -E VORNUSRRC=uucp.rc -E VORNDEBUG=1 "${command[@]}"
activator=$BG_PID
wait_until 10 log_has "$E2E/activate.out" "Listening on" || fail "systemd-socket-activate does not listen"

for spec in 16:127.0.0.2 50:127.0.0.3; do
  count=${spec%%:*}
  source=${spec#*:}
  flood "slow-$count" "$port" "$source" "$count"
  flood_pid=$FLOOD_PID
  sleep 1
  # Daemons the flood holds in the login dialogue now.
  figure "unit, $count slow: answering daemons running $(pgrep -c -P "$activator")"
  honest_calls "unit-$count" "$port" 1
  # The crowding line, while the flood still runs: on a loaded machine its
  # daemons may still be starting when the honest calls are through.
  if [ "$source" = 127.0.0.2 ]; then
    if wait_until 20 log_has "$B/spool/vornlink.log" "more than 4 calls from 127.0.0.2 in the login dialogue"; then
      pass
    else
      fail "the flood's calls beyond 4 are closed: no crowding line in beta/spool/vornlink.log"
    fi
  fi
  stop_flood "slow-$count" "$flood_pid"
  # A call closed before its login leaves the host status alone: the
  # flood's daemons never queue for its lock.
  if grep -q 'System \*status already locked' "$B/spool/vornlink.log"; then
    fail "unit, $count slow: calls that never logged in waited for the host status lock"
  else
    pass
  fi
  figure "unit, $count slow: $(cat "$E2E/slow-$count.out")"
done

# --- (c) a guessing source, in the background of (b) ---------------------------
start_bg guess beta python3 "$FLOOD" guess 127.0.0.1 "$port" 127.0.0.5 Ualpha 4
guess_pid=$BG_PID

# --- (b) the daemon's own listener, one call per run -----------------------------
port2=$(free_port)
{
  echo "suite=tcp"
  echo "device=127.0.0.1:$port2"
  modem_common
  echo "logindeadline=5"
} >"$B/own.MDM"
cat >"$E2E/own-loop.sh" <<LOOP
while [ ! -e "$E2E/own.stop" ]; do
  "$VORNLINK" -r 0 -m own -x 4 -l own.log &
  echo \$! >"$E2E/own.pid"
  wait \$!
done
LOOP
start_bg own-loop beta bash "$E2E/own-loop.sh"
loop_pid=$BG_PID
wait_until 10 log_has "$E2E/own-loop.out" "Listening for TCP" || fail "the own listener does not listen"
flood slow-own "$port2" 127.0.0.4 16
own_flood=$FLOOD_PID
sleep 1
honest_calls own-16 "$port2" 60
stop_flood slow-own "$own_flood"
figure "own listener, 16 slow: $(cat "$E2E/slow-own.out")"
touch "$E2E/own.stop"
kill -TERM "$(cat "$E2E/own.pid")" 2>/dev/null
wait_exit "$loop_pid" 20 || fail "the own listener's loop did not end"

# --- (c) the guesser's outcome -----------------------------------------------------
wait_exit "$guess_pid" 60 || fail "the guessing caller did not end"
check_log "$E2E/guess.out" "^prompted [1-9]" "the guesser got prompts at first"
check_count "$(tail -n 1 "$E2E/guess.out")" closed-before-prompt "the guesser's last call closed before any prompt"
check_count "$(grep -c 'login: calls from 127.0.0.5 refused for 10 minutes after [0-9]* failed logins' \
  "$B/spool/vornlink.log")" 1 "the refusal logged once"
# The refused source's order of events: failures, the refusal, no more prompts.
refused_at=$(grep -n 'calls from 127.0.0.5 refused' "$B/spool/vornlink.log" | head -n 1 | cut -d: -f1)
last_failure=$(grep -n 'from 127.0.0.5:[0-9]* failed' "$B/spool/vornlink.log" | tail -n 1 | cut -d: -f1)
[ -n "$refused_at" ] && [ -n "$last_failure" ] && [ "$last_failure" -lt "$refused_at" ] ||
  fail "no failed login from 127.0.0.5 before its refusal"
# Meanwhile others log in at once: alpha from 127.0.0.1, a raw caller from 127.0.0.6.
honest_call after-guess "$port" 1
check_code "$CALL_OK" 1 "alpha's call while 127.0.0.5 is refused"
check_count "$(python3 "$FLOOD" login 127.0.0.1 "$port" 127.0.0.6 Ualpha "$PW_ALPHA_AT_BETA")" in \
  "a login from 127.0.0.6 while 127.0.0.5 is refused"

# --- (d) fail2ban's filter against the log -------------------------------------
# Failed logins of both kinds from two addresses.
node_run beta python3 "$FLOOD" guess 127.0.0.1 "$port" 127.0.0.1 nosuchuser 1 >/dev/null
node_run beta python3 "$FLOOD" guess 127.0.0.1 "$port" 127.0.0.2 Ualpha 1 >/dev/null || true
signal TERM "$activator"
wait_exit "$activator" 10
if ! command -v fail2ban-regex >/dev/null; then
  echo "SKIPPED: fail2ban-regex is not installed (package fail2ban): the filter is not checked"
else
  log=$B/spool/vornlink.log
  filter=$VORN_SOURCE/packaging/fail2ban/filter.d/vornlink.conf
  # The addresses the filter finds, one per matched line, and those each
  # failure line names.
  fail2ban-regex -o ip "$log" "$filter" >"$E2E/f2b.ip" 2>"$E2E/f2b.err" || fail "fail2ban-regex: $(cat "$E2E/f2b.err")"
  grep -E 'login: (login .*from [0-9.]+:[0-9]+ failed,|calls from [0-9.]+ refused)' "$log" |
    sed -E 's/.* from ([0-9.]+)[: ].*/\1/' >"$E2E/f2b.want"
  check_count "$(wc -l <"$E2E/f2b.ip")" "$(wc -l <"$E2E/f2b.want")" "fail2ban matches every failure line"
  check_count "$(sort "$E2E/f2b.ip" | tr '\n' ' ')" "$(sort "$E2E/f2b.want" | tr '\n' ' ')" \
    "fail2ban finds each failure line's host"
  for address in 127.0.0.1 127.0.0.2 127.0.0.5; do
    grep -qx "$address" "$E2E/f2b.ip" || fail "fail2ban finds no failure of $address"
  done
  grep -E 'login: login user .* at ' "$log" >"$E2E/success.log"
  [ -s "$E2E/success.log" ] || fail "no successful login in the log"
  fail2ban-regex -o ip "$E2E/success.log" "$filter" >"$E2E/f2b.success" 2>&1
  check_count "$(grep -c . "$E2E/f2b.success")" 0 "fail2ban matches no successful login"
fi
finish
