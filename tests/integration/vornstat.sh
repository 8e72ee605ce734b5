#!/usr/bin/env bash
# vornstat over a real spool: jobs queued with vornq are listed, summed up
# and cancelled (by their owner, by root; refused to someone else); a call
# between two nodes over TCP empties the queue and leaves the host status
# file, the transfer log and the daemon log, which vornstat shows (status
# with the next call allowed, rates, the runs of one system, a followed log
# ended by SIGTERM); a failed call delays the next by "retrytime"; the
# clean-up removes only stale, unheld temporary files of the daemon's
# naming. Needs VORNLINK, VORN_BIN and VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
VORNSTAT=$VORN_BIN/vornstat
A=$E2E/alpha

make_node alpha beta
make_node beta alpha
link tcp

# vs [ARGS...]: vornstat as alpha; OUT and CODE.
vs() {
  OUT=$(node_run alpha "$VORNSTAT" "$@" 2>&1)
  CODE=$?
}
# as_nobody ARGS...: vornstat as alpha, run by the account nobody.
as_nobody() {
  OUT=$(cd "$E2E" && env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$A/vorn.rc" VORNUSRRC=uucp.rc \
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$VORNSTAT" "$@" </dev/null 2>&1)
  CODE=$?
}
has() { if grep -Eq -- "$1" <<<"$OUT"; then pass; else fail "$2: no line matching '$1' in"$'\n'"$OUT"; fi; }
hasnt() { if grep -Eq -- "$1" <<<"$OUT"; then fail "$2: a line matches '$1' in"$'\n'"$OUT"; else pass; fi; }
job_id() { sed -n "$1p" "$E2E/queue.out" | cut -d' ' -f1; }
spool_files() { files_in "$A/spool/beta" | wc -l; }

mkdir -p "$A/public/src"
head -c 200000 /dev/urandom >"$A/public/src/big.bin"
head -c 1234 /dev/urandom >"$A/public/src/direct.bin"
echo "small" >"$A/public/src/small.txt"
head -c 5000 /dev/urandom >"$E2E/beta/public/out/f.bin"

# --- the queue -------------------------------------------------------------------
queue alpha -u tester beta send "$A/public/src/big.bin" '~/in/'
queue alpha -u tester beta fetch '~/out/f.bin' "$A/public/in/"
queue alpha -u tester -g A beta send "$A/public/src/small.txt" '~/in/small.txt'
queue alpha -u tester -c beta send "$A/public/src/direct.bin" '~/in/'
queue alpha -u other beta send "$A/public/src/small.txt" '~/in/other.txt'
queue alpha -u nobody beta send "$A/public/src/small.txt" '~/in/nobody.txt'
BIG=$(job_id 1) FETCH=$(job_id 2) SMALL=$(job_id 3) DIRECT=$(job_id 4) OTHER=$(job_id 5) NOBODY=$(job_id 6)

vs
check_code "$CODE" 0 "queue"
has "^$BIG +beta +send +C +tester +200000 .* $A/public/src/big.bin -> beta!~/in/$" "queue: spooled send"
has "^$FETCH +beta +fetch +C +tester +- .* $A/public/in/ <- beta!~/out/f.bin$" "queue: fetch"
has "^$SMALL +beta +send +A +tester +6 " "queue: grade A"
has "^$DIRECT +beta +send +C +tester +1234 .* $A/public/src/direct.bin -> " "queue: send from the file itself"
# Grade A goes first.
if [ "$(sed -n 2p <<<"$OUT" | cut -d' ' -f1)" = "$SMALL" ]; then pass; else fail "queue: grade A is not first"$'\n'"$OUT"; fi
vs queue -u other
check_count "$(grep -c '^C\.' <<<"$OUT")" 1 "queue -u: one job"
has "^$OTHER " "queue -u other"
vs queue -s nosuch
check_code "$CODE" 1 "queue of an unknown system"
has 'unknown system "nosuch"' "queue of an unknown system"

vs summary
has "^beta +6 +201252 +[0-9]+s$" "summary: jobs and bytes"

