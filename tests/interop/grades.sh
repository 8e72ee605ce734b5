#!/usr/bin/env bash
# Grades across the handshake, over a pty pair with the g protocol:
#
#   grades.sh CALLER
#
#   ours  our call window Any/C with the option "symmetricgrades": we
#         announce "-pC -vgrade=C", send our grade C work but not grade d,
#         and the peer sends its grade A work but not grade N
#   peer  the peer calls with "call-timegrade C" (it asks us for grade C
#         and better) and "timegrade C" (it sends only grade C and better
#         itself): the same files move and the same stay queued
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/pair.sh"
: "${VORNLINK:?}" "${VORN_BIN:?}"
ia_setup "${IA_LIMIT:-120}"

caller=$1
if [ "$caller" = ours ]; then
  OUR_WINDOW=Any/C
  OUR_RC_LINES=("options=symmetricgrades")
else
  PEER_LINES=("call-timegrade C any" "timegrade C any")
fi
pair_setup pty "$caller" g

ia_data "$data/ours-C" 1000
ia_data "$data/ours-d" 1001
ia_data "$data/peer-A" 1002
ia_data "$data/peer-N" 1003
our_queue "$ours" "$peer" "$data/ours-C" "~/ours-C" -g C >/dev/null || ia_fail "queueing"
our_queue "$ours" "$peer" "$data/ours-d" "~/ours-d" -g d >/dev/null || ia_fail "queueing"
pair_peer_work() {
  peer_queue "$peer" "$ours" "$data/peer-A" "~/peer-A" -g A || ia_fail "queueing on the peer"
  peer_queue "$peer" "$ours" "$data/peer-N" "~/peer-N" -g N || ia_fail "queueing on the peer"
}

pair_run

ia_same "grade C from us" "$data/ours-C" "$pd/pub/ours-C"
ia_absent "grade d stays with us" "$pd/pub/ours-d"
ia_same "grade A from the peer" "$data/peer-A" "$od/public/peer-A"
ia_absent "grade N stays with the peer" "$od/public/peer-N"
ia_expect_log "the conversation ran at grade C" "$od/spool/vornlink.log" "g protocol, C grade"
if [ "$caller" = ours ]; then
  ia_expect_log "the peer took our grade" "$pd/log/Log" "Handshake successful (grade C"
fi
[ "$(pair_queued ours | wc -l)" -eq 1 ] && ia_pass "our grade d work stays queued" ||
  ia_fail "our queue: $(pair_queued ours)"
[ "$(pair_queued peer | wc -l)" -eq 1 ] && ia_pass "the peer's grade N work stays queued" ||
  ia_fail "the peer's queue: $(pair_queued peer)"
pair_expect_rc 0
pair_show_on_failure
ia_finish
