#!/usr/bin/env bash
# The fail2ban filter on real lines of both log forms: beta answers over
# TCP, one call per run, with the short form (vornlink.log's default) and
# then with "options=fulltimestamps"; each form gets wrong login names from
# one address, wrong passwords from another (each address refused after
# its two failures) and an honest login. fail2ban-regex finds the address of every failure and
# refusal line, and of no successful login, in each log.
# Needs VORNLINK, VORN_BIN, VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
if ! command -v fail2ban-regex >/dev/null; then
  echo "SKIPPED: fail2ban-regex is not installed (package fail2ban)"
  exit 0
fi
FLOOD=$VORN_SOURCE/tests/integration/login_flood.py
FILTER=$VORN_SOURCE/packaging/fail2ban/filter.d/vornlink.conf
B=$E2E/beta
E2E_DEBUG=1

make_node alpha beta
make_node beta alpha
link tcp
# At debug level 1 the daemon does not tell the port it listens on: a
# port free now is given.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  echo "suite=tcp"
  echo "device=127.0.0.1:$PORT"
  modem_common
  echo "logindeadline=5"
} >"$B/in.MDM"
printf 'loginfailures=2\nloginfailurewindow=60\nloginrefusal=10\n' >>"$B/vorn.rc"

# answer NAME MODE SOURCE USER LAST: one answering run (its log
# spool/NAME.log) that login_flood.py calls from SOURCE ("guess" with LAST
# connections, "login" with the password LAST); waits for its end.
answer() {
  local name=$1
  start_slave "$name" beta || return 1
  node_run beta python3 "$FLOOD" "$2" 127.0.0.1 "$PORT" "$3" "$4" "$5" >>"$E2E/$name.client" 2>&1
  wait_exit "$SLAVE_PID" 30 || fail "$name: the answering daemon did not end"
}

# calls FORM BAD_USER_SOURCE GUESSER_SOURCE: the calls of one log form,
# their logs gathered in spool/FORM.log.all.
calls() {
  local form=$1
  answer "$form-1" guess "$2" nosuchuser 1
  answer "$form-2" guess "$3" Ualpha 1
  answer "$form-3" login 127.0.0.6 Ualpha "$PW_ALPHA_AT_BETA"
  cat "$B/spool/$form"-[1-3].log >"$B/spool/$form.log.all"
}

# check FORM LINE-PATTERN: the filter against the form's log.
check() {
  local form=$1 pattern=$2 log=$B/spool/$1.log.all
  check_count "$(grep -Evc "$pattern" "$log")" 0 "$form: every line in the form"
  fail2ban-regex -o ip "$log" "$FILTER" >"$E2E/$form.ip" 2>"$E2E/$form.err" ||
    fail "$form: fail2ban-regex: $(cat "$E2E/$form.err")"
  grep -E 'login: (login .*from [0-9.]+:[0-9]+ failed,|calls from [0-9.]+ refused)' "$log" |
    sed -E 's/.* from ([0-9.]+)[: ].*/\1/' >"$E2E/$form.want"
  # Two failures in a call: the address is refused at once.
  check_count "$(grep -c 'calls from .* refused' "$log")" 2 "$form: a refusal line for each address"
  [ -s "$E2E/$form.want" ] || fail "$form: no failure line in the log"
  check_count "$(sort "$E2E/$form.ip" | tr '\n' ' ')" "$(sort "$E2E/$form.want" | tr '\n' ' ')" \
    "$form: fail2ban finds each failure line's host"
  grep -E 'login: login user .* at ' "$log" >"$E2E/$form.success"
  [ -s "$E2E/$form.success" ] || fail "$form: no successful login in the log"
  check_count "$(fail2ban-regex -o ip "$E2E/$form.success" "$FILTER" 2>&1 | grep -c .)" 0 \
    "$form: fail2ban matches no successful login"
}

calls short 127.0.0.1 127.0.0.2
check short '^[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2} '
echo "options=syslog fulltimestamps" >>"$B/vorn.rc"
calls full 127.0.0.3 127.0.0.4
check full '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} vornlink\[[0-9]+\]( [a-z]+)?: '
finish
