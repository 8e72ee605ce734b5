#!/usr/bin/env bash
# Two nodes, alpha and beta, each with its own configuration and spool,
# talk over one link (pty, pipes or tcp) with one protocol:
#   1. files queued on both sides are exchanged in one call (role switch):
#      ordinary paths, spool files, files sent from their source, R
#      requests both ways; "syslog", the host status file and the log record
#      the call, and -U starts the remote-execution program;
#   2. a second master run finds no work and exits 5 with its message;
#   3. grades limit what a call sends, on both sides;
#   4. refusals (permissions, REQUEST=no, a "C." destination, a planted
#      link) are answered and the conversation goes on; a caller without
#      SENDFILES=yes gets no work.
# Usage: conversation.sh pty|pipes|tcp PROTOCOL [multitask]
#   multitask: both nodes run with the option "multitask" (private logs
#   merged at exit, "syslog" opened for each record).
. "$(dirname "$0")/lib.sh"
LINK_KIND=${1:?link}
PROTO=${2:?protocol}
NODE_OPTIONS=${3:-}

make_node alpha beta
make_node beta alpha
link "$LINK_KIND"

# random_file PATH BYTES
random_file() { head -c "$2" /dev/urandom >"$1"; }

A=$E2E/alpha
B=$E2E/beta
mkdir -p "$A/public/src" "$B/src"
random_file "$A/public/src/big.bin" 300000
random_file "$A/public/src/direct.txt" 8192   # whole buffers and packets
random_file "$A/public/src/small.txt" 700
: >"$A/public/src/empty"
random_file "$B/public/out/fetch.bin" 70000
random_file "$B/src/back.bin" 200000
random_file "$A/public/src/mail.D" 900
random_file "$A/public/src/mail.X" 120
random_file "$A/public/out/fromalpha.bin" 32768

# call NAME [MASTER ARGS...]: beta answers, alpha calls it; MASTER_CODE and
# SLAVE_CODE.
call() {
  local name=$1
  shift
  SLAVE_CODE=999
  MASTER_CODE=999
  start_slave "$name-beta" beta ${SLAVE_ARGS:-} || return 1
  set_systems alpha "$(address_of)" "$PROTO"
  run_master "$name-alpha" alpha -s beta "$@"
  MASTER_CODE=$EXIT_CODE
  wait_exit "$SLAVE_PID" 60 || fail "$name: the answering daemon did not end"
  SLAVE_CODE=$EXIT_CODE
}
alog() { echo "$A/spool/$1-alpha.log"; }
blog() { echo "$B/spool/$1-beta.log"; }

# --- 1. exchange in both directions, one call ---------------------------------
queue alpha -u tester beta send "$A/public/src/big.bin" '~/in/big.bin'
queue alpha -u tester -c beta send "$A/public/src/direct.txt" '~/in/'
queue alpha -u tester beta send "$A/public/src/empty" '~/in/empty'
queue alpha -u tester -o d beta send "$A/public/src/small.txt" '~/in/sub/dir/small.txt'
queue alpha -u tester beta fetch '~/out/fetch.bin' "$A/public/in/"
queue alpha -u tester beta send "$A/public/src/mail.D" D.alphaB0001
queue alpha -u tester beta send "$A/public/src/mail.X" X.alphaX0001
echo "not for alpha" >"$E2E/private.txt"
ln -s "$E2E/private.txt" "$B/public/out/link.txt"
queue alpha -u tester beta fetch '~/out/link.txt' "$A/public/in/link.txt"
queue beta -u tester alpha send "$B/src/back.bin" '~/in/back.bin'
queue beta -u tester alpha fetch '~/out/fromalpha.bin' "$B/public/in/"

# A stand-in for the remote-execution program, started by -U after the
# conversation from the path the configuration gives; one of the same name
# on PATH is never run.
mkdir -p "$E2E/bin" "$E2E/libexec"
printf '#!/bin/sh\necho "$*" >>"%s/vornexec.log"\n' "$E2E" >"$E2E/libexec/vornexec"
printf '#!/bin/sh\necho "$*" >>"%s/path-vornexec.log"\n' "$E2E" >"$E2E/bin/vornexec"
chmod +x "$E2E/libexec/vornexec" "$E2E/bin/vornexec"
for n in alpha beta; do echo "vornexec=$E2E/libexec/vornexec" >>"$E2E/$n/vorn.rc"; done
PATH=$E2E/bin:$PATH
SLAVE_ARGS=-U call exchange -U
check_code "$MASTER_CODE" 0 "exchange: calling side"
check_code "$SLAVE_CODE" 0 "exchange: answering side"
check_same "$A/public/src/big.bin" "$B/public/in/big.bin" "spooled file sent"
check_same "$A/public/src/direct.txt" "$B/public/in/direct.txt" "file sent from its source into a directory"
check_same "$A/public/src/empty" "$B/public/in/empty" "empty file sent"
check_same "$A/public/src/small.txt" "$B/public/in/sub/dir/small.txt" "file sent with option d"
check_same "$B/public/out/fetch.bin" "$A/public/in/fetch.bin" "file fetched by an R request"
check_same "$B/src/back.bin" "$A/public/in/back.bin" "file sent back after the role switch"
check_same "$A/public/out/fromalpha.bin" "$B/public/in/fromalpha.bin" "file fetched after the role switch"
check_missing "$A/public/in/link.txt" "file fetched through a link in the public directory"
check_log "$(alog exchange)" 'srfile: Remote host denied access to file ~/out/link.txt, reason 2' \
  "RN2 for a link in the public directory"
