#!/usr/bin/env bash
# The program suite without sshd: alpha's modem file runs beta's answering
# vornlink itself as its program (vornlink -r 0 -h 0 -w Ualpha, the
# forced command of an ssh set-up), so the two talk over a pipe pair.
#   1. files move both ways in one call (a send, a fetch, and beta's own
#      work after the role switch); the address from SYSTEMS reaches the
#      program's arguments ("%a"); the answering daemon's messages go to
#      its log, none through the pipes into alpha's log; the program's
#      exit is logged; no chat script and no password are needed.
#   2. a second call finds nothing to do.
# Usage: program.sh PROTOCOL
. "$(dirname "$0")/lib.sh"
PROTO=${1:?protocol}
. "$(dirname "$0")/program_lib.sh"

A=$E2E/alpha
B=$E2E/beta
program_nodes
program_modem alpha "$(answer_command)"

mkdir -p "$A/public/src" "$B/src"
head -c 300000 /dev/urandom >"$A/public/src/big.bin"
: >"$A/public/src/empty"
head -c 70000 /dev/urandom >"$B/public/out/fetch.bin"
head -c 200000 /dev/urandom >"$B/src/back.bin"
queue alpha -u tester beta send "$A/public/src/big.bin" '~/in/big.bin'
queue alpha -u tester beta send "$A/public/src/empty" '~/in/empty'
queue alpha -u tester beta fetch '~/out/fetch.bin' "$A/public/in/"
queue beta -u tester alpha send "$B/src/back.bin" '~/in/back.bin'

run_master exchange alpha -s beta
check_code "$EXIT_CODE" 0 "exchange: calling side"
check_same "$A/public/src/big.bin" "$B/public/in/big.bin" "file sent over the program line"
check_same "$A/public/src/empty" "$B/public/in/empty" "empty file sent"
check_same "$B/public/out/fetch.bin" "$A/public/in/fetch.bin" "file fetched"
check_same "$B/src/back.bin" "$A/public/in/back.bin" "beta's file after the role switch"
check_count "$(files_in "$A/spool/beta")" "" "alpha's queue after the call"
check_count "$(files_in "$B/spool/alpha/C")" "" "beta's queue after the call"
alog=$A/spool/exchange.log
blog=$B/spool/answer-beta.log
check_log "$alog" "connected to beta: .*, $PROTO protocol" "alpha agreed on $PROTO"
check_log "$alog" "xactiveopenline: Started /usr/bin/env \(pid [0-9]+\) for beta" "alpha started the program"
check_log "$alog" "xhangup: env \(pid [0-9]+\) ended, exit code 0$" "the program's exit is logged"
check_log "$blog" "called by alpha: .*, $PROTO protocol" "beta answered (its log named by %a)"
check_log "$blog" "loginbypass: login user Ualpha" "beta took the caller as Ualpha without a login dialogue"
check_log "$blog" "3 files received|2 files received" "beta's statistics"
# Nothing of the answering daemon came back through standard error.
check_nolog "$alog" "^\([0-9]+\) env: " "alpha's log has no message of the answering daemon"
check_nolog "$alog" "loginbypass|called by alpha" "alpha's log has no line of beta's log"

run_master again alpha -s any
check_code "$EXIT_CODE" 5 "second call with nothing to do"
finish