# Someone else's job: refused, the job stays.
chmod 755 "$E2E"
chmod -R a+r "$A/spool"
before=$(spool_files)
as_nobody cancel "$OTHER"
check_code "$CODE" 2 "cancel someone else's job"
has "job $OTHER belongs to other: only that user or root may cancel it" "cancel someone else's job"
check_count "$(spool_files)" "$before" "cancel someone else's job: files"
# One's own job, with the spool writable for the account.
chmod -R o+w "$A/spool"
as_nobody cancel "$NOBODY"
check_code "$CODE" 0 "cancel one's own job"
has "^cancelled $NOBODY$" "cancel one's own job"
check_count "$(spool_files)" $((before - 2)) "cancel one's own job: work and data file gone"
# Root cancels anyone's; an unknown job fails.
vs cancel "$OTHER" C.betaCzzzz
check_code "$CODE" 1 "cancel a job and an unknown one"
has "^cancelled $OTHER$" "root cancels someone else's job"
has "no job C.betaCzzzz in the queue" "cancel an unknown job"
check_count "$(spool_files)" $((before - 4)) "root's cancel: work and data file gone"
check_count "$(find "$A/spool" -maxdepth 1 -name 'vorn*.tmp' | wc -l)" 0 "cancel leaves no parked work file"

# --- a call, and what it leaves -----------------------------------------------------
start_slave call-beta beta
set_systems alpha "$(address_of)" t
run_master call-alpha alpha -s beta
check_code "$EXIT_CODE" 0 "call"
wait_exit "$SLAVE_PID" 30 || fail "the answering daemon did not end"
check_same "$A/public/src/big.bin" "$E2E/beta/public/in/big.bin" "call: big.bin"
check_same "$E2E/beta/public/out/f.bin" "$A/public/in/f.bin" "call: f.bin"
# The transfer log names the address called.
addr=$(address_of)
check_log "$A/spool/syslog" "^beta!tester S $A/public/src/big.bin .* \[${addr//./\\.}\] -> 200000 " \
  "transfer log: the address called"

vs
has "^no jobs queued$" "queue after the call"

vs systems
check_count "$OUT" beta "systems"
vs systems -l
check_count "$OUT" alpha "systems -l"

# status: the figures of the host status file.
vs status beta
check_code "$CODE" 0 "status"
block=$(hostatus_block "$A/hostatus" beta)
row=$(grep '^beta ' <<<"$OUT")
read -r -a f <<<"$row"
# beta DATE TIME RESULT CALLS FILES-OUT BYTES-OUT FILES-IN BYTES-IN ERRORS NEXT...
check_count "${f[3]}" lastCallSucceeded "status: result"
check_count "${f[1]} ${f[2]}" "$(date -u -d "@$(field "$block" 0 4)" '+%Y-%m-%d %H:%M')" "status: last call"
check_count "${f[4]} ${f[5]} ${f[6]} ${f[7]} ${f[8]} ${f[9]}" \
  "$(field "$block" 8 4) $(field "$block" 16 4) $(field "$block" 24 4) $(field "$block" 20 4) $(field "$block" 28 4) $(field "$block" 32 4)" \
  "status: counts"
check_count "${f[5]}" 3 "status: files sent"
check_count "${f[10]}" now "status: next call"

