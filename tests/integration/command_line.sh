#!/usr/bin/env bash
# Runs the built vornlink with temporary configurations: usage and option
# errors, configuration errors, the log in the spool directory, the banner
# rule and the exit codes.
set -u
: "${VORNLINK:?VORNLINK must name the program}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
pass() {
  passed=$((passed + 1))
}

# A clean environment with a complete configuration in $work/conf.
reset_config() {
  rm -rf "$work/conf" "$work/out" "$work/err"
  mkdir -p "$work/conf"
  cat >"$work/conf/vorn.rc" <<RC
nodename=alpha
domain=alpha.example
mailserv=alpha
postmaster=root
spooldir=$work/conf/spool
RC
  echo "beta Any tcp - 127.0.0.1:1 t" >"$work/conf/systems"
  echo "MACHINE=beta REQUEST=no SENDFILES=call" >"$work/conf/permissn"
  cat >"$work/conf/tester.rc" <<RC
mailbox=tester
name=Test User
home=$work
RC
}

# run EXPECTED_CODE ARGS...: runs vornlink with stdout and stderr in files.
run() {
  local expected=$1
  shift
  (cd "$work" && env -i PATH="$PATH" VORNSYSRC="$work/conf/vorn.rc" VORNUSRRC=tester.rc "$@" \
    >"$work/out" 2>"$work/err" </dev/null)
  local code=$?
  if [ "$code" -ne "$expected" ]; then
    fail "$* exited with $code, expected $expected; stdout: $(cat "$work/out"); stderr: $(cat "$work/err")"
    return 1
  fi
  return 0
}

# expect FILE TEXT: the file holds the text.
expect() {
  if grep -qF -- "$2" "$1"; then pass; else fail "$(basename "$1") lacks '$2': $(cat "$1")"; fi
}

usage_line='Usage:	vornlink	[-s [all | any | sys]] [-r 1|0] [-d hhmm]'

# The question mark asks for the usage text.
reset_config
if run 4 "$VORNLINK" -?; then expect "$work/out" "$usage_line"; fi

# An unknown option letter, a missing argument.
if run 4 "$VORNLINK" -q; then
  expect "$work/out" "illegal option -- q"
  expect "$work/out" "$usage_line"
fi
if run 4 "$VORNLINK" -x; then expect "$work/out" "option requires an argument -- x"; fi

# Operands after the options, with or without "--".
if run 4 "$VORNLINK" -r 1 extra; then expect "$work/out" "Extra parameter(s) at end."; fi
if run 4 "$VORNLINK" -r 1 -- extra; then expect "$work/out" "Extra parameter(s) at end."; fi
[ -e "$work/conf/spool" ] && fail "a usage error created the spool directory" || pass

# Without VORNSYSRC the configuration cannot load: fatal.
(cd "$work" && env -i PATH="$PATH" "$VORNLINK" >"$work/out" 2>"$work/err" </dev/null)
code=$?
if [ "$code" -eq 69 ]; then
  expect "$work/out" "environment variable VORNSYSRC must be specified"
  expect "$work/out" "aborting at line"
else
  fail "missing VORNSYSRC exited with $code"
fi

# A missing system file, a missing required keyword.
reset_config
rm "$work/conf/vorn.rc"
if run 69 "$VORNLINK"; then expect "$work/out" "Cannot open system configuration file"; fi
reset_config
sed -i '/^mailserv=/d' "$work/conf/vorn.rc"
if run 69 "$VORNLINK"; then expect "$work/out" 'System configuration parameter "mailserv" must be set.'; fi

# Without the permissions file the daemon cannot start.
reset_config
rm "$work/conf/permissn"
if run 69 "$VORNLINK"; then
  expect "$work/conf/spool/vornlink.log" "Unable to initialize security, see previous message"
fi

# A bad value is reported and the run goes on.
reset_config
echo "firstGrade=AB" >>"$work/conf/tester.rc"
if run 5 "$VORNLINK"; then expect "$work/out" 'Keyword firstGrade value "AB" length exceeds one character'; fi

# A normal start: the log with its heading in the spool directory, no
# banner since standard output is a file, exit code 5 (nothing achieved).
reset_config
if run 5 "$VORNLINK" -x 1; then
  log="$work/conf/spool/vornlink.log"
  if [ -f "$log" ]; then
    if head -n 1 "$log" | grep -Eq '^[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2} vornlink: VORN/relay [0-9.]+ \([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9:]{8}\)$'; then
      pass
    else
      fail "log heading: $(head -n 1 "$log")"
    fi
    expect "$log" "No work for requested system or wrong time to call."
  else
    fail "no log file in the spool directory"
  fi
  if grep -q "mode," "$work/err"; then fail "banner printed while stdout is not a terminal"; else pass; fi
fi

# An idle poll (the poll timer's "-r 1 -s any" with nothing queued) says
# nothing on standard output or error, in either log form, and keeps its
# line in the log.
for form in "" fulltimestamps; do
  reset_config
  [ -n "$form" ] && echo "options=$form" >>"$work/conf/vorn.rc"
  if run 5 "$VORNLINK" -r 1 -s any; then
    if [ -s "$work/out" ] || [ -s "$work/err" ]; then
      fail "idle poll ($form) wrote: $(cat "$work/out" "$work/err")"
    else
      pass
    fi
    expect "$work/conf/spool/vornlink.log" "No work for requested system or wrong time to call."
  fi
