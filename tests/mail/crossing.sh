#!/usr/bin/env bash
# Mail and news cross a call between two nodes through real mail software:
# each node, alpha and beta (tests/e2e/lib.sh, linked over TCP with the t
# protocol), has a private Postfix instance (mta_lib.sh) whose uucp pipe
# transport runs our vornx as user uucp, and beta runs the checking rnews
# stand-in (news_lib.sh). The daemons run as root; vornexec runs the jobs
# after each call (vornlink -U) and hands mail to the Postfix instance
# through the fixture's rmail, pinned by its path in COMMANDS.
#   1. a message to bob@beta leaves alpha's Postfix through the uucp
#      transport, crosses a call and lands in bob's mailbox once, with its
#      envelope sender and headers; two news batches (rnews and gunbatch,
#      queued as send-uucp does) are fed to rnews once per article;
#      vornstat shows both kinds of job before the call;
#   2. a command beta does not permit (rsmtp, through a second transport of
#      alpha's) and a message beta's rmail cannot deliver (over beta's
#      message_size_limit) each give exactly one notice, mailed by beta's
#      vornexec through beta's Postfix and a call back to alpha, into the
#      sender's mailbox; the message does not reach bob;
#   3. another call each way: nothing runs again, nothing loops.
# At the end the log lines of the first message's crossing are shown.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
# The nodes live below /tmp (as the Postfix instances do): user uucp, which
# the pipe transport runs as, must reach their configuration and spools.
TMPDIR=/tmp
. "$HERE/../e2e/lib.sh"
. "$HERE/mta_lib.sh"
. "$HERE/news_lib.sh"
VORNX=$VORN_BIN/vornx
VORNSTAT=$VORN_BIN/vornstat
PROTO=t
LIMIT=${CROSSING_LIMIT:-200}

# The watchdog: ends the test (its EXIT trap cleans up) after LIMIT
# seconds, before CTest would kill it and leave the mail systems running.
# It waits in a builtin read on a FIFO nobody writes, so that stopping it
# leaves no sleeping child behind.
main_pid=$$
mkfifo "$E2E/watchdog.fifo"
(
  me=$BASHPID
  exec 3<>"$E2E/watchdog.fifo"
  read -r -t "$LIMIT" -u 3 _
  # Only while the test still runs: a test that is gone leaves its id free.
  [ "$(ps -o ppid= -p "$me" | tr -d ' ')" = "$main_pid" ] || exit 0
  echo "[watchdog] time limit of $LIMIT s reached" >&2
  kill -TERM "$main_pid"
) &
E2E_PIDS+=("$!")

mta_setup
news_setup
chmod 0755 "$E2E"

AD=alpha.example.org
BD=beta.example.org
make_node alpha beta
make_node beta alpha
link tcp
A=$E2E/alpha
B=$E2E/beta

# Programs: each node's transport program (vornx with the node's
# configuration), its rmail and beta's rnews, in directories user uucp
# and vornexec (root) can read. rmail and rnews keep their names: COMMANDS
# pins a program by its path and names it by its base name.
BIN=$MTA_ROOT/bin
mkdir -p "$BIN/alpha" "$BIN/beta"
for n in alpha beta; do
  mta_uux_wrapper "$BIN/$n/vornx" "$VORNX" "VORNSYSRC=$E2E/$n/vorn.rc" VORNUSRRC=uucp.rc TZ=UTC0
done
mta_node alpha "$AD" "$BIN/alpha/vornx" beta "$BD" || exit 1
mta_node beta "$BD" "$BIN/beta/vornx" alpha "$AD" || exit 1
mta_user alpha alice rita fred || exit 1
mta_user beta bob || exit 1
mta_rmail_wrapper alpha "$BIN/alpha/rmail"
mta_rmail_wrapper beta "$BIN/beta/rmail"
news_node beta
news_rnews_wrapper beta "$BIN/beta/rnews"
# beta's Postfix takes no message over 20000 bytes: its sendmail refuses
# T_X3 (40 KB), so that the real rmail fails; T_X1 and the notices are far
# smaller.
mta_conf beta 'message_size_limit = 20000'

