#!/usr/bin/env bash
# vornstat expire over a real spool: jobs queued with vornx and vornq and
# aged with touch are removed whole (work, data and execute files) after
# "expirework" days, each requester told through a stand-in mail program
# (a mail job's notice names the addressee and quotes the message's first
# lines); a recent job, a job of another system (-s) and -n stay; failed
# jobs go after "expirefailed" days. A neighbour whose calls have failed
# for longer than "deadneighbour" hours gets one postmaster notice, a second
# run none, and a real call after it the recovery notice from the daemon.
# Needs VORNLINK, VORN_BIN and VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
VORNSTAT=$VORN_BIN/vornstat
VORNX=$VORN_BIN/vornx
A=$E2E/alpha
ME=$(id -un)

make_node alpha beta
make_node beta alpha
link tcp
gamma_line="gamma Never out 38400 127.0.0.1:1 t"
echo "$gamma_line" >>"$A/systems"

# The stand-in mail program: each message in a directory of its own.
mkdir -p "$E2E/bin" "$E2E/mail"
printf '#!/bin/sh\nd=$(mktemp -d "%s/mail/m.XXXXXX")\nprintf "%%s\\n" "$@" >"$d/args"\ncat >"$d/input"\n' \
  "$E2E" >"$E2E/bin/notice"
chmod +x "$E2E/bin/notice"
echo "mailprogram=$E2E/bin/notice -oi -t" >>"$A/vorn.rc"