done

# Standard error the journal (JOURNAL_STREAM names the file it writes):
# a failed call's lines go there once each with their priority and no
# date; the log file has them with their date.
reset_config
: >"$work/journal"
(cd "$work" && env -i PATH="$PATH" VORNSYSRC="$work/conf/vorn.rc" VORNUSRRC=tester.rc \
  JOURNAL_STREAM="$(stat -c '%d:%i' "$work/journal")" "$VORNLINK" -r 1 -s beta \
  >"$work/out" 2>>"$work/journal" </dev/null)
code=$?
# A call attempted that failed: exit 6.
[ "$code" -eq 6 ] && pass || fail "journal run exited with $code"
if grep -qx '<4>Could not connect to remote system.' "$work/journal" &&
  [ "$(grep -c 'Could not connect' "$work/journal")" -eq 1 ]; then
  pass
else
  fail "journal: $(cat "$work/journal")"
fi
if grep -v '^<[3-7]>' "$work/journal" | grep -q .; then fail "journal lines without priority: $(cat "$work/journal")"; else pass; fi
expect "$work/conf/spool/vornlink.log" "Could not connect to remote system."

# -r 2 is refused only after the log and the spool directory are set up.
reset_config
if run 69 "$VORNLINK" -r 2; then
  expect "$work/conf/spool/vornlink.log" "Invalid -r flag, must be 0 or 1"
fi

# Under "multitask" the run's temporary log is merged and removed at exit;
# "syslog" is then not opened at start-up.
reset_config
echo "options=multitask syslog" >>"$work/conf/vorn.rc"
if run 5 "$VORNLINK" -l calls; then
  expect "$work/conf/spool/calls.log" "No work for requested system or wrong time to call."
  leftovers=$(find "$work/conf/spool" -name 'vorn*.log' | wc -l)
  [ "$leftovers" -eq 0 ] && pass || fail "temporary log left behind"
  [ -e "$work/conf/spool/syslog" ] && fail "syslog opened under multitask" || pass
fi
reset_config
echo "options=syslog" >>"$work/conf/vorn.rc"
if run 5 "$VORNLINK"; then
  [ -f "$work/conf/spool/syslog" ] && pass || fail "syslog not opened"
fi

# With a terminal on standard output the banner appears on standard error.
if command -v script >/dev/null 2>&1; then
  reset_config
  (cd "$work" && env -i PATH="$PATH" TERM=dumb VORNSYSRC="$work/conf/vorn.rc" VORNUSRRC=tester.rc \
    script -qec "$VORNLINK -? 2>$work/err" /dev/null >"$work/out" 2>&1 </dev/null)
  expect "$work/err" "vornlink: VORN/relay"
  expect "$work/err" "(Linux 64 bit mode,"
fi

# An outside termination signal is an orderly stop with exit code 100. The
# log is a FIFO, so the daemon waits in its open until the test reads it;
# the signal is sent once the signal thread runs.
reset_config
mkdir -p "$work/conf/spool"
mkfifo "$work/conf/spool/vornlink.log"
(cd "$work" && exec env -i PATH="$PATH" VORNSYSRC="$work/conf/vorn.rc" VORNUSRRC=tester.rc \
  "$VORNLINK" >"$work/out" 2>"$work/err" </dev/null) &
pid=$!
for _ in $(seq 1 400); do
  grep -q '^Threads:[[:space:]]*2' "/proc/$pid/status" 2>/dev/null && break
  sleep 0.05
done
kill -TERM "$pid" 2>/dev/null
cat "$work/conf/spool/vornlink.log" >"$work/fifo-log" &
reader=$!
wait "$pid"
code=$?
wait "$reader"
if [ "$code" -eq 100 ]; then
  expect "$work/fifo-log" "vornlink: VORN/relay"
else
  fail "SIGTERM exit code $code; stderr: $(cat "$work/err")"
fi

# The sample nodes of examples/ load without a complaint.
for sample in "${VORN_SOURCE:-/nonexistent}"/examples/*/; do
  [ -f "$sample/vorn.rc" ] || continue
  rm -rf "$work/sample"
  cp -R "$sample" "$work/sample"
  (cd "$work" && env -i PATH="$PATH" VORNSYSRC="$work/sample/vorn.rc" VORNUSRRC=uucp.rc VORNDEBUG=2 \
    "$VORNLINK" >"$work/out" 2>"$work/err" </dev/null)
  code=$?
  if [ "$code" -ne 5 ]; then
    fail "sample node $sample exited with $code: $(cat "$work/out" "$work/err")"
  elif grep -Eiq 'unknown|invalid|ignored|must be set|cannot' "$work/out" "$work/err"; then
    fail "sample node $sample complains: $(cat "$work/out" "$work/err")"
  else
    pass
  fi
  [ -f "$work/sample/spool/vornlink.log" ] && pass || fail "sample node $sample wrote no log"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
