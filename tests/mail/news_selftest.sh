#!/usr/bin/env bash
# Self-test of the news fixture (news_lib.sh, rnews_check.py): a batch in
# each format rnews takes is accepted and recorded byte for byte with the
# machine it came from; malformed batches are refused whole.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/harness.sh"
. "$HERE/news_lib.sh"

mt_begin 120
news_setup
news_node beta
R=$NEWS_ROOT
news_rnews_wrapper beta "$R/rnews"
clean=(env -i PATH=/usr/sbin:/usr/bin:/bin UU_MACHINE=alpha UU_USER=news HOME=/ LANG=C)

# rnews_run INPUT: runs the wrapper as vornexec would; sets RC and ERR.
rnews_run() {
  "${clean[@]}" "$R/rnews" <"$1" 2>"$R/err"
  RC=$?
  ERR=$(cat "$R/err")
}

for i in 1 2 3 4 5 6 7 8; do
  news_article "$R/a$i" "<a$i@alpha.test>" test.group "article $i" "body of article $i"
done
# Lines that look like batch lines and From_ lines inside an article: only
# the byte count tells where it ends.
printf '#! rnews 99\nFrom bob  Mon Jan  4 10:00:00 2027\n' >>"$R/a3"
# An article without a final newline.
printf 'no newline at the end' >>"$R/a4"
truncate -s -1 "$R/a4"

# --- accepted ----------------------------------------------------------------
news_batch plain "$R/b-plain" "$R/a1"
rnews_run "$R/b-plain"
mt_same "a plain article is accepted" "$RC" 0
mt_check "a1 arrived once from alpha, unchanged" news_check_article beta "<a1@alpha.test>" alpha "$R/a1"

news_batch rnews "$R/b-rnews" "$R/a2" "$R/a3" "$R/a4"
rnews_run "$R/b-rnews"
mt_same "an rnews batch is accepted" "$RC" 0
for i in 2 3 4; do
  mt_check "a$i arrived once from alpha, unchanged" news_check_article beta "<a$i@alpha.test>" alpha "$R/a$i"
done

news_batch gunbatch "$R/b-gun" "$R/a5" "$R/a6"
rnews_run "$R/b-gun"
mt_same "a gunbatch is accepted" "$RC" 0
mt_check "a5 arrived from a gzip batch" news_check_article beta "<a5@alpha.test>" alpha "$R/a5"
mt_check "a6 arrived from a gzip batch" news_check_article beta "<a6@alpha.test>" alpha "$R/a6"

news_batch cunbatch "$R/b-cun" "$R/a7"
mt_same "the cunbatch holds a compress stream" "$(head -c 14 "$R/b-cun" | tail -c 2 | od -An -tx1 | tr -d ' ')" 1f9d
rnews_run "$R/b-cun"
mt_same "a cunbatch is accepted" "$RC" 0
mt_check "a7 arrived from a compress batch" news_check_article beta "<a7@alpha.test>" alpha "$R/a7"
mt_same "formats recorded" "$(news_articles beta | awk '{print $2}' | uniq | tr '\n' ' ')" \
  "plain rnews gunbatch/rnews cunbatch/rnews "

# Two at once: both recorded whole.
news_article "$R/p1" "<p1@alpha.test>" test.group "parallel 1" "$(seq 1 20000)"
news_article "$R/p2" "<p2@alpha.test>" test.group "parallel 2" "$(seq 1 20000)"
news_batch rnews "$R/b-p1" "$R/p1"
news_batch rnews "$R/b-p2" "$R/p2"
"${clean[@]}" "$R/rnews" <"$R/b-p1" &
p1=$!
"${clean[@]}" "$R/rnews" <"$R/b-p2" &
p2=$!
wait "$p1"
rc1=$?
wait "$p2"
mt_same "two batches at once are accepted" "$rc1 $?" "0 0"
mt_check "p1 recorded whole" news_check_article beta "<p1@alpha.test>" alpha "$R/p1"
mt_check "p2 recorded whole" news_check_article beta "<p2@alpha.test>" alpha "$R/p2"