# alpha's second transport: mail for relay.example.org goes to beta's
# rsmtp, which beta does not permit.
ALPHA_ETC=$(mta_config_dir alpha)
printf 'relay.example.org rsmtp:beta\n' >>"$ALPHA_ETC/transport"
cat >>"$ALPHA_ETC/master.cf" <<EOF
rsmtp     unix  -       n       n       -       -       pipe
  flags=Fqhu user=$MTA_UUCP_USER argv=$BIN/alpha/vornx -r -n -z -a\$sender - \$nexthop!rsmtp (\$recipient)
EOF

# The nodes: notices through their own Postfix; each runs only rmail (and
# beta rnews) for the other. The spools belong to uucp as the package
# installs them (2770: the directories the root daemons make below them
# keep the group and are group-writable), so that uucp's vornx can queue.
for n in alpha beta; do
  echo "mailprogram=$MTA_SENDMAIL -C $(mta_config_dir "$n") -oi -t" >>"$E2E/$n/vorn.rc"
  chown uucp:uucp "$E2E/$n/spool"
  chmod 2770 "$E2E/$n/spool"
done
set_permissions alpha "SENDFILES=yes COMMANDS=$BIN/alpha/rmail"
set_permissions beta "SENDFILES=yes COMMANDS=$BIN/beta/rmail:$BIN/beta/rnews"
if ! setpriv --reuid=uucp --regid=uucp --clear-groups test -r "$A/vorn.rc" -a -w "$A/spool"; then
  fail "user uucp cannot read alpha's configuration or write its spool"
  finish
fi

mta_start alpha || { fail "alpha's Postfix does not start"; finish; }
mta_start beta || { fail "beta's Postfix does not start"; finish; }

# --- helpers -------------------------------------------------------------------
# call NAME CALLER: the caller calls the other node, which answers; both
# run vornexec after the call. Waits for both vornexec passes.
call() {
  local name=$1 caller=$2 answerer before_a before_b
  if [ "$caller" = alpha ]; then answerer=beta; else answerer=alpha; fi
  before_a=$(vornexec_passes alpha)
  before_b=$(vornexec_passes beta)
  start_slave "$name-$answerer" "$answerer" -U || return 1
  set_systems "$caller" "$(address_of)" "$PROTO"
  run_master "$name-$caller" "$caller" -s "$answerer" -U
  check_code "$EXIT_CODE" 0 "$name: the calling daemon ($caller)"
  wait_exit "$SLAVE_PID" 60 || fail "$name: the answering daemon did not end"
  check_code "$EXIT_CODE" 0 "$name: the answering daemon ($answerer)"
  wait_until 30 passes_above alpha "$before_a" || fail "$name: alpha's vornexec did not finish"
  wait_until 30 passes_above beta "$before_b" || fail "$name: beta's vornexec did not finish"
  wait_until 30 no_node_procs || fail "$name: still running: $(node_procs | tr '\n' ' ')"
}
# node_procs: the live processes that carry a node's configuration in their
# environment: the daemons, the vornexec they start (which ends after its
# last log line), vornx.
node_procs() {
  local f pid
  for f in $(grep -lzE -- "^VORNSYSRC=$E2E/(alpha|beta)/vorn.rc\$" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ "$pid" != "$$" ] && _mta_alive "$pid" && echo "$pid"
  done
}
no_node_procs() { [ -z "$(node_procs)" ]; }
# The passes of the node's vornexec: each ends with its summary line, or
# says it had nothing to run.
vornexec_passes() {
  local n
  n=$(grep -cE 'vornexec: ([a-z]+: [0-9]+ run|nothing to run for )' "$E2E/$1/spool/vornexec.log" 2>/dev/null)
  echo "${n:-0}"
}
passes_above() { [ "$(vornexec_passes "$1")" -gt "$2" ]; }

