#!/usr/bin/env bash
# Remote execution with the peer, both ways across one call between our
# node ("alpha") and the peer ("beta"):
#   1. jobs queued with vornx run under the peer's uuxqt: mail as Postfix
#      queues it (-r -n -z -a sender - beta!rmail (rcpt) (rcpt)), a news
#      batch as INN's send-uucp queues it (- -z -r -gd beta!rnews), a
#      command given a local file (!file) and a literal argument with a
#      blank, and one with shell characters in literal arguments;
#   2. jobs queued with the peer's uux run under our vornexec, which our
#      daemon starts after the call (-U): the same mail, news, file and
#      shell-character jobs (the peer marks the last as wanting a shell,
#      "e": it runs directly, its arguments plain text), and a command our
#      PERMISSIONS do not list, which is refused with one notice to its
#      requester (-a) returning its input (-b), set aside, and never runs.
# Each job must run once, with exactly the arguments, the input, the
# files and the UU_MACHINE sent; afterwards neither queue holds anything
# of them, and running uuxqt and vornexec again runs nothing twice.
#
#   execute.sh LINK CALLER PROTOCOL
#
#   LINK      pty (a socat pty pair) or tcp (127.0.0.1)
#   CALLER    ours (vornlink calls the peer) or peer (the peer calls us)
#   PROTOCOL  the protocol the caller asks for
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/pair.sh"
: "${VORNLINK:?}" "${VORN_BIN:?}"
ia_setup "${IA_LIMIT:-150}"
[ -x "$IA_UUX" ] && [ -x "$IA_UUXQT" ] || ia_skip "the peer's uux and uuxqt are not installed"

link=$1 caller=$2 proto=$3

# Stand-in commands on both sides: each run leaves a directory
# SIDE-COMMAND.XXXXXX in $ran with its arguments (one a line), $#,
# UU_MACHINE, PATH, its input, and a copy of each argument that names a
# file in its working directory. The peer runs them as user uucp.
ran="$IA_ROOT/ran"
bin_ours="$IA_ROOT/bin-ours"
bin_peer="$IA_ROOT/bin-peer"
mkdir -p "$ran" "$bin_ours" "$bin_peer"
chmod 0777 "$ran"
chmod 0755 "$bin_ours" "$bin_peer"
for side in ours peer; do
  cat >"$IA_ROOT/bin-$side/record" <<EOF
#!/bin/sh
kind=\${0##*/}
d=\$(mktemp -d "$ran/$side-\$kind.XXXXXX") || exit 70
chmod 0755 "\$d"
printf '%s\n' "\$@" >"\$d/args"
echo "\$#" >"\$d/count"
printf '%s\n' "\${UU_MACHINE-(unset)}" >"\$d/machine"
printf '%s\n' "\$PATH" >"\$d/path"
cat >"\$d/input"
for f in "\$@"; do
  case \$f in */*) ;; *) [ -f "\$f" ] && cp "\$f" "\$d/file.\$f" ;; esac
done
exit 0
EOF
  chmod 0755 "$IA_ROOT/bin-$side/record"
  for kind in rmail rnews rec words forbidden notice; do ln -s record "$IA_ROOT/bin-$side/$kind"; done
done

PEER_LINES=("commands rmail rnews rec words" "command-path $bin_peer /usr/bin /bin")
OUR_PERM_EXTRA="COMMANDS=rmail:rnews:rec:words"
OUR_RC_LINES=("commandpath=$bin_ours:/usr/bin:/bin" "mailprogram=$bin_ours/notice -oi -t")
OUR_DAEMON_OPTIONS=(-U)
pair_setup "$link" "$caller" "$proto"

# The jobs' input: a message with its "From " line as Postfix's pipe
# writes it, a news batch of two articles, and files given to a command.
message_to_peer="$data/message-to-peer"
message_to_ours="$data/message-to-ours"
printf 'From sender@alpha.example Mon Jan  4 10:00:00 2027\nSubject: to beta\n\nFor bob.\n' >"$message_to_peer"
printf 'From sender@beta.example Mon Jan  4 10:01:00 2027\nSubject: to alpha\n\nFor carol.\n' >"$message_to_ours"
for side in peer ours; do
  {
    printf '#! rnews 32\nPath: x!not-for-mail\nSubject: 1\n\n'
    printf '#! rnews 33\nPath: x!not-for-mail\nSubject: 22\n\n'
  } >"$data/batch-to-$side"
  ia_data "$data/report-to-$side.bin" 20000
done
printf 'The input of the refused job.\n' >"$data/refused-input"
chmod 0644 "$data"/*

# vornx_ours ARGS...: our vornx as our node; standard input passed on.
vornx_ours() {
  (cd "$data" && $(our_env "$ours") "$VORN_BIN/vornx" "$@")
}
# uux_peer ARGS...: the peer's uux, in the data directory.
uux_peer() {
  (cd "$data" && peer_uux "$peer" "$@")
}

# 1. Our jobs for the peer.
vornx_ours -r -n -z -a sender@alpha.example - "$peer!rmail" '(bob@beta.example)' '(dave@beta.example)' \
  <"$message_to_peer" || ia_fail "vornx: the mail job"
vornx_ours - -z -r -gd "$peer!rnews" <"$data/batch-to-peer" || ia_fail "vornx: the news job"
vornx_ours -r "$peer!rec -v" "!$data/report-to-peer.bin" '(two words)' </dev/null || ia_fail "vornx: the file job"
vornx_ours -r "$peer!words" '($HOME)' '(a;b|c)' '(*)' '(`id`)' </dev/null || ia_fail "vornx: the shell-character job"

# 2. The peer's jobs for us, queued once its node is complete (IA_SHOW_JOBS
# set: its queue is shown).
pair_peer_work() {
  uux_peer -r -n -z -a sender@beta.example - "$ours!rmail" '(carol@alpha.example)' '(erin@alpha.example)' \
    <"$message_to_ours" || ia_fail "the peer's uux: the mail job"
  uux_peer - -z -r -gd "$ours!rnews" <"$data/batch-to-ours" || ia_fail "the peer's uux: the news job"
  uux_peer -r "$ours!rec -v !$data/report-to-ours.bin (a!b)" </dev/null || ia_fail "the peer's uux: the file job"
  uux_peer -r "$ours!words (\$HOME) (a;b|c) (*) (\`id\`)" </dev/null ||
    ia_fail "the peer's uux: the shell-character job"
  uux_peer -r -b -z -a boss@beta.example - "$ours!forbidden secret" <"$data/refused-input" ||
    ia_fail "the peer's uux: the refused job"
  if [ -n "${IA_SHOW_JOBS:-}" ]; then
    local f
    for f in $(find "$pd/spool" -type f ! -path '*/.*' | sort); do
      echo "----- peer queue: ${f#"$pd"/}"
      LC_ALL=C cut -c1-200 "$f" | head -20 | cat -v
    done
  fi
}

