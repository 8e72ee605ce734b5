#!/usr/bin/env bash
# Remote execution between two nodes: jobs queued with vornx cross a call
# and are run by the other node's vornexec, which the answering and the
# calling daemon start with -U after the conversation.
#   1. mail as Postfix queues it (-r -n -z -a sender - beta!rmail (rcpt)),
#      a news batch as INN's send-uucp queues it (- -z -r -gd beta!rnews),
#      a command given a local file (!file), and a job the other way in the
#      same call; each runs once, with its arguments, its input and
#      UU_MACHINE; the queues are empty afterwards;
#   2. a failing rmail and a refused command each give one notice to the
#      sender, and the jobs are set aside;
#   3. vornexec run again runs nothing twice; vornstat shows the run jobs.
# Usage: mail.sh pty|tcp PROTOCOL
. "$(dirname "$0")/lib.sh"
LINK_KIND=${1:?link}
PROTO=${2:?protocol}
VORNX=$VORN_BIN/vornx
VORNSTAT=$VORN_BIN/vornstat

make_node alpha beta
make_node beta alpha
link "$LINK_KIND"
A=$E2E/alpha
B=$E2E/beta

# Stand-ins for rmail and rnews on both nodes: each run leaves a directory
# (kind.from-SENDER.N) with its arguments, UU_MACHINE and its input: jobs of
# one sender run one at a time, both nodes' at once; rmail fails (75) for the
# recipient "fail@...". The mail program keeps each notice.
mkdir -p "$E2E/bin"
cat >"$E2E/bin/record" <<EOF
#!/bin/sh
kind=\$(basename "\$0")
n=\$(ls "$E2E" | grep -c "^\$kind\\.from-\$UU_MACHINE\\.")
d="$E2E/\$kind.from-\$UU_MACHINE.\$n"
mkdir "\$d"
printf '%s\n' "\$@" >"\$d/args"
printf '%s\n' "\$UU_MACHINE" >"\$d/machine"
pwd >"\$d/pwd"
cat >"\$d/input"
for f in "\$@"; do [ -f "\$f" ] && cp "\$f" "\$d/file.\$f"; done
case "\$*" in *fail@*) echo "rmail: cannot deliver to \$*" >&2; exit 75 ;; esac
exit 0
EOF
chmod +x "$E2E/bin/record"
for kind in rmail rnews rec notice; do ln -s record "$E2E/bin/$kind"; done
for n in alpha beta; do
  cat >>"$E2E/$n/vorn.rc" <<EOF
commandpath=$E2E/bin:/usr/bin:/bin
mailprogram=$E2E/bin/notice -oi -t
EOF
done
set_permissions alpha "READ=/ WRITE=/ REQUEST=yes SENDFILES=yes"
set_permissions beta "READ=/ WRITE=/ REQUEST=yes SENDFILES=yes COMMANDS=rmail:rnews:rec"