# sent_count NODE RECIPIENT TRANSPORT: the node's Postfix handed mail for
# RECIPIENT to TRANSPORT that many times.
sent_count() {
  local n
  n=$(grep -cE "to=<$2>.* relay=$3,.* status=sent" "$(mta_log "$1")" 2>/dev/null)
  echo "${n:-0}"
}
sent_at_least() { [ "$(sent_count "$1" "$2" "$3")" -ge "$4" ]; }
# wait_sent NODE RECIPIENT TRANSPORT COUNT WHAT: waits until the node's
# Postfix passed mail for the recipient on COUNT times and its queue is empty.
wait_sent() {
  if ! wait_until 30 sent_at_least "$1" "$2" "$3" "$4"; then
    fail "$5: $1's Postfix did not pass mail for $2 to $3"
    grep -F "$2" "$(mta_log "$1")" | tail -n 5
    return 1
  fi
  mta_wait_queue_empty "$1" 30 || fail "$5: $1's Postfix queue does not empty"
  pass
}
# vornx_as_uucp NODE INPUT ARGS...: vornx as user uucp, the spool's owner.
vornx_as_uucp() {
  local node=$1 input=$2
  shift 2
  (cd / && exec setpriv --reuid=uucp --regid=uucp --clear-groups env -i "${E2E_ENV[@]}" PATH="$PATH" \
    VORNSYSRC="$E2E/$node/vorn.rc" VORNUSRRC=uucp.rc "$VORNX" "$@" <"$input" >>"$E2E/vornx.out" 2>&1)
  VORNX_CODE=$?
}
# message FILE TOKEN FROM TO SUBJECT [BODY-BYTES]: a message with a few
# headers of its own; a body of BODY-BYTES bytes of text when given.
message() {
  {
    printf 'From: Sender <%s>\nTo: %s\nSubject: %s\nDate: Mon, 04 Jan 2027 10:00:00 +0000\n' "$3" "$4" "$5"
    printf 'Message-ID: <%s@%s>\nX-Crossing: %s\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n' \
      "$2" "$AD" "$2"
    printf 'Token %s.\nFrom here on the body: a line that starts with From, and a dot alone:\n.\n' "$2"
    [ -n "${6:-}" ] && head -c "$6" /dev/zero | tr '\0' 'x' | fold -w 72
    printf 'End of %s.\n' "$2"
  } >"$1"
}

# --- 1. mail and news from alpha to beta ------------------------------------
message "$E2E/m1" T_X1 "alice@$AD" "bob@$BD" "crossing T_X1"
mta_sendmail alpha -oi -f "alice@$AD" "bob@$BD" <"$E2E/m1"
wait_sent alpha "bob@$BD" uucp 1 "T_X1"
for i in 1 2 3; do news_article "$E2E/a$i" "<n$i@$AD>" test.crossing "article $i" "body of article $i"; done
news_batch rnews "$E2E/batch-rnews" "$E2E/a1" "$E2E/a2"
news_batch gunbatch "$E2E/batch-gun" "$E2E/a3"
for b in rnews gun; do
  vornx_as_uucp alpha "$E2E/batch-$b" - -z -r -gd 'beta!rnews'
  check_code "$VORNX_CODE" 0 "vornx: the $b batch as send-uucp queues it"
done
vs=$(node_run alpha "$VORNSTAT" -s beta)
check_count "$(grep -c ' Executing rnews ' <<<"$vs")" 2 "vornstat -s beta: the news jobs, as send-uucp counts them"
check_count "$(grep -c " Executing rmail bob@$BD " <<<"$vs")" 1 "vornstat -s beta: the mail job"
check_count "$(find "$A/spool/beta" -type f -printf '%u\n' | sort -u)" uucp "user uucp queued the jobs"

call one alpha
if mta_wait_mailbox beta bob T_X1 30; then pass; else fail "T_X1 did not reach bob's mailbox"; fi
mid=$(grep -m1 '^Message-ID:' "$E2E/m1" | cut -d' ' -f2)
if mta_check_message beta bob T_X1 "alice@$AD" "Subject: crossing T_X1" "From: Sender <alice@$AD>" \
  "To: bob@$BD" "Message-ID: $mid" "X-Crossing: T_X1" "Date: Mon, 04 Jan 2027 10:00:00 +0000"; then
  pass
