#!/usr/bin/env bash
# One conversation between vornlink (node "alpha") and the peer (node
# "beta"), with files queued on both sides that must move both ways in the
# one call, byte for byte: first with the caller as master, then, after
# "HN", with the answering side as master.
#
#   conversation.sh LINK CALLER PROTOCOL [SETTING...]
#
#   LINK      pty (a socat pty pair) or tcp (127.0.0.1)
#   CALLER    ours (vornlink calls, the peer answers with its own login
#             prompts) or peer (the peer calls, vornlink answers with its
#             login dialogue)
#   PROTOCOL  the protocol letter forced by the caller: ours through the
#             protocols field of our SYSTEMS line, the peer through the
#             "protocol" command of its sys entry
#   SETTING   ours:KEYWORD=VALUE   a line of our modem file
#             peer:COMMAND ARGS    "protocol-parameter PROTOCOL COMMAND ARGS"
#                                  in the peer's sys entry
#             peerport:LINE        a line of the peer's port (pty)
#             sizes=N,N,...        sizes of the files sent each way
#                                  (default 0,1,100,70000)
#             fetch                also one file fetched each way (R)
#             agreed=TEXT          the peer's log must show TEXT (for
#                                  example "sending packet/window 64/3")
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/pair.sh"
: "${VORNLINK:?}" "${VORN_BIN:?}"
ia_setup "${IA_LIMIT:-150}"

link=$1 caller=$2 proto=$3
shift 3
sizes=0,1,100,70000
fetch=0
agreed=()
for setting in "$@"; do
  case "$setting" in
    ours:*) MODEM_LINES+=("${setting#ours:}") ;;
    peer:*) PEER_LINES+=("protocol-parameter $proto ${setting#peer:}") ;;
    peerport:*) PEER_PORT_LINES+=("${setting#peerport:}") ;;
    sizes=*) sizes=${setting#sizes=} ;;
    fetch) fetch=1 ;;
    agreed=*) agreed+=("${setting#agreed=}") ;;
    *) echo "unknown setting $setting" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a size_list <<<"$sizes"

pair_setup "$link" "$caller" "$proto"

# Each side queues one file of every size for the other.
for s in "${size_list[@]}"; do
  ia_data "$data/to-peer-$s" "$s"
  ia_data "$data/to-ours-$s" "$s"
  our_queue "$ours" "$peer" "$data/to-peer-$s" "~/from-ours-$s" >/dev/null ||
    ia_fail "queueing to-peer-$s on our side"
done
if [ "$fetch" -eq 1 ]; then
  ia_data "$od/public/served-by-ours" 5000
  ia_data "$data/served-by-peer" 5001
  our_fetch "$ours" "$peer" "~/served-by-peer" "$od/public/fetched-from-peer" >/dev/null ||
    ia_fail "queueing the fetch on our side"
fi
pair_peer_work() {
  local s
  for s in "${size_list[@]}"; do
    peer_queue "$peer" "$ours" "$data/to-ours-$s" "~/from-peer-$s" || ia_fail "queueing to-ours-$s on the peer"
  done
  if [ "$fetch" -eq 1 ]; then
    install -m 0644 "$data/served-by-peer" "$pd/pub/served-by-peer"
    peer_fetch "$peer" "$ours" "~/served-by-ours" "~/fetched-from-ours" || ia_fail "queueing the fetch on the peer"
  fi
}

pair_run

for s in "${size_list[@]}"; do
  ia_same "$proto ours -> peer, $s bytes" "$data/to-peer-$s" "$pd/pub/from-ours-$s"
  ia_same "$proto peer -> ours, $s bytes" "$data/to-ours-$s" "$od/public/from-peer-$s"
done
if [ "$fetch" -eq 1 ]; then
  ia_same "$proto ours fetched from peer" "$data/served-by-peer" "$od/public/fetched-from-peer"
  ia_same "$proto peer fetched from ours" "$od/public/served-by-ours" "$pd/pub/fetched-from-ours"
fi
# The login went through the answering side's own prompts.
if [ "$caller" = ours ]; then
  ia_expect_log "we logged in at the peer's prompts" "$pd/log/Log" "Incoming call (login Ualpha"
else
  ia_expect_log "the peer's chat script logged in" "$pd/log/Log" "Login successful"
  ia_expect_log "our login dialogue took it" "$od/spool/vornlink.log" "login: login user Ubeta"
fi
ia_expect_log "protocol $proto agreed" "$pd/log/Log" "protocol '$proto'"
for text in "${agreed[@]}"; do
  ia_expect_log "peer: $text" "$pd/log/Log" "$text"
done
# Both roles were played: the answering side became master after "HN".
if grep -qE "(<<<|>>>) HN$" "$od/spool/vornlink.log"; then ia_pass "the roles changed (HN)"; else ia_fail "no HN in our log"; fi
# The peer saw a normal end of call, however quickly we hung up.
ia_expect_log "the peer's call completed" "$pd/log/Log" "Call complete"
errors=$(grep "ERROR" "$pd/log/Log" | grep -v "Got termination signal")
[ -z "$errors" ] && ia_pass "no error in the peer's log" || ia_fail "the peer logged: $errors"
pair_expect_rc 0
left="$(pair_queued ours)$(pair_queued peer)"
[ -z "$left" ] && ia_pass "no work left queued" || ia_fail "work left queued: $left"
pair_no_temporaries
pair_show_on_failure
ia_finish