vs() {
  OUT=$(node_run alpha "$VORNSTAT" "$@" 2>&1)
  CODE=$?
}
has() { if grep -Eq -- "$1" <<<"$OUT"; then pass; else fail "$2: no line matching '$1' in"$'\n'"$OUT"; fi; }
# mails_with REGEX: how many recorded messages have a line matching.
mails_with() { grep -lE -- "$1" "$E2E"/mail/*/input 2>/dev/null | wc -l; }
mail_count() { find "$E2E/mail" -name input | wc -l; }
queue_files() { files_in "$A/spool/$1" | wc -l; }
# vx INPUT ARGS...: vornx as alpha with INPUT as its standard input.
vx() {
  local input=$1
  shift
  (cd "$E2E" && exec env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$A/vorn.rc" VORNUSRRC=uucp.rc \
    "$VORNX" "$@" <"$input" >>"$E2E/vornx.out" 2>&1) || fail "vornx $*"
}
# new_file DIRECTORY: the one file there that no earlier call named.
touch "$E2E/seen"
new_file() {
  local f
  f=$(find "$1" -type f | LC_ALL=C sort | LC_ALL=C comm -23 - <(LC_ALL=C sort "$E2E/seen") | head -n 1)
  echo "$f" >>"$E2E/seen"
  echo "$f"
}

# --- the queue --------------------------------------------------------------------
{
  echo "From: $ME@alpha.example.org"
  echo "To: bob@beta.example"
  echo "Subject: the lost one"
  echo
  for i in $(seq 1 80); do echo "body line $i"; done
} >"$E2E/message"
vx "$E2E/message" -r - 'beta!rmail' '(bob@beta.example)'
MAILJOB=$(new_file "$A/spool/beta/C")
new_file "$A/spool/beta/D" >/dev/null
new_file "$A/spool/beta/D" >/dev/null
echo "small" >"$A/public/small.txt"
queue alpha beta send "$A/public/small.txt" '~/in/'
SENDJOB=$(new_file "$A/spool/beta/C")
new_file "$A/spool/beta/D" >/dev/null
queue alpha beta send "$A/public/small.txt" '~/in/gone.txt'
GONEJOB=$(new_file "$A/spool/beta/C")
# Its data file went missing.
rm -f "$(new_file "$A/spool/beta/D")"
queue alpha beta send "$A/public/small.txt" '~/in/recent.txt'
RECENTJOB=$(new_file "$A/spool/beta/C")
queue alpha gamma send "$A/public/small.txt" '~/in/'
GAMMAJOB=$(new_file "$A/spool/gamma/C")
touch -d '8 days ago' "$MAILJOB" "$SENDJOB" "$GONEJOB" "$GAMMAJOB"
touch -d '6 days ago' "$RECENTJOB"

# Failed jobs set aside by vornexec: one past expirefailed, one not.
F=$A/spool/.vornexec/beta/failed
for leaf in X.betaN0001.1 X.betaN0002.2; do
  mkdir -p "$F/$leaf/files"
  echo "${leaf%.*} 1700000000" >"$F/$leaf/id"
  printf 'U bob beta\nC rmail x\n' >"$F/$leaf/job"
  echo "refused" >"$F/$leaf/reason"
done
touch -d '15 days ago' "$F/X.betaN0001.1"
touch -d '13 days ago' "$F/X.betaN0002.2"

# --- -n: named, nothing removed --------------------------------------------------------
before_beta=$(queue_files beta)
vs expire -n
check_code "$CODE" 0 "expire -n"
has "^would expire C\.beta.* for beta by $ME, queued " "expire -n: names an old job"
check_count "$(grep -c '^would expire ' <<<"$OUT")" 4 "expire -n: the four old jobs"
has "^would remove the failed job X\.betaN0001 from beta" "expire -n: the old failed job"
check_count "$(queue_files beta)" "$before_beta" "expire -n removes nothing"
check_count "$(mail_count)" 0 "expire -n sends nothing"

# --- expire -s beta ----------------------------------------------------------------------
vs expire -s beta
check_code "$CODE" 0 "expire -s beta"
for gone in "$MAILJOB" "$SENDJOB" "$GONEJOB" "$F/X.betaN0001.1"; do check_missing "$gone" "expire"; done
for kept in "$RECENTJOB" "$GAMMAJOB" "$F/X.betaN0002.2"; do
  if [ -e "$kept" ]; then pass; else fail "expire removed ${kept#"$E2E"/}"; fi
done
# What stays of beta's queue is the recent job: its work and data file.
check_count "$(queue_files beta)" 2 "expire: the old jobs' data and execute files are gone"
check_count "$(mail_count)" 3 "expire: one notice per job"
check_count "$(grep -lx -- '-t' "$E2E"/mail/*/args | wc -l)" 3 "the mail program's arguments"
mailnote=$(grep -lE '^Subject: Mail not delivered' "$E2E"/mail/*/input)
check_count "$(wc -l <<<"$mailnote")" 1 "the mail job's notice"
check_count "$(grep -c "^To: $ME$" "$mailnote")" 1 "the notice goes to the requester"
check_count "$(grep -c '^    bob@beta.example$' "$mailnote")" 1 "the notice names the addressee"
check_count "$(grep -c '^    Subject: the lost one$' "$mailnote")" 1 "the notice quotes the message's headers"
check_count "$(grep -c '^    body line 46$' "$mailnote")" 1 "the notice quotes the first lines"
check_count "$(grep -c '^    body line 47$' "$mailnote")" 0 "the excerpt stops at 50 lines"
check_count "$(mails_with '^Subject: Job expired')" 2 "the transfers' notices"
check_count "$(mails_with "send $A/public/small.txt to beta!~/in/gone.txt")" 1 \
  "a job without its data file is told too"
check_log "$A/spool/vornstat.log" "expire: C\.beta.* for beta by $ME, queued .*: removed, told $ME" "the log"
check_count "$(grep -c 'expire: C\.' "$A/spool/vornstat.log")" 3 "one log line per job"
check_log "$A/spool/vornstat.log" "expire: failed job X\.betaN0001 from beta" "the failed job's log line"

# Without -s the other system's old job goes as well.
vs expire
check_code "$CODE" 0 "expire"
check_missing "$GAMMAJOB" "expire: gamma's job"
check_count "$(mail_count)" 4 "expire: gamma's requester told"

# --- the postmaster ------------------------------------------------------------------------
now=$(date +%s)
node_run alpha "$VORN_BIN/hoststatus_set" beta $((now - 72 * 3600)) $((now - 3600)) 11 $((now - 30 * 86400)) ||
  fail "hoststatus_set"
vs expire -n
has "^would tell the postmaster that beta has failed$" "expire -n: the dead neighbour"
check_count "$(mail_count)" 4 "expire -n tells no postmaster"
vs expire
check_code "$CODE" 0 "expire with a dead neighbour"
since=$(date -d "@$((now - 72 * 3600))" '+%Y-%m-%d %H:%M')
check_count "$(mails_with "^Subject: vornlink: neighbour beta has failed since $since$")" 1 "the postmaster's notice"
dead=$(grep -lE '^Subject: vornlink: neighbour beta has failed' "$E2E"/mail/*/input | head -n 1)
check_count "$(grep -c '^To: postmaster$' "$dead")" 1 "the notice goes to postmaster="
check_count "$(grep -cE '^    queued for it +1 job, 6 bytes$' "$dead")" 1 "the notice tells the queued work"
check_count "$(grep -cE '^    last result +dialFailed$' "$dead")" 1 "the notice tells the last result"
vs expire
check_count "$(mails_with '^Subject: vornlink: neighbour beta')" 1 "a second run tells nothing new"

# A real call reaches beta: the calling daemon tells the recovery.
start_slave call-beta beta
set_systems alpha "$(address_of)" t
echo "$gamma_line" >>"$A/systems"
run_master call-alpha alpha -s beta
check_code "$EXIT_CODE" 0 "the call"
wait_exit "$SLAVE_PID" 30 || fail "the answering daemon did not end"
check_count "$(mails_with '^Subject: vornlink: neighbour beta is reached again$')" 1 "the recovery notice"
check_missing "$A/spool/.neighbours/beta" "the record after the recovery"
vs expire
check_count "$(mails_with '^Subject: vornlink: neighbour beta')" 2 "nothing more after the recovery"

# Not the spool's owner: refused; a bad age is a usage error.
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$E2E"
  chmod -R a+rX "$A"
  OUT=$(cd "$E2E" && env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$A/vorn.rc" VORNUSRRC=uucp.rc \
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$VORNSTAT" expire </dev/null 2>&1)
  check_code $? 2 "expire by someone else"
fi
vs expire -a x
check_code "$CODE" 4 "expire -a without days"

finish