else
  fail "T_X1 in bob's mailbox: once, with its envelope sender and headers"
fi
# The body arrived unchanged (mbox quoting aside).
body_box=$(sed -n '/^Token T_X1\./,/^End of T_X1\./p' "$(mta_mailbox beta bob)")
check_count "$body_box" "$(sed -n '/^Token T_X1\./,/^End of T_X1\./{s/^From />From /;p}' "$E2E/m1")" "T_X1: the body"
check_log "$MTA_ROOT/beta/rmail.log" "uid=0 machine=alpha .*args=bob@$BD\$" "beta's rmail ran for alpha"
for i in 1 2 3; do
  if news_check_article beta "<n$i@$AD>" alpha "$E2E/a$i"; then pass; else fail "article n$i on beta"; fi
done
check_count "$(news_refusals beta)" 0 "rnews refused nothing"
check_count "$(mta_count_messages alpha alice T_X1)" 0 "no bounce of T_X1 to alice"
check_count "$(files_in "$A/spool/beta")" "" "alpha's queue for beta is empty"

# --- 2. a refused command and a failing rmail: one notice each ---------------
message "$E2E/m2" T_X2 "rita@$AD" "smtp-user@relay.example.org" "refused T_X2"
mta_sendmail alpha -oi -f "rita@$AD" "smtp-user@relay.example.org" <"$E2E/m2"
wait_sent alpha "smtp-user@relay.example.org" rsmtp 1 "T_X2"
message "$E2E/m3" T_X3 "fred@$AD" "bob@$BD" "too big T_X3" 40000
mta_sendmail alpha -oi -f "fred@$AD" "bob@$BD" <"$E2E/m3"
wait_sent alpha "bob@$BD" uucp 2 "T_X3"
vs=$(node_run alpha "$VORNSTAT" -s beta)
check_count "$(grep -c ' Executing rsmtp smtp-user@relay.example.org ' <<<"$vs")" 1 "vornstat: the rsmtp job"

call two alpha
check_log "$B/spool/vornexec.log" "rsmtp smtp-user@relay.example.org for alpha!uucp refused" \
  "beta's vornexec refused rsmtp"
check_log "$B/spool/vornexec.log" "rmail bob@$BD for alpha!uucp failed: exit status [1-9]" "beta's rmail failed for T_X3"
check_count "$(mta_count_messages beta bob T_X3)" 0 "T_X3 did not reach bob"
# The notices leave beta's Postfix through its uucp transport.
wait_sent beta "rita@$AD" uucp 1 "the notice of T_X2"
wait_sent beta "fred@$AD" uucp 1 "the notice of T_X3"

call three alpha
for u in rita fred; do
  mta_wait_mailbox alpha "$u" "Execution failed" 30 || fail "no notice in $u's mailbox"
done
check_log "$MTA_ROOT/alpha/rmail.log" "uid=0 machine=beta .*args=rita@$AD\$" "alpha's rmail ran for beta"
if mta_check_message alpha rita "Execution failed" "root@$BD" "Subject: Execution failed" "To: rita@$AD" \
  "From: UUCP execution <uucp@$BD>"; then pass; else fail "rita's notice"; fi
if mta_check_message alpha fred "Execution failed" "root@$BD" "Subject: Execution failed" "To: fred@$AD" \
  "From: UUCP execution <uucp@$BD>"; then pass; else fail "fred's notice"; fi
check_log "$(mta_mailbox alpha rita)" "rsmtp smtp-user@relay.example.org" "rita's notice names the command"
check_log "$(mta_mailbox alpha rita)" "not permitted" "rita's notice says it was refused"
check_log "$(mta_mailbox alpha fred)" "^    rmail bob@$BD\$" "fred's notice names rmail"
check_log "$(mta_mailbox alpha fred)" "^    .*message file too big" "fred's notice quotes rmail's error"
check_count "$(mta_count_messages alpha fred T_X3)" 0 "fred's notice does not return the message"