pair_run
pair_expect_rc 0
ia_expect_log "protocol $proto agreed" "$pd/log/Log" "protocol '$proto'"

# Our vornexec, started by our daemon after the call, has made its pass
# when its summary names the peer.
ia_wait_file "$od/spool/vornexec.log" 30 "vornexec: $peer: " ||
  ia_fail "our vornexec did not report a pass for $peer"
# The peer runs what it received.
peer_uuxqt "$peer" 30 || ia_fail "the peer's uuxqt ended with $(ia_rc "peer-$peer-uuxqt")"
errors=$(grep '^uuxqt .*ERROR' "$pd/log/Log")
[ -z "$errors" ] && ia_pass "the peer's uuxqt logged no error" || ia_fail "the peer's uuxqt: $errors"

# ran_once SIDE COMMAND WHAT: exactly one run of COMMAND on SIDE; sets run
# to its directory.
ran_once() {
  local runs
  runs=$(find "$ran" -maxdepth 1 -name "$1-$2.*" | sort)
  run=$(head -n1 <<<"$runs")
  local n
  n=$(grep -c . <<<"$runs")
  if [ "$n" -eq 1 ]; then ia_pass "$3: ran once"; else ia_fail "$3: ran $n times"; run=; fi
}

# expect_run SIDE COMMAND MACHINE INPUT ARG...: COMMAND ran once on SIDE
# with exactly these arguments, UU_MACHINE and input.
expect_run() {
  local side=$1 command=$2 machine=$3 input=$4
  shift 4
  local what="$proto $side ran $command"
  ran_once "$side" "$command" "$what"
  [ -n "$run" ] || return 1
  local want
  want=$(printf '%s\n' "$@")
  if [ "$(cat "$run/count")" = "$#" ] && [ "$(cat "$run/args")" = "$want" ]; then
    ia_pass "$what: its arguments ($*)"
  else
    ia_fail "$what: arguments $(cat "$run/count"): $(tr '\n' '|' <"$run/args"), expected $#: $(tr '\n' '|' <<<"$want")"
  fi
  [ "$(cat "$run/machine")" = "$machine" ] && ia_pass "$what: UU_MACHINE $machine" ||
    ia_fail "$what: UU_MACHINE $(cat "$run/machine"), expected $machine"
  ia_same "$what: its input" "$input" "$run/input"
}

# 1. What we sent ran on the peer.
expect_run peer rmail "$ours" "$message_to_peer" bob@beta.example dave@beta.example
expect_run peer rnews "$ours" "$data/batch-to-peer"
if expect_run peer rec "$ours" /dev/null -v report-to-peer.bin "two words"; then
  ia_same "$proto peer ran rec: the file under its name" "$data/report-to-peer.bin" "$run/file.report-to-peer.bin"