# xferlog: every record of the transfer log, with bytes / seconds.
vs xferlog beta
check_count "$(grep -c . <<<"$OUT")" "$(grep -c '^beta!' "$A/spool/syslog")" "xferlog: one line per file"
while read -r line; do
  bytes=$(sed -E 's#.* ([0-9]+) / ([0-9]+)\.([0-9]+) secs$#\1#' <<<"$line")
  centis=$(sed -E 's#.* ([0-9]+) / ([0-9]+)\.([0-9]+) secs$#\2\3#' <<<"$line")
  centis=$((10#$centis))
  if [ "$centis" -gt 0 ]; then rate="$((bytes * 100 / centis)) bytes/s"; else rate=" - "; fi
  has " $bytes bytes .*$rate" "xferlog: rate of $bytes bytes in $centis cs"
done < <(grep '^beta!' "$A/spool/syslog")
vs xferlog -n 1
check_count "$(grep -c . <<<"$OUT")" 1 "xferlog -n 1"

# log: the runs that name beta, from their heading on.
vs log beta -l call-alpha.log
check_code "$CODE" 0 "log"
check_count "$(head -n 1 <<<"$OUT" | grep -c 'vornlink: VORN/relay')" 1 "log: starts at a run's heading"
has "Connecting to beta" "log: the call"
vs log -n 2 -l call-alpha.log
check_count "$(grep -c . <<<"$OUT")" 2 "log -n 2"
vs log -l nosuch.log
check_code "$CODE" 1 "log that does not exist"

# A followed transfer log shows what is added, and SIGTERM ends it cleanly.
start_bg follow alpha "$VORNSTAT" xferlog -f beta
follower=$BG_PID
wait_until 10 grep -q "big.bin" "$E2E/follow.out" || fail "follow: the existing lines are not shown"
echo "beta!late S /added/file (1/1-00:00:00) (C,1,99) [tcp] -> 1000 / 0.50 secs" >>"$A/spool/syslog"
wait_until 10 grep -q "/added/file" "$E2E/follow.out" || fail "follow: the added line is not shown"
grep -q " 1000 bytes .* 2000 bytes/s  /added/file" "$E2E/follow.out" && pass || fail "follow: the added line's rate"
kill -TERM "$follower"
wait_exit "$follower" 10
check_code "$EXIT_CODE" 0 "follow: ended by SIGTERM"

# --- a failed call and the retry interval -------------------------------------------------
set_systems alpha "127.0.0.1:1" t
run_master failed-alpha alpha -s beta
check_code "$EXIT_CODE" 6 "failed call"
block=$(hostatus_block "$A/hostatus" beta)
retry_at=$(date -u -d "@$(($(field "$block" 0 4) + 600))" '+%Y-%m-%d %H:%M')
vs status
has "^beta .*(deviceUnavailable|dialFailed|startupFailed) .* $retry_at \(retry\)$" "status: next call after the retry interval"
echo "retrytime=0" >>"$A/vorn.rc"
vs status
has "^beta .* now$" "status: retrytime=0 calls again at once"
hasnt "retrytime" "status: no complaint about the retry keyword"

# --- clean-up -------------------------------------------------------------------------
P=$A/public
mkdir -p "$P/deep/er" "$A/spool/beta/D"
for f in "$P/vorn1234.tmp" "$P/deep/er/vornabcdef.tmp" "$A/spool/vorn00ff.tmp" "$P/vorn5678.tmp" \
  "$P/vorn9999.tmp" "$P/vorn12.tmp" "$P/vornABCD.tmp" "$P/vorn1234.tmp.keep" "$P/other.tmp" "$E2E/vorn4444.tmp"; do
  echo x >"$f"
done
touch -d '2 hours ago' "$P"/vorn* "$P/deep/er/vornabcdef.tmp" "$A/spool/vorn00ff.tmp" "$P/other.tmp" "$E2E/vorn4444.tmp"
touch "$P/vorn9999.tmp"                 # changed a moment ago
mkdir "$P/vornbeef.tmp"                 # a directory
ln -s "$E2E/vorn4444.tmp" "$P/vorn7777.tmp"  # a link out of the tree
# The holder keeps the lock itself (no child holds it after it ends).
start_bg holder alpha bash -c 'exec 9>>"$1" && flock -x 9 && exec sleep 60' holder "$P/vorn5678.tmp"
holder=$BG_PID
wait_until 10 sh -c '! flock -n "$0" true' "$P/vorn5678.tmp" || fail "clean: the holder took no lock"
vs clean -n
has "^would remove $P/vorn1234.tmp$" "clean -n"
check_count "$(ls "$P"/vorn1234.tmp 2>/dev/null)" "$P/vorn1234.tmp" "clean -n removes nothing"
vs clean
check_code "$CODE" 0 "clean"
has "^3 removed, 1 in use, 1 changed within 60 minutes$" "clean: counts"
has "^in use +$P/vorn5678.tmp$" "clean: a held file stays"
for gone in "$P/vorn1234.tmp" "$P/deep/er/vornabcdef.tmp" "$A/spool/vorn00ff.tmp"; do check_missing "$gone" "clean"; done
for kept in "$P/vorn5678.tmp" "$P/vorn9999.tmp" "$P/vorn12.tmp" "$P/vornABCD.tmp" "$P/vorn1234.tmp.keep" \
  "$P/other.tmp" "$P/vornbeef.tmp" "$E2E/vorn4444.tmp" "$P/vorn7777.tmp"; do
  if [ -e "$kept" ] || [ -L "$kept" ]; then pass; else fail "clean removed ${kept#"$E2E"/}"; fi
done
signal TERM "$holder"
wait_exit "$holder" 10
vs clean -a 0
has "^removed $P/vorn5678.tmp$" "clean -a 0: the file its holder left"
has "^2 removed, 0 in use, 0 changed within 0 minutes$" "clean -a 0: counts"

# --- usage ---------------------------------------------------------------------------------
vs bogus
check_code "$CODE" 4 "unknown command"
vs log -n many
check_code "$CODE" 4 "log -n with no number"
OUT=$(env -i PATH="$PATH" "$VORNSTAT" status 2>&1)
check_code $? 1 "no configuration"
has "VORNSYSRC" "no configuration"

finish