check_same "$A/public/src/mail.D" "$(files_in "$B/spool/alpha/D")" "data file received into the spool"
check_same "$A/public/src/mail.X" "$(files_in "$B/spool/alpha/X")" "execute file received into the spool"
[ -f "$A/public/src/direct.txt" ] && pass || fail "the source of a direct send was removed"
check_count "$(files_in "$A/spool/beta")" "" "alpha's queue for beta after the call"
check_count "$(files_in "$B/spool/alpha/C")" "" "beta's queue for alpha after the call"
check_count "$(find "$A" "$B" -name '*.tmp' | wc -l)" 0 "temporary files left"
check_log "$(alog exchange)" "connected to beta: .*, $PROTO protocol" "alpha agreed on $PROTO"
check_log "$(blog exchange)" "called by alpha: .*, $PROTO protocol" "beta agreed on $PROTO"
check_log "$(alog exchange)" "sbreak: Switch into slave mode" "alpha handed the master role over"
check_log "$(blog exchange)" "schkdir: Switch into master mode" "beta took the master role"
check_log "$(alog exchange)" "7 files sent, 2 files received" "alpha's call statistics"
wait_until 10 test "$(wc -l <"$E2E/vornexec.log" 2>/dev/null)" = 2
check_log "$E2E/vornexec.log" "^-s beta -x 4$" "alpha started vornexec for beta"
check_log "$E2E/vornexec.log" "^-s alpha -x 4$" "beta started vornexec for alpha"
check_missing "$E2E/path-vornexec.log" "vornexec taken from PATH"
check_log "$(blog exchange)" "2 files sent, 7 files received" "beta's call statistics"

# Transfer log: one record per file and direction, with the sizes.
record='\([0-9]+/[0-9]+-[0-9]{2}:[0-9]{2}:[0-9]{2}\) \(C,[0-9]+,[0-9]+\) \[[^]]*\]'
check_count "$(grep -c ' -> ' "$A/spool/syslog")" 7 "alpha's syslog records of files sent"
check_count "$(grep -c ' <- ' "$A/spool/syslog")" 2 "alpha's syslog records of files received"
check_count "$(grep -c ' <- ' "$B/spool/syslog")" 7 "beta's syslog records of files received"
check_count "$(grep -c ' -> ' "$B/spool/syslog")" 2 "beta's syslog records of files sent"
check_log "$A/spool/syslog" "^beta!tester S $A/public/src/big.bin $record -> 300000 / [0-9]+\.[0-9]{2} secs$" \
  "alpha's record of the spooled file"
check_log "$A/spool/syslog" "^beta!tester R $A/public/in/fetch.bin $record <- 70000 / " "alpha's record of the fetch"
check_log "$B/spool/syslog" "^alpha!tester S $B/public/in/big.bin $record <- 300000 / " "beta's record of the spooled file"
check_log "$B/spool/syslog" "^alpha!tester R $B/public/out/fetch.bin $record -> 70000 / " "beta's record of the fetch"
check_log "$B/spool/syslog" "^alpha!tester S D.alphaB0001 $record <- 900 / " "beta's record of the spool file"

# Host status file: the call succeeded, with its counts.
block=$(hostatus_block "$A/hostatus" beta)
check_count "$(field "$block" 40 2)" 15 "alpha's host status of beta (last call succeeded)"
check_count "$(field "$block" 16 4)/$(field "$block" 20 4)" 7/2 "alpha's files sent/received for beta"
[ "$(field "$block" 24 4)" -ge 305700 ] && pass || fail "alpha's bytes sent for beta: $(field "$block" 24 4)"
block=$(hostatus_block "$B/hostatus" alpha)
check_count "$(field "$block" 16 4)/$(field "$block" 20 4)" 2/7 "beta's files sent/received for alpha"
[ "$(field "$block" 28 4)" -ge 305700 ] && pass || fail "beta's bytes received from alpha: $(field "$block" 28 4)"

# --- 2. nothing left to do -----------------------------------------------------
run_master again alpha -s any
check_code "$EXIT_CODE" 5 "second master run"
check_log "$A/spool/again.log" "No work for requested system or wrong time to call\." \
  "second master run's message"

# --- 3. grades -------------------------------------------------------------------
for g in A C D x; do
  random_file "$A/public/src/grade$g" 3000
  queue alpha -u tester -g "$g" beta send "$A/public/src/grade$g" "~/in/grade$g"
done
# beta's work goes after the role switch, under the grade of the call.
for g in B y; do
  random_file "$B/src/grade$g" 2000
  queue beta -u tester -g "$g" alpha send "$B/src/grade$g" "~/in/grade$g"
