#!/usr/bin/env bash
# One conversation between vornlink (node "alpha") and the peer (node
# "beta"), with files queued on both sides that must move both ways in the
# one call, byte for byte.
#
#   conversation.sh LINK CALLER PROTOCOL [SETTING...]
#
#   LINK      pty (a socat pty pair) or tcp (127.0.0.1)
#   CALLER    ours (vornlink calls, the peer answers with its own login
#             prompts) or peer (the peer calls, vornlink answers)
#   PROTOCOL  the protocol letter forced by the caller: ours through the
#             protocols field of our SYSTEMS line, the peer through the
#             "protocol" command of its sys entry
#   SETTING   ours:KEYWORD=VALUE   a line of our modem file
#             peer:COMMAND ARGS    "protocol-parameter PROTOCOL COMMAND ARGS"
#                                  in the peer's sys entry
#             sizes=N,N,...        sizes of the files sent each way
#                                  (default 0,1,100,70000)
#             fetch                also one file fetched each way (R)
#             agreed=TEXT          the peer's log must show TEXT (for
#                                  example "sending packet/window 64/3")
set -u
. "$(dirname "$0")/lib.sh"
: "${VORNLINK:?}" "${VORN_BIN:?}"
ia_setup "${IA_LIMIT:-150}"

link=$1 caller=$2 proto=$3
shift 3
modem_lines=()
peer_lines=()
sizes=0,1,100,70000
fetch=0
agreed=()
for setting in "$@"; do
  case "$setting" in
    ours:*) modem_lines+=("${setting#ours:}") ;;
    peer:*) peer_lines+=("protocol-parameter $proto ${setting#peer:}") ;;
    sizes=*) sizes=${setting#sizes=} ;;
    fetch) fetch=1 ;;
    agreed=*) agreed+=("${setting#agreed=}") ;;
    *) echo "unknown setting $setting" >&2; exit 2 ;;
  esac
done

ours=alpha peer=beta
our_node "$ours"
peer_node "$peer"
od=$(our_dir "$ours")
pd=$(peer_dir "$peer")

# Our side: the modem file of the line, the systems line, the accounts and
# permissions of the peer (it may read and write our public directory and
# gets its queued work when it calls).
if [ "$link" = pty ]; then
  ia_pty_pair line || exit 1
  our_modem "$ours" line "device=$IA_PTY_A" 'dialprefix=\c' inspeed=38400 'ring="" \c' \
    'options=direct nocarrierdetect' scripttimeout=15 "${modem_lines[@]}"
  peer_port "$peer" "port line" "type direct" "device $IA_PTY_B" "speed 38400"
  peer_reach=("port line" "speed 38400")
  modem=line
else
  our_modem "$ours" tcp suite=tcp device=127.0.0.1:0 'dialprefix=\c' scripttimeout=15 "${modem_lines[@]}"
  modem=tcp
fi
our_passwd "$ours" Ubeta pw-beta
our_perm "$ours" "MACHINE=$peer LOGNAME=Ubeta VALIDATE=$peer READ=$od/public WRITE=$od/public REQUEST=yes SENDFILES=yes"
peer_passwd "$peer" Ualpha pw-alpha

# Files: each side queues one file of every size for the other.
data="$IA_ROOT/data"
mkdir -p "$data"
chmod 0755 "$data"
IFS=, read -r -a size_list <<<"$sizes"
for s in "${size_list[@]}"; do
  ia_data "$data/to-peer-$s" "$s"
  ia_data "$data/to-ours-$s" "$s"
done
if [ "$fetch" -eq 1 ]; then
  ia_data "$od/public/served-by-ours" 5000
  ia_data "$data/served-by-peer" 5001
fi

peer_sys_entry=("system $ours" "time any" "call-login Ualpha" "call-password pw-alpha"
  "called-login Ubeta" "call-login Ubeta" "call-password pw-beta")

case "$link-$caller" in
  pty-ours)
    our_systems "$ours" "$peer Any line 38400 \\c $proto \"\" \"\" ogin:--ogin: Ualpha ssword: pw-alpha"
    peer_sys "$peer" "system $ours" "called-login Ualpha" "${peer_lines[@]}"
    ;;
  tcp-ours)
    port=$(ia_free_port)
    peer_port "$peer" "port tcpin" "type tcp" "service $port"
    our_systems "$ours" "$peer Any tcp - 127.0.0.1:$port $proto ogin: Ualpha ssword: pw-alpha"
    peer_sys "$peer" "system $ours" "called-login Ualpha" "${peer_lines[@]}"
    ;;
  pty-peer)
    our_systems "$ours" "$peer Never line 38400 \\c $proto"
    peer_sys "$peer" "system $ours" "${peer_reach[@]}" "time any" \
      'chat "" \r\c ogin:--ogin: \L word: \P' "call-login Ubeta" "call-password pw-beta" \
      "protocol $proto" "${peer_lines[@]}"
    ;;
  tcp-peer)
    our_systems "$ours" "$peer Never tcp - 127.0.0.1:1 $proto"
    # The address of the peer's call is known once we listen.
    ;;
  *) echo "unknown link or caller: $link $caller" >&2; exit 2 ;;
