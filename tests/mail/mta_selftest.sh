#!/usr/bin/env bash
# Self-test of the private Postfix instances (mta_lib.sh): two instances,
# alpha and beta, run at once; local delivery, the uucp transport and its
# argv, the rmail wrapper in a clean environment, and how the transport
# program's exit code defers or bounces a message.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/harness.sh"
. "$HERE/mta_lib.sh"

mt_begin 150
mta_setup

A=alpha.test
B=beta.test
mkdir "$MTA_ROOT/bin"
mta_recorder "$MTA_ROOT/bin/record-alpha" "$MTA_ROOT/calls-alpha"
# alpha's program gets a setting through a wrapper, beta's none.
mta_uux_wrapper "$MTA_ROOT/bin/uux-alpha" "$MTA_ROOT/bin/record-alpha" "VORNSYSRC=$MTA_ROOT/alpha conf/vorn.rc"
mta_recorder "$MTA_ROOT/bin/uux-beta" "$MTA_ROOT/calls-beta"
# alpha routes beta.test (and its subdomains) to beta, nothing else;
# beta sends everything that is not its own to alpha.
mta_node alpha $A "$MTA_ROOT/bin/uux-alpha" beta beta.test || exit 1
mta_node beta $B "$MTA_ROOT/bin/uux-beta" alpha || exit 1
mta_user alpha alice bob || exit 1
mta_user beta carol dave || exit 1
mt_check "alpha starts" mta_start alpha
mt_check "beta starts beside it" mta_start beta
[ "$MT_FAILED" -eq 0 ] || mt_finish
mt_check "two masters run" test "${MTA_MASTER[alpha]}" != "${MTA_MASTER[beta]}"

