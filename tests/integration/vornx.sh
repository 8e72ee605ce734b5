#!/usr/bin/env bash
# vornx as mail and news software call it: Postfix's and INN's command
# lines queue jobs whose execute files say what they must; arguments in
# parentheses stay literal; local files go along; exit codes follow
# sysexits (usage, unknown system, unreadable file, unwritable spool, no
# space, no configuration); -j prints only the id; a job is whole or not
# there for a scanner that looks while jobs are written; installed
# set-group-id it queues for another user with the spool group's rights
# and none more. Needs VORNLINK, VORN_BIN and VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
VORNX=$VORN_BIN/vornx
VORNSTAT=$VORN_BIN/vornstat
A=$E2E/alpha

make_node alpha beta
link tcp
PROTO=t
# A third system alpha knows, never called here.
echo "gamma Never out 38400 127.0.0.1:1 t" >>"$A/systems"

# vx [ARGS...] <input: vornx as alpha; OUT (standard output), ERR, CODE.
vx() {
  OUT=$(cd "$E2E" && env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$A/vorn.rc" VORNUSRRC=uucp.rc \
    "$VORNX" "$@" 2>"$E2E/vx.err")
  CODE=$?
  ERR=$(cat "$E2E/vx.err")
}
# With one job in the queue: last_work is its work file, last_execute its
# execute file (the spooled copy sent as X.*).
last_work() { ls "$A/spool/beta/C"/* 2>/dev/null | head -n 1; }
last_execute() { grep -l '^U ' "$A/spool/beta/D"/* 2>/dev/null | head -n 1 | xargs -r -d '\n' cat; }
clear_queue() { rm -rf "$A/spool/beta"; }

# --- Postfix: -r -n -z -a$sender - $nexthop!rmail ($recipient) --------------------
printf 'From sender@alpha Mon Jan  4 10:00:00 2027\n\nHello.\n' >"$E2E/message"
clear_queue
vx -r -n -z -asender@alpha.example - 'beta!rmail' '(bob@beta.example)' <"$E2E/message"
check_code "$CODE" 0 "Postfix's line"
check_count "$OUT" "" "nothing on standard output without -j"
WORK=$(last_work)
X=$(last_execute)
ME=$(id -un)
check_count "$(grep -c "^U $ME alpha$" <<<"$X")" 1 "U: the real user and this node"
check_count "$(grep -cx 'R sender@alpha.example' <<<"$X")" 1 "R: the -a address"
check_count "$(grep -cx N <<<"$X")$(grep -cx Z <<<"$X")" 11 "N and Z for -n -z"
check_count "$(grep -cx 'C rmail bob@beta.example' <<<"$X")" 1 "C: the recipient without parentheses"
input=$(awk '$1 == "I" {print $2}' <<<"$X")
check_count "$(grep -cx "F $input" <<<"$X")" 1 "the input is a required file too"
# The work file sends the data first and the execute file last.
check_count "$(awk '{print substr($3, 1, 2)}' "$WORK" | tr '\n' ' ')" "D. X. " "the work file's order"
check_count "$(head -n 1 "$WORK" | awk '{print $3}')" "$input" "the input goes first"
grep -rqx 'Hello.' "$A/spool/beta/D" && pass || fail "the message is in the spool"

# A recipient whose quoting Postfix keeps (q flag): still one argument.
clear_queue
vx -r - 'beta!rmail' '("john doe"@beta.example)' '(a\b@x)' </dev/null
check_code "$CODE" 0 "a recipient with a blank"
X=$(last_execute)
check_count "$(grep -cx 'Q' <<<"$X")" 1 "arguments with blanks are quoted (Q)"
check_count "$(grep -cx 'C rmail "john\\040doe"@beta.example a\\\\b@x' <<<"$X")" 1 "the quoted command line"

# --- INN's send-uucp: - -z -r -gd SITE!rnews -----------------------------------------
printf '#! rnews 12\nPath: x\n\nhi\n' >"$E2E/batch"
clear_queue
vx - -z -r -gd 'beta!rnews' <"$E2E/batch"
check_code "$CODE" 0 "INN's line"
WORK=$(last_work)
check_count "$(grep -c ' X\.alphad' "$WORK")" 1 "grade d in the names"
X=$(last_execute)
check_count "$(grep -cx 'C rnews' <<<"$X")$(grep -cx N <<<"$X")" 10 "rnews without N"
out=$(node_run alpha "$VORNSTAT" -s beta)
check_count "$(grep -c ' Executing rnews ' <<<"$out")" 1 "vornstat: the batch as send-uucp counts it"

# --- files, -j, one argument holding the command -------------------------------------
echo "report" >"$E2E/report.txt"
clear_queue
vx -j -r 'beta!lpr -h !'"$E2E/report.txt"' (literal !x)'
check_code "$CODE" 0 "a command in one argument with a local file"
check_count "$(grep -c '^C\.beta' <<<"$OUT")$(wc -l <<<"$OUT")" 11 "-j: only the id"
WORK=$(last_work)
X=$(last_execute)
check_count "$(grep -c '^C lpr -h report.txt literal\\040!x$' <<<"$X")" 1 "the command sees the file by its name"
check_count "$(grep -c ' report.txt$' <<<"$X")" 1 "F names the file report.txt"
grep -q "^S $E2E/report.txt D\.alpha.* -C D\.alpha" "$WORK" && pass || fail "the file is copied (-C): $(cat "$WORK")"
node_run alpha "$VORNSTAT" cancel "$OUT" >/dev/null 2>&1 && pass || fail "the id printed cancels the job"
clear_queue
vx -r -c 'beta!lpr' "!$E2E/report.txt"
grep -q "^S $E2E/report.txt D\.alpha.* -c D\.0 " "$(last_work)" && pass || fail "-c: sent in place: $(cat "$(last_work)")"
clear_queue
vx -r 'beta!lpr' 'beta!/var/spool/x' '<' "!$E2E/report.txt"
X=$(last_execute)
check_count "$(grep -c '^C lpr /var/spool/x$' <<<"$X")$(grep -c '^I D\.' <<<"$X")" 11 \
  "a file on the executing system, and < input"

# --- without -r: a call is started ---------------------------------------------------
# The spool's owner runs vornx: it starts "vornlink -r 1 -s beta" in the
# background, which tries beta (nothing answers: the call fails at once)
# and ends; its log says so.
clear_queue
rm -f "$A/spool/vornlink.log"
set_systems alpha 127.0.0.1:1 "$PROTO"
echo "gamma Never out 38400 127.0.0.1:1 t" >>"$A/systems"
vx - 'beta!rmail' '(bob@beta)' <"$E2E/message"
check_code "$CODE" 0 "vornx without -r"
call_ended() { grep -q 'Could not connect to remote system' "$A/spool/vornlink.log" 2>/dev/null; }
wait_until 30 call_ended || fail "vornx without -r started no call to beta: $(cat "$A/spool/vornlink.log" 2>&1)"
check_log "$A/spool/vornlink.log" "beta" "the call started was to beta"
check_count "$(files_in "$A/spool/beta/C" | wc -l)" 1 "the job stays queued for the next call"

# --- exit codes ----------------------------------------------------------------------
clear_queue
while IFS='|' read -r want what args; do
  eval "set -- $args"
  vx "$@" </dev/null
  check_code "$CODE" "$want" "$what"
done <<'CASES'
64|no command|-r
64|no system|-r rmail bob
64|an empty command|-r 'beta!'
64|an unknown option|-q 'beta!rmail'
64|a grade of two letters|-r -g ab 'beta!rmail'
64|forwarding|-r 'beta!gamma!rmail' bob
64|a pipeline|-r 'beta!rmail bob | cat'
64|a value missing|-r -a
64|a file on a third system|-r 'beta!lpr' 'gamma!/x'
64|output to a third system|-r 'beta!lpr' '>' 'gamma!/x'
64|a redirection without a file|-r 'beta!lpr' '<'
68|an unknown system|-r 'nosuch!rmail' bob
68|a file on an unknown system|-r 'beta!lpr' 'nosuch!/x'
68|this node itself|-r 'alpha!rmail' bob
66|an unreadable local file|-r 'beta!lpr' '!/nonexistent/file'
66|a directory as a local file|-r 'beta!lpr' "!$E2E"
CASES
check_count "$(files_in "$A/spool/beta" | wc -l)" 0 "failed jobs leave nothing in the queue"
OUT=$(cd "$E2E" && env -i PATH="$PATH" VORNSYSRC="$E2E/none/vorn.rc" "$VORNX" -r 'beta!rmail' x </dev/null 2>&1)
check_code $? 75 "no configuration: try again later"
# A spool that cannot be written: a file where the directory should be.
cp "$A/vorn.rc" "$A/spoolfile.rc"
echo "spooldir=$E2E/spoolfile" >>"$A/spoolfile.rc"
echo "not a directory" >"$E2E/spoolfile"
OUT=$(cd "$A" && env -i PATH="$PATH" VORNSYSRC="$A/spoolfile.rc" VORNUSRRC=uucp.rc "$VORNX" -r - 'beta!rmail' x \
  </dev/null 2>&1)
check_code $? 74 "a spool that is no directory"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  # Someone who may not write the spool at all.
  chmod 755 "$E2E" "$A"
  chmod 644 "$A"/*.rc "$A/systems" "$A/passwd" "$A/permissn" 2>/dev/null
  chmod 755 "$A/spool"
  OUT=$(cd / && env -i PATH="$PATH" VORNSYSRC="$A/vorn.rc" VORNUSRRC=uucp.rc \
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$VORNX" -r - 'beta!rmail' x </dev/null 2>&1)
  check_code $? 73 "a spool this user may not write: $OUT"
  # No space left: a small file system of the test's own.
  if unshare -m true 2>/dev/null; then
    cp "$A/vorn.rc" "$A/full.rc"
    echo "spooldir=$E2E/full" >>"$A/full.rc"
    mkdir -p "$E2E/full"
    head -c 2000000 /dev/zero >"$E2E/big.in"
    code=$(cd "$A" && unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=256k tmpfs "$1" &&
      env -i PATH="$PATH" VORNSYSRC="$2" VORNUSRRC=uucp.rc "$3" -r - "beta!rmail" x <"$4" >/dev/null 2>&1; echo $?' \
      sh "$E2E/full" "$A/full.rc" "$VORNX" "$E2E/big.in")
    check_count "$code" 75 "no space in the spool: try again later"
  else
    echo "SKIPPED: no space in the spool (no mount namespace here)"
  fi
else
  echo "SKIPPED: the spool of another user (needs root and setpriv)"
fi

# --- whole or nothing for a scanner ---------------------------------------------------
clear_queue
head -c 300000 /dev/urandom >"$E2E/payload"
cat >"$E2E/scan.py" <<'PY'
import os, sys, time
spool, stop = sys.argv[1], sys.argv[2]
seen = bad = 0
def files(kind):
    d = os.path.join(spool, "beta", kind)
    try:
        return [os.path.join(d, n) for n in os.listdir(d)]
    except FileNotFoundError:
        return []
while not os.path.exists(stop):
    # A work file seen must name only data files that exist, whole.
    for work in files("C"):
        try:
            lines = open(work).read().splitlines()
        except FileNotFoundError:
            continue
        seen += 1
        # The data files are named by their spool names; count them.
        wanted = sum(1 for l in lines if l.split()[5] != "D.0")
        have = len(files("D"))
        if have < wanted:
            bad += 1
print(seen, bad)
PY
python3 "$E2E/scan.py" "$A/spool" "$E2E/stop" >"$E2E/scan.out" &
SCAN=$!
E2E_PIDS+=("$SCAN")
for i in $(seq 40); do
  vx -r - 'beta!rmail' "(n$i@beta)" <"$E2E/payload"
  [ "$CODE" -eq 0 ] || fail "vornx $i: $CODE $ERR"
done
touch "$E2E/stop"
wait_exit "$SCAN" 10
read -r seen bad <"$E2E/scan.out"
[ "${seen:-0}" -gt 0 ] && pass || fail "the scanner saw no work file"
check_count "${bad:-1}" 0 "a work file was seen before its data files"
check_count "$(ls "$A/spool/beta/C" | wc -l) $(ls "$A/spool/beta/D" | wc -l)" "40 80" "40 jobs, two data files each"
# Each job's names are its own: no spool name twice.
check_count "$(cat "$A/spool/beta/C"/* | awk '{print $3}' | sort | uniq -d | wc -l)" 0 "no name used twice"

# --- set-group-id: another user queues with the group's rights only ------------------
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && getent group uucp >/dev/null &&
  unshare -m true 2>/dev/null; then
  clear_queue
  S=$E2E/sgid
  mkdir -p "$S/bin" "$S/upper" "$S/work" "$S/spool"
  cp "$VORNX" "$S/bin/vornx"
  chgrp uucp "$S/bin/vornx"
  chmod 2755 "$S/bin/vornx"
  chown uucp:uucp "$S/spool"
  chmod 2770 "$S/spool"
  chmod 755 "$E2E" "$S"
  # A file the group may read and nobody may not: never sent for nobody.
  echo "the group's secret" >"$S/secret"
  chgrp uucp "$S/secret"
  chmod 640 "$S/secret"
  echo "nobody's own" >"$S/own"
  chmod 644 "$S/own"
  # A privileged vornx reads /etc/vorn/vorn.rc only: one in a private /etc.
  sed "s#^spooldir=.*##" "$A/vorn.rc" >"$S/vorn.rc"
  echo "spooldir=$S/spool" >>"$S/vorn.rc"
  echo "systems=$A/systems" >>"$S/vorn.rc"
  echo "passwd=$A/passwd" >>"$S/vorn.rc"
  echo "permissions=$A/permissn" >>"$S/vorn.rc"
  chmod 644 "$A/systems" "$A/passwd" "$A/permissn"
  cat >"$S/run.sh" <<EOF
mount --make-rprivate / &&
mount -t overlay overlay -o lowerdir=/etc,upperdir=$S/upper,workdir=$S/work /etc &&
mkdir -p /etc/vorn && cp $S/vorn.rc /etc/vorn/vorn.rc && cp $A/uucp.rc /etc/vorn/uucp.rc &&
printf 'mail\n' | env -i PATH=/usr/bin:/bin VORNSYSRC=/nowhere setpriv --reuid=nobody --regid=nogroup --clear-groups \
  $S/bin/vornx -r - 'beta!rmail' bob >$S/one.out 2>&1; echo \$? >$S/one.rc
env -i PATH=/usr/bin:/bin setpriv --reuid=nobody --regid=nogroup --clear-groups \
  $S/bin/vornx -r 'beta!lpr' '!$S/secret' >$S/two.out 2>&1; echo \$? >$S/two.rc
env -i PATH=/usr/bin:/bin setpriv --reuid=nobody --regid=nogroup --clear-groups \
  $S/bin/vornx -r 'beta!lpr' '!$S/own' >$S/three.out 2>&1; echo \$? >$S/three.rc
EOF
  if unshare -m sh "$S/run.sh" 2>"$S/run.err"; then
    check_count "$(cat "$S/one.rc")" 0 "set-group-id: nobody queues: $(cat "$S/one.out")"
    check_count "$(cat "$S/two.rc")" 66 "set-group-id: a file only the group may read is refused"
    check_count "$(cat "$S/three.rc")" 0 "set-group-id: nobody's own file goes"
    grep -rq "the group's secret" "$S/spool" && fail "the group's secret reached the spool" || pass
    owner=$(find "$S/spool/beta" -type f -printf '%u:%g %m\n' | sort -u)
    check_count "$owner" "nobody:uucp 640" "set-group-id: files of nobody and the spool's group, mode 640"
    grep -rqx 'U nobody alpha' "$S/spool/beta/D" && pass || fail "set-group-id: the job records the real user"
    dirs=$(find "$S/spool/beta" -type d -printf '%g %m\n' | sort -u)
    check_count "$dirs" "uucp 2775" "set-group-id: the queue's directories"
  else
    echo "SKIPPED: set-group-id (no overlay of /etc here: $(cat "$S/run.err"))"
  fi
else
  echo "SKIPPED: set-group-id (needs root, setpriv, a group uucp and a mount namespace)"
fi

finish