fi
expect_run peer words "$ours" /dev/null '$HOME' 'a;b|c' '*' '`id`'
# 2. What the peer sent ran here.
expect_run ours rmail "$peer" "$message_to_ours" carol@alpha.example erin@alpha.example
expect_run ours rnews "$peer" "$data/batch-to-ours"
if expect_run ours rec "$peer" /dev/null -v report-to-ours.bin 'a!b'; then
  ia_same "$proto ours ran rec: the file under its name" "$data/report-to-ours.bin" "$run/file.report-to-ours.bin"
  want_path="$bin_ours:/usr/bin:/bin"
  [ "$(cat "$run/path")" = "$want_path" ] && ia_pass "our command ran with the command path as PATH" ||
    ia_fail "our command's PATH: $(cat "$run/path"), expected $want_path"
fi
expect_run ours words "$peer" /dev/null '$HOME' 'a;b|c' '*' '`id`'
[ -z "$(find "$ran" -maxdepth 1 -name 'ours-forbidden.*')" ] && ia_pass "the refused command did not run here" ||
  ia_fail "the refused command ran here"
# ... and one notice went to its requester through our mail program.
if ran_once ours notice "the refusal's notice" && [ -n "$run" ]; then
  [ "$(cat "$run/args")" = "$(printf '%s\n' -oi -t)" ] && ia_pass "the notice: the mail program's arguments" ||
    ia_fail "the notice: mail program arguments $(tr '\n' ' ' <"$run/args")"
  grep -q '^To: boss@beta.example$' "$run/input" && ia_pass "the notice goes to the requester (-a)" ||
    ia_fail "the notice is not to boss@beta.example: $(head -5 "$run/input")"
  grep -q 'not permitted to execute forbidden' "$run/input" && ia_pass "the notice says the command is not permitted" ||
    ia_fail "the notice: $(cat "$run/input")"
  grep -qF "$(cat "$data/refused-input")" "$run/input" && ia_pass "the notice returns the job's input (-b)" ||
    ia_fail "the notice lacks the job's input: $(cat "$run/input")"
fi
ia_expect_log "our log: the refusal" "$od/spool/vornexec.log" "forbidden secret for $peer!root refused"
[ "$(find "$ran" -maxdepth 1 -name 'peer-notice.*' | wc -l)" -eq 0 ] && ia_pass "no notice on the peer" ||
  ia_fail "a notice ran on the peer"

# Nothing of the jobs is left queued: not on the peer (its work for us, what
# we sent it), not here (our work for it, what it sent us); the refused job
# is set aside, and is all vornstat shows.
left=$(find "$pd/spool/$ours" -type f ! -name SEQF 2>/dev/null)
[ -z "$left" ] && ia_pass "the peer's queue holds nothing of the jobs" || ia_fail "the peer's queue: $left"
left=$(find "$od/spool/$peer" -type f 2>/dev/null)
[ -z "$left" ] && ia_pass "our queue holds nothing of the jobs" || ia_fail "our queue: $left"
executions=$($(our_env "$ours") "$VORN_BIN/vornstat" executions 2>/dev/null | grep -v '^JOB ')
if [ "$(grep -c . <<<"$executions")" -eq 1 ] && grep -q "^X\.$peer[^ ]* *$peer *failed .*forbidden secret" <<<"$executions"; then
  ia_pass "vornstat executions: only the refused job, set aside"
else
  ia_fail "vornstat executions: $executions"
fi
n=$(find "$od/spool/.vornexec/$peer/failed" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | wc -l)
[ "$n" -eq 1 ] && ia_pass "the refused job is set aside" || ia_fail "$n jobs set aside"
kept=no
for f in $(find "$od/spool/.vornexec/$peer/failed" -type f 2>/dev/null); do
  cmp -s "$f" "$data/refused-input" && kept=yes
done
[ "$kept" = yes ] && ia_pass "the refused job is set aside with its input" ||
  ia_fail "the refused job is set aside without its input: $(find "$od/spool/.vornexec/$peer/failed" -type f)"

# Running both again runs nothing twice and sends no second notice.
$(our_env "$ours") "$VORN_BIN/vornexec" -s "$peer" -x 2 || ia_fail "vornexec run again: exit code $?"
peer_uuxqt "$peer" 30 || ia_fail "the peer's second uuxqt ended with $(ia_rc "peer-$peer-uuxqt")"
n=$(find "$ran" -maxdepth 1 -mindepth 1 | wc -l)
[ "$n" -eq 9 ] && ia_pass "run again: no job ran twice, no second notice" || ia_fail "run again: $n runs, expected 9"

pair_show_on_failure
[ "$IA_FAILED" -gt 0 ] && ia_show "$od/spool/vornexec.log" "$IA_ROOT/peer-$peer-uuxqt.out"
ia_finish