# --- refused -----------------------------------------------------------------
# refused WHAT FILE REASON: the batch is refused with REASON (a fixed
# string) on standard error and nothing of it is recorded.
refused() {
  local before refusals
  before=$(news_articles beta | wc -l)
  refusals=$(news_refusals beta)
  rnews_run "$2"
  if [ "$RC" -eq 1 ] && [[ $ERR == *"$3"* ]] && [ "$(news_articles beta | wc -l)" -eq "$before" ] &&
    [ "$(news_refusals beta)" -eq $((refusals + 1)) ]; then
    mt_pass "$1 is refused"
  else
    mt_fail "$1: exit $RC, '$ERR' (expected 1 and '$3'), $(news_articles beta | wc -l) articles (was $before)"
  fi
}
size=$(stat -c %s "$R/a8")
{ printf '#! rnews %d\n' $((size + 5)); cat "$R/a8"; } >"$R/m-long"
refused "a count past the end" "$R/m-long" "bytes announced"
{ printf '#! rnews %d\n' $((size - 5)); cat "$R/a8"; } >"$R/m-short"
refused "a count short of the article" "$R/m-short" "expected '#! rnews N'"
{ printf '#! rnews %d\n' "$size"; cat "$R/a8"; printf '#! rnews 5\n'; } >"$R/m-cut"
refused "a batch cut after a batch line" "$R/m-cut" "bytes announced"
{ printf '#! rnews x%d\n' "$size"; cat "$R/a8"; } >"$R/m-count"
refused "a count that is no number" "$R/m-count" "bad batch line"
{ printf '#! zunbatch\n'; gzip -c "$R/a8"; } >"$R/m-word"
refused "an unknown batch command" "$R/m-word" "unknown batch command"
news_batch gunbatch "$R/m-gzcut" "$R/a8"
truncate -s -10 "$R/m-gzcut"
refused "a cut gzip stream" "$R/m-gzcut" "gunbatch"
news_batch gunbatch "$R/m-gztail" "$R/a8"
printf 'garbage' >>"$R/m-gztail"
refused "garbage after the gzip stream" "$R/m-gztail" "garbage after the gzip stream"
{ printf '#! cunbatch\n'; news_batch rnews - "$R/a8" | gzip -c; } >"$R/m-cungz"
refused "a gzip stream labelled cunbatch" "$R/m-cungz" "not a compress(1) stream"
# A compress stream has no length or check sum of its own: a cut one is
# found by the batch inside it.
news_batch cunbatch "$R/m-cuncut" "$R/p1"
truncate -s $(($(stat -c %s "$R/m-cuncut") / 2)) "$R/m-cuncut"
refused "a cut compress stream" "$R/m-cuncut" "bytes announced"
grep -v '^Message-ID:' "$R/a8" >"$R/m-noid"
refused "an article without a Message-ID" "$R/m-noid" "0 Message-ID headers"
{ cat "$R/a8"; } | sed '2i\not a header' >"$R/m-hdr"
news_batch rnews "$R/m-hdrbatch" "$R/m-hdr"
refused "a header line that is no header" "$R/m-hdrbatch" "is not 'Name: value'"
: >"$R/m-empty"
refused "empty input" "$R/m-empty" "empty input"
# A good article followed by a broken one: nothing of the batch is taken.
{ news_batch rnews - "$R/a8"; printf '#! rnews 3\nab'; } >"$R/m-half"
refused "a batch whose second article is cut" "$R/m-half" "article 2"
mt_same "a8 was never recorded" "$(news_count beta "<a8@alpha.test>")" 0
mt_check "refusals name the machine" grep -q '^#refused machine=alpha user=news reason=' "$(news_log beta)"

# Nothing of the fixture runs any more.
mt_same "no rnews left running" "$(pgrep -f -- "$R/" || true)" ""
mt_finish