# vornx_as NODE INPUT ARGS...: vornx as the node with INPUT as its
# standard input; VORNX_CODE.
vornx_as() {
  local node=$1 input=$2
  shift 2
  (cd "$E2E" && exec env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$E2E/$node/vorn.rc" VORNUSRRC=uucp.rc \
    "$VORNX" "$@" <"$input" >>"$E2E/vornx.out" 2>&1)
  VORNX_CODE=$?
}

# the call: beta answers, alpha calls; both start vornexec afterwards.
call() {
  local name=$1
  start_slave "$name-beta" beta -U || return 1
  set_systems alpha "$(address_of)" "$PROTO"
  run_master "$name-alpha" alpha -s beta -U
  check_code "$EXIT_CODE" 0 "$name: the calling daemon"
  wait_exit "$SLAVE_PID" 60 || fail "$name: the answering daemon did not end"
  check_code "$EXIT_CODE" 0 "$name: the answering daemon"
}
# vornexec_done NODE COUNT: the node's vornexec has ended COUNT passes (the
# summary line, written when a pass is over, names the system).
vornexec_done() {
  [ "$(grep -c 'vornexec: [a-z]*: [0-9]* run' "$E2E/$1/spool/vornexec.log" 2>/dev/null)" -ge "$2" ]
}

# --- 1. mail, news, a file, and a job the other way -------------------------
printf 'From sender@alpha.example.org Mon Jan  4 10:00:00 2027\nSubject: hello\n\nA message for bob.\n' \
  >"$E2E/message"
vornx_as alpha "$E2E/message" -r -n -z -asender@alpha.example.org - 'beta!rmail' '(bob@beta.example.org)'
check_code "$VORNX_CODE" 0 "vornx: mail as Postfix queues it"
{
  printf '#! rnews 29\nPath: alpha!x\nSubject: one\n\n'
  printf '#! rnews 25\nPath: alpha!x\nSubject: 2\n\n'
} >"$E2E/batch"
vornx_as alpha "$E2E/batch" - -z -r -gd 'beta!rnews'
check_code "$VORNX_CODE" 0 "vornx: news as send-uucp queues it"
head -c 20000 /dev/urandom >"$E2E/report.bin"
vornx_as alpha /dev/null -r 'beta!rec -v' "!$E2E/report.bin" '(two words)'
check_code "$VORNX_CODE" 0 "vornx: a command with a local file"
printf 'A reply for carol.\n' >"$E2E/reply"
vornx_as beta "$E2E/reply" -r -n -z -abob@beta.example.org - 'alpha!rmail' '(carol@alpha.example.org)'
check_code "$VORNX_CODE" 0 "vornx on beta"
vs=$(node_run alpha "$VORNSTAT" -s beta)
check_count "$(grep -c ' Executing rnews ' <<<"$vs")" 1 "vornstat: the news job, as send-uucp counts it"
check_count "$(grep -c ' Executing rmail bob@beta.example.org ' <<<"$vs")" 1 "vornstat: the mail job"

call one
wait_until 30 vornexec_done beta 1 || fail "beta's vornexec did not finish"
wait_until 30 vornexec_done alpha 1 || fail "alpha's vornexec did not finish"

check_count "$(cat "$E2E/rmail.from-alpha.0/args" 2>/dev/null)" "bob@beta.example.org" "rmail on beta: its argument"
check_same "$E2E/message" "$E2E/rmail.from-alpha.0/input" "rmail on beta: the message"
check_count "$(cat "$E2E/rmail.from-alpha.0/machine" 2>/dev/null)" alpha "rmail on beta: UU_MACHINE"
check_same "$E2E/batch" "$E2E/rnews.from-alpha.0/input" "rnews on beta: the batch"
check_count "$(tr '\n' ' ' <"$E2E/rec.from-alpha.0/args" 2>/dev/null)" "-v report.bin two words " "rec on beta: its arguments"
check_same "$E2E/report.bin" "$E2E/rec.from-alpha.0/file.report.bin" "rec on beta: the file under its name"
# alpha's own job came back in the same call, and was run there.
check_same "$E2E/reply" "$E2E/rmail.from-beta.0/input" "rmail on alpha: the reply"
check_count "$(cat "$E2E/rmail.from-beta.0/machine" 2>/dev/null)" beta "rmail on alpha: UU_MACHINE"
check_count "$(ls -d "$E2E"/rmail.* "$E2E"/rnews.* "$E2E"/rec.* 2>/dev/null | wc -l)" 4 "each job ran once"
check_count "$(files_in "$A/spool/beta")" "" "alpha's queue for beta is empty"
check_count "$(files_in "$B/spool/alpha")" "" "beta's queue for alpha and what alpha sent are gone"
check_count "$(ls "$E2E"/notice.* 2>/dev/null | wc -l)" 0 "no notices for jobs that succeeded"
ME=$(id -un)
check_log "$B/spool/vornexec.log" "rmail bob@beta.example.org for alpha!$ME: exit status 0" \
  "beta's log names the job, its command and status"

# --- 2. a failing rmail and a refused command: one notice each --------------
vornx_as alpha "$E2E/message" -r -n -z -asender@alpha.example.org - 'beta!rmail' '(fail@beta.example.org)'
vornx_as alpha /dev/null -r -n -z -asender@alpha.example.org 'beta!cat' /etc/passwd
call two
wait_until 30 vornexec_done beta 2 || fail "beta's second vornexec did not finish"
check_count "$(ls "$E2E"/notice.* -d 2>/dev/null | wc -l)" 2 "two notices"
notices=$(cat "$E2E"/notice.*/input 2>/dev/null)
check_count "$(grep -c '^To: sender@alpha.example.org$' <<<"$notices")" 2 "the notices go to the sender"
check_count "$(grep -c '^Subject: Execution failed$' <<<"$notices")" 2 "the notices say what happened"
grep -q 'rmail: cannot deliver to fail@beta.example.org' <<<"$notices" && pass ||
  fail "the notice quotes rmail's standard error: $notices"
grep -q 'not permitted to execute cat' <<<"$notices" && pass || fail "the notice of the refused command: $notices"
check_log "$B/spool/vornexec.log" "cat /etc/passwd for alpha!$ME refused" "the refusal is logged"
ex=$(node_run beta "$VORNSTAT" executions -a)
check_count "$(grep -c ' failed ' <<<"$ex")" 2 "vornstat executions: the two failed jobs"
check_count "$(grep -c ' run ' <<<"$ex")" 3 "vornstat executions -a: the jobs run"

# --- 3. nothing runs twice ---------------------------------------------------
node_run beta "$VORN_BIN/vornexec" -x 2
check_count "$(ls -d "$E2E"/rmail.* "$E2E"/rnews.* "$E2E"/rec.* 2>/dev/null | wc -l)" 5 \
  "vornexec again: no job ran twice (4 and the failed rmail)"
check_count "$(ls "$E2E"/notice.* -d 2>/dev/null | wc -l)" 2 "vornexec again: no second notice"

finish