done
call grades -g D
check_code "$MASTER_CODE" 0 "grades: calling side"
for g in A C D; do check_same "$A/public/src/grade$g" "$B/public/in/grade$g" "grade $g within the limit D"; done
check_missing "$B/public/in/gradex" "grade x above the limit D"
check_same "$B/src/gradeB" "$A/public/in/gradeB" "beta's grade B work within the limit D"
check_missing "$A/public/in/gradey" "beta's grade y work above the limit D"
check_log "$(blog grades)" "called by alpha: .*, D grade" "the call's grade D reached beta"
check_count "$(files_in "$A/spool/beta/C" | wc -l)" 1 "work files left after the grade-limited call"
check_log "$(alog grades)" "nextGrade: Processing grade D call files" "second pass for grade D"

# Work of a grade the window does not allow is no reason to call.
set_systems alpha "$(address_of)" "$PROTO" Any/C
run_master lowgrade alpha -s any
check_code "$EXIT_CODE" 5 "master run with only grade x work in an Any/C window"
check_log "$A/spool/lowgrade.log" "No work for requested system or wrong time to call\." "its message"

# --- 4. refusals (and a request that fails here) -------------------------------------------------------------------
# beta lets alpha write only into "in", read only "out", and fetch nothing;
# beta's own work for alpha waits until beta calls (SENDFILES=call).
set_permissions beta "READ=out WRITE=in REQUEST=no SENDFILES=call"
# A link planted in beta's public directory leads nowhere else.
echo "beta's own file" >"$E2E/outside.txt"
cp "$E2E/outside.txt" "$E2E/outside.orig"
ln -s "$E2E/outside.txt" "$B/public/in/planted.txt"
rm -f "$E2E/queue.out"
queue alpha -u tester -c beta send "$A/public/src/small.txt" '~/secret/small.txt'
queue alpha -u tester beta fetch '~/out/fetch.bin' "$A/public/in/refused.bin"
queue alpha -u tester -c beta send "$A/public/src/small.txt" C.alphaC0001
queue alpha -u tester -c beta send "$A/public/src/small.txt" '~/in/planted.txt'
random_file "$A/public/src/vanish.txt" 100
queue alpha -u tester -c beta send "$A/public/src/vanish.txt" '~/in/vanish.txt'
rm "$A/public/src/vanish.txt"
queue alpha -u tester -c beta send "$A/public/src/small.txt" '~/in/ok.txt'
# One work file with the six requests in this order (the grade x work
# file stays apart and goes too).
work=()
while IFS= read -r out; do
  line=${out#*: }
  for f in $(files_in "$A/spool/beta/C"); do
    grep -qxF -- "$line" "$f" && work+=("$f")
  done
done <"$E2E/queue.out"
if [ "${#work[@]}" -eq 6 ]; then
  cat "${work[@]}" >"$E2E/merged" && rm -f "${work[@]}" && mv "$E2E/merged" "${work[0]}"
else
  fail "refusals: could not find the six work files (${#work[@]})"
fi
call refusals
check_code "$MASTER_CODE" 0 "refusals: calling side"
check_code "$SLAVE_CODE" 0 "refusals: answering side"
check_missing "$B/public/secret/small.txt" "file outside the writable directories"
check_missing "$A/public/in/refused.bin" "file fetched without REQUEST=yes"
check_same "$A/public/src/small.txt" "$B/public/in/ok.txt" "request after the refusals"
check_same "$A/public/src/gradex" "$B/public/in/gradex" "grade x work sent without a limit"
check_missing "$A/public/in/gradey" "beta's work for a caller without SENDFILES=yes"
check_count "$(files_in "$B/spool/alpha/C" | wc -l)" 1 \
  "beta's queue: its own work for alpha, no work file from alpha"
check_nolog "$(alog refusals)" "Switch into slave mode" "no role switch towards beta without SENDFILES=yes"
check_log "$(alog refusals)" 'ssfile: Remote host rejected file ~/secret/small.txt, reason 2' "SN2 for a forbidden path"
check_log "$(alog refusals)" 'srfile: Remote host denied access to file ~/out/fetch.bin, reason 2' "RN2 without REQUEST"
check_log "$(alog refusals)" 'ssfile: Remote host rejected file C.alphaC0001, reason 2' "SN2 for a work file"
check_log "$(blog refusals)" 'REQUEST not enabled' "beta's reason for the RN2"
check_log "$(alog refusals)" 'ssfile: Cannot open file .*vanish.txt' "a source gone before the call is skipped"
check_missing "$B/public/in/vanish.txt" "file whose source was gone"
check_same "$E2E/outside.orig" "$E2E/outside.txt" "file a planted link points to"
check_same "$A/public/src/small.txt" "$B/public/in/planted.txt" "file received in place of a planted link"
check_log "$(alog refusals)" '<<< HY' "the conversation ended with the hang-up exchange"
check_count "$(files_in "$A/spool/beta/C")" "" "alpha's work files after the refusals"

finish