esac

# Our queued work (vornq needs the system in SYSTEMS).
for s in "${size_list[@]}"; do
  our_queue "$ours" "$peer" "$data/to-peer-$s" "~/from-ours-$s" >/dev/null ||
    ia_fail "queueing to-peer-$s on our side"
done
if [ "$fetch" -eq 1 ]; then
  our_fetch "$ours" "$peer" "~/served-by-peer" "$od/public/fetched-from-peer" >/dev/null ||
    ia_fail "queueing the fetch on our side"
fi

queue_peer_files() {
  local s
  for s in "${size_list[@]}"; do
    peer_queue "$peer" "$ours" "$data/to-ours-$s" "~/from-peer-$s" || ia_fail "queueing to-ours-$s on the peer"
  done
  if [ "$fetch" -eq 1 ]; then
    cp "$data/served-by-peer" "$pd/pub/served-by-peer"
    chmod 0644 "$pd/pub/served-by-peer"
    peer_fetch "$peer" "$ours" "~/served-by-ours" "~/fetched-from-ours" || ia_fail "queueing the fetch on the peer"
  fi
}

case "$caller" in
  ours)
    peer_ready "$peer"
    queue_peer_files
    if [ "$link" = pty ]; then
      peer_answer "$peer" line 100
    else
      peer_listen "$peer" tcpin 100
      ia_wait_listen "$port" 10 || ia_fail "the peer does not listen on port $port"
    fi
    answerer=$IA_BG_PID
    sleep 1
    our_call "$ours" "$peer" 100
    caller_pid=$IA_BG_PID
    ;;
  peer)
    our_answer "$ours" "$modem" 100
    answerer=$IA_BG_PID
    if [ "$link" = tcp ]; then
      ia_wait_file "$IA_ROOT/our-$ours-answer.out" 10 "Listening for TCP on" || ia_fail "we do not listen"
      port=$(grep -o "Listening for TCP on [^,]*, port [0-9]*" "$IA_ROOT/our-$ours-answer.out" | head -1 | grep -o '[0-9]*$')
      peer_sys "$peer" "system $ours" "port type tcp" "port service $port" "address 127.0.0.1" \
        "time any" 'chat ogin: \L word: \P' "call-login Ubeta" "call-password pw-beta" \
        "protocol $proto" "${peer_lines[@]}"
    else
      sleep 1
    fi
    peer_ready "$peer"
    queue_peer_files
    peer_call "$peer" "$ours" 100
    caller_pid=$IA_BG_PID
    ;;
esac

ia_wait "$caller_pid"
if [ "$link-$caller" = tcp-ours ]; then
  # The peer's TCP server stays; its child ends the conversation.
  ia_wait_file "$pd/log/Log" 10 "Call complete"
  sleep 0.5
else
  ia_wait "$answerer"
fi

for s in "${size_list[@]}"; do
  ia_same "$proto ours -> peer, $s bytes" "$data/to-peer-$s" "$pd/pub/from-ours-$s"
  ia_same "$proto peer -> ours, $s bytes" "$data/to-ours-$s" "$od/public/from-peer-$s"
done
if [ "$fetch" -eq 1 ]; then
  ia_same "$proto ours fetched from peer" "$data/served-by-peer" "$od/public/fetched-from-peer"
  ia_same "$proto peer fetched from ours" "$od/public/served-by-ours" "$pd/pub/fetched-from-ours"
fi
ia_expect_log "protocol $proto agreed" "$pd/log/Log" "protocol '$proto'"
for text in "${agreed[@]}"; do
  ia_expect_log "peer: $text" "$pd/log/Log" "$text"
done
# Our side reports success, and no work is left queued on either side.
if [ "$caller" = ours ]; then
  [ "$(ia_rc "our-$ours-call")" = 0 ] && ia_pass "vornlink exit code 0" ||
    ia_fail "vornlink exit code $(ia_rc "our-$ours-call")"
else
  [ "$(ia_rc "our-$ours-answer")" = 0 ] && ia_pass "vornlink exit code 0" ||
    ia_fail "vornlink exit code $(ia_rc "our-$ours-answer")"
fi
left=$(find "$od/spool/$peer/C" "$pd/spool/$ours/C." -type f 2>/dev/null)
[ -z "$left" ] && ia_pass "no work left queued" || ia_fail "work left queued: $left"

if [ "$IA_FAILED" -gt 0 ]; then
  # shellcheck disable=SC2046
  ia_show "$IA_ROOT"/*.out $(our_logs "$ours") $(peer_logs "$peer")
fi
ia_finish