# --- 3. another call each way: nothing again, nothing loops -------------------
call four alpha
call five beta
check_count "$(mta_count_messages alpha rita "Execution failed")" 1 "rita still has one notice"
check_count "$(mta_count_messages alpha fred "Execution failed")" 1 "fred still has one notice"
check_count "$(mta_count_messages beta bob T_X1)" 1 "bob still has T_X1 once"
check_count "$(mta_count_messages beta bob "Execution failed")" 0 "no notice went to bob"
check_count "$(mta_count_messages beta bob T_X3)" 0 "T_X3 never reached bob"
# (Every message holds the empty text: alice's mailbox stays empty.)
check_count "$(mta_count_messages alpha alice "")" 0 "alice got nothing back"
for i in 1 2 3; do check_count "$(news_count beta "<n$i@$AD>")" 1 "article n$i still once"; done
check_count "$(grep -c 'exit status' "$A/spool/vornexec.log")" 2 "alpha ran two jobs (the notices)"
check_count "$(grep -c 'uid=0' "$MTA_ROOT/beta/rmail.log")" 2 "beta's rmail ran twice (T_X1, T_X3)"
check_count "$(grep -c 'uid=0' "$MTA_ROOT/alpha/rmail.log")" 2 "alpha's rmail ran twice (the notices)"
for n in alpha beta; do
  check_count "$(mta_queue_count "$n")" 0 "$n's Postfix queue is empty"
  check_count "$(files_in "$E2E/$n/spool/$([ "$n" = alpha ] && echo beta || echo alpha)")" "" \
    "$n's queue for the other is empty"
done

# --- the crossing of T_X1 in the logs -----------------------------------------
# Its execute file, as beta's vornexec names it. The job has one input, its
# standard input, so both nodes speaking E send it as one E command: the
# data file D.<name> in both transfer logs, and beta wrote the execute file
# itself under the data file's name.
xline=$(grep -m1 " rmail bob@$BD for alpha!uucp: exit status 0" "$B/spool/vornexec.log")
xname=$(sed -n 's/.* vornexec: \(X\.[^ ]*\) .*/\1/p' <<<"$xline")
dname=D.${xname#X.}
check_count "$(grep -cE " E $dname .* -> " "$A/spool/syslog")" 1 "alpha's transfer log: T_X1 as one E"
check_count "$(grep -cE " E $dname .* <- " "$B/spool/syslog")" 1 "beta's transfer log: T_X1 as one E"
if [ "$E2E_FAILED" -ne 0 ]; then
  # finish shows the nodes' logs; the mail systems' logs and queues too.
  for n in alpha beta; do
    echo "=== $n's maillog (last 40 lines)"
    tail -n 40 "$(mta_log "$n")"
    echo "=== $n's Postfix queue"
    (cd "$MTA_ROOT/$n/queue" && find maildrop incoming active deferred hold -type f 2>/dev/null)
  done
  # A transport program or a vornexec that hangs shows here.
  left=$( (mta_procs alpha; mta_procs beta; node_procs) | sort -un | tr '\n' , | sed 's/,$//')
  echo "=== processes of the mail systems and the nodes"
  [ -n "$left" ] && ps -o pid,ppid,user,etime,stat,args -p "$left"
else
  echo "=== the crossing of T_X1"
  grep -h "to=<bob@$BD>.*relay=uucp" "$(mta_log alpha)" | head -n 1 | sed 's/^/alpha maillog:  /'
  grep -h " $dname " "$A/spool/syslog" | sed 's/^/alpha syslog:   /'
  grep -h " $dname " "$B/spool/syslog" | sed 's/^/beta syslog:    /'
  echo "beta vornexec:  $xline"
  grep -h "to=<bob@$BD>.*relay=virtual" "$(mta_log beta)" | head -n 1 | sed 's/^/beta maillog:   /'
fi
finish