# calls_with DIR TEXT: the number of finished recorder calls with TEXT.
calls_with() { mta_recorded "$1" "$2" | wc -l; }
wait_calls() { # DIR TEXT COUNT SECONDS
  local i
  for ((i = 0; i < $4 * 20; i++)); do
    [ "$(calls_with "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.05
  done
  return 1
}

# --- local delivery on both nodes at once ------------------------------------
# Each message is found by a token in its subject and body, T_ and a name:
# the underscore keeps it apart from queue ids and dates in the headers.
mta_send alpha bob@$A alice@$A "local T_L1" "body of T_L1"
mta_send beta carol@$B dave@$B "local T_L2" "body of T_L2"
mt_check "alpha delivers locally" mta_wait_mailbox alpha alice T_L1 30
mt_check "beta delivers locally" mta_wait_mailbox beta dave T_L2 30
mt_check "alpha's queue empties" mta_wait_queue_empty alpha 30
mt_check "beta's queue empties" mta_wait_queue_empty beta 30
mt_check "T_L1 arrived once with its envelope sender and headers" \
  mta_check_message alpha alice T_L1 bob@$A "Subject: local T_L1" "From: bob@$A" "To: alice@$A"
mt_check "T_L2 arrived once with its envelope sender and headers" \
  mta_check_message beta dave T_L2 carol@$B "Subject: local T_L2" "From: carol@$B" "To: dave@$B"
mt_same "nothing of T_L1 reached beta" "$(mta_count_messages beta alice T_L1)" 0
mt_same "the transport did not run for local mail" "$(calls_with "$MTA_ROOT/calls-alpha" T_L1)" 0
# A user the node does not have: one bounce, no mailbox.
mta_send alpha bob@$A nobody-here@$A "local T_L3" "body of T_L3"
mt_check "an unknown user bounces" mta_wait_mailbox alpha bob T_L3 30
mt_check "T_L3's bounce: one, from the null sender" mta_check_message alpha bob T_L3 ""
mt_check "no mailbox for the unknown user" test ! -e "$(mta_mailbox alpha nobody-here)"

# --- the uucp transport ------------------------------------------------------
mta_send alpha bob@$A carol@$B "uucp T_U1" "body of T_U1"
mt_check "T_U1 goes to the uucp transport" wait_calls "$MTA_ROOT/calls-alpha" T_U1 1 30
mt_check "alpha's queue empties after T_U1" mta_wait_queue_empty alpha 30
u1=$(mta_recorded "$MTA_ROOT/calls-alpha" T_U1 | head -n 1)
mt_same "T_U1: one call" "$(calls_with "$MTA_ROOT/calls-alpha" T_U1)" 1
mt_same "T_U1: argv" "$(tr '\n' ' ' <"$u1/argv")" "-r -n -z -abob@$A - beta!rmail (carol@$B) "
mt_same "T_U1: run as uucp" "$(cat "$u1/user")" uucp
mt_check "T_U1: the wrapper's setting reaches the program" grep -qx "VORNSYSRC=$MTA_ROOT/alpha conf/vorn.rc" "$u1/env"
mt_check "T_U1: the instance's MAIL_CONFIG too" grep -qx "$(mta_env alpha)" "$u1/env"
mt_check "T_U1: the input starts with a From_ line of the sender" \
  grep -Eq "^From bob@$A  [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\$" <(head -n 1 "$u1/input")
mt_check "T_U1: the headers follow" grep -qx "Subject: uucp T_U1" "$u1/input"
mt_check "T_U1: the body follows" grep -qx "body of T_U1" "$u1/input"

# Two recipients of the neighbour's domain and a subdomain: one call.
mta_send alpha bob@$A "dave@$B,eve@sub.$B" "uucp T_U2" "body of T_U2"
mt_check "T_U2 goes to the uucp transport" wait_calls "$MTA_ROOT/calls-alpha" T_U2 1 30
u2=$(mta_recorded "$MTA_ROOT/calls-alpha" T_U2 | head -n 1)
mt_same "T_U2: one call" "$(calls_with "$MTA_ROOT/calls-alpha" T_U2)" 1
mt_same "T_U2: argv head" "$(head -n 6 "$u2/argv" | tr '\n' ' ')" "-r -n -z -abob@$A - beta!rmail "
mt_same "T_U2: one argument per recipient" "$(tail -n +7 "$u2/argv" | sort | tr '\n' ' ')" \
  "(dave@$B) (eve@sub.$B) "
mt_check "alpha's queue empties after T_U2" mta_wait_queue_empty alpha 30

# A domain alpha has no route for bounces and does not reach the transport.
mta_send alpha bob@$A x@gamma.test "uucp T_U3" "body of T_U3"
mt_check "T_U3 bounces back to the sender" mta_wait_mailbox alpha bob T_U3 30
mt_check "T_U3's bounce: one, from the null sender" mta_check_message alpha bob T_U3 ""
mt_same "T_U3 did not reach the transport" "$(calls_with "$MTA_ROOT/calls-alpha" T_U3)" 0
mt_check "alpha's queue empties after T_U3" mta_wait_queue_empty alpha 30

# --- rmail on the receiving node, in a clean environment ---------------------
mta_rmail_wrapper beta "$MTA_ROOT/bin/rmail-beta"
clean=(env -i PATH=/usr/sbin:/usr/bin:/bin UU_MACHINE=alpha UU_USER=uucp HOME=/ LANG=C)
# What the transport got (the From_ line of the pipe) is what beta receives.
"${clean[@]}" "$MTA_ROOT/bin/rmail-beta" carol@$B <"$u1/input"
mt_same "rmail takes T_U1" "$?" 0
mt_check "T_U1 arrives on beta" mta_wait_mailbox beta carol T_U1 30
msgid=$(grep -m1 -i '^Message-Id:' "$u1/input" | cut -d' ' -f2)
mt_check "T_U1 on beta: once, sender from the From_ line, headers intact" \
  mta_check_message beta carol T_U1 bob@$A "Subject: uucp T_U1" "From: bob@$A" "To: carol@$B" "Message-Id: $msgid"
mt_check "the wrapper notes its call" \
  grep -q "uid=0 machine=alpha user=uucp args=carol@$B" "$(dirname "$(mta_config_dir beta)")/rmail.log"
# The classic form: a bare user and "remote from".
printf 'From bob  Mon Jan  4 10:00:00 2027 remote from alpha\nSubject: rmail T_R1\n\nbody of T_R1\n' |
  "${clean[@]}" "$MTA_ROOT/bin/rmail-beta" dave@$B
mt_same "rmail takes T_R1" "$?" 0
mt_check "T_R1 arrives on beta" mta_wait_mailbox beta dave T_R1 30
mt_check "T_R1: the sender is host!user from the From_ line" \
  mta_check_message beta dave T_R1 bob@alpha "Subject: rmail T_R1"
# Not root: postdrop refuses the private configuration, rmail says "retry".
printf 'From bob  Mon Jan  4 10:00:00 2027 remote from alpha\nSubject: rmail T_R2\n\nR2\n' |
  setpriv --reuid=uucp --regid=uucp --clear-groups "${clean[@]}" "$MTA_ROOT/bin/rmail-beta" dave@$B 2>/dev/null
mt_same "rmail run by uucp fails temporarily" "$?" 75
mt_check "beta's queue empties" mta_wait_queue_empty beta 30
mt_same "T_R2 was not delivered" "$(mta_count_messages beta dave T_R2)" 0

# --- exit codes of the transport's program ------------------------------------
# 75: deferred, the message stays queued; once the program succeeds a
# flush delivers it.
echo 75 >"$MTA_ROOT/calls-alpha/exit"
mta_send alpha bob@$A frank@$B "defer T_D1" "body of T_D1"
mt_check "exit 75 defers" mta_wait_log alpha "to=<frank@$B>.*status=deferred" 30
mt_same "T_D1 stays queued" "$(mta_queue_count alpha)" 1
mt_same "T_D1: one call" "$(calls_with "$MTA_ROOT/calls-alpha" T_D1)" 1
mt_same "T_D1: no bounce" "$(mta_count_messages alpha bob T_D1)" 0
echo 0 >"$MTA_ROOT/calls-alpha/exit"
mta_flush alpha
mt_check "T_D1 is tried again after a flush" wait_calls "$MTA_ROOT/calls-alpha" T_D1 2 30
mt_check "T_D1 leaves the queue" mta_wait_queue_empty alpha 30
mt_same "T_D1: still no bounce" "$(mta_count_messages alpha bob T_D1)" 0

# 67 and 68: bounced, one bounce to the sender, nothing left queued.
for code in 67:5.1.1 68:5.1.2; do
  n=${code%%:*} dsn=${code#*:}
  echo "$n" >"$MTA_ROOT/calls-alpha/exit"
  mta_send alpha bob@$A "gina$n@$B" "bounce T_B$n" "body of T_B$n"
  mt_check "exit $n bounces ($dsn)" mta_wait_log alpha "to=<gina$n@$B>.*dsn=$dsn, status=bounced" 30
  mt_check "T_B$n: the bounce reaches the sender" mta_wait_mailbox alpha bob "T_B$n" 30
  mt_check "alpha's queue empties after T_B$n" mta_wait_queue_empty alpha 30
  mt_check "T_B$n: one bounce, from the null sender" mta_check_message alpha bob "T_B$n" ""
  mt_same "T_B$n: one call" "$(calls_with "$MTA_ROOT/calls-alpha" "T_B$n")" 1
done

# The whole table: which codes defer and which bounce. Deferred messages
# stay queued, so this comes last.
declare -A verdict=([1]=bounced [2]=bounced [64]=bounced [65]=bounced [66]=bounced [69]=bounced
  [70]=bounced [71]=deferred [72]=bounced [73]=bounced [74]=bounced [75]=deferred [76]=bounced
  [77]=bounced [78]=bounced [100]=bounced [126]=bounced [kill]=deferred)
for n in "${!verdict[@]}"; do
  echo "$n" >"$MTA_ROOT/calls-alpha/exit"
  mta_send alpha bob@$A "code-$n@$B" "code T_C$n" "body of T_C$n"
  if ! mta_wait_log alpha "to=<code-$n@$B>.*status=(deferred|bounced)" 30; then
    mt_fail "exit $n: no verdict"
    continue
  fi
  got=$(grep -E "to=<code-$n@$B>.*status=" "$(mta_log alpha)" | sed -E 's/.*status=([a-z]+).*/\1/')
  mt_same "exit $n: ${verdict[$n]}" "$got" "${verdict[$n]}"
done
rm -f "$MTA_ROOT/calls-alpha/exit"

# --- stopping ----------------------------------------------------------------
masters="${MTA_MASTER[alpha]} ${MTA_MASTER[beta]}"
reapers="${MTA_REAPER[alpha]} ${MTA_REAPER[beta]}"
mt_check "alpha stops" mta_stop alpha
mt_same "nothing of alpha is left" "$(mta_procs alpha)" ""
mt_check "beta still runs" test -n "$(mta_procs beta)"
mt_check "beta stops" mta_stop beta
mt_same "nothing of beta is left" "$(mta_procs beta)" ""
# Not even zombies: the reaper took the daemons the masters left.
mt_same "no process in the masters' sessions" "$(for m in $masters; do pgrep -s "$m"; done)" ""
mt_same "the reapers ended" "$(for r in $reapers; do ps -o pid= -p "$r"; done)" ""

mt_finish
