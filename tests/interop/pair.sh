# tests/interop/pair.sh -- one vornlink node ("alpha") and one peer node
# ("beta") that know each other, joined by a pty pair or TCP; sourced after
# lib.sh by the conversation and refusal tests.
#
# Settings read by pair_setup (set them before calling it):
#   MODEM_LINES   array: extra lines of our modem file
#   PEER_LINES    array: extra lines of the peer's sys entry for us
#   PEER_PORT_LINES array: extra lines of the peer's port (pty only)
#   OUR_SENT_PASSWORD   the password our login script sends (pw-alpha)
#   PEER_SENT_PASSWORD  the password the peer's chat script sends (pw-beta)
#   PEER_KNOWS_US_AS    the name of our system in the peer's sys (alpha)
#   OUR_WINDOW          the call window of our SYSTEMS line (Any)
#   OUR_RC_LINES        array: extra lines of our vorn.rc
#   OUR_PERM_EXTRA      extra options of our PERMISSIONS entry for the peer
#                       (for example COMMANDS=rmail:rnews)
#   OUR_DAEMON_OPTIONS  array: extra options of our calling or answering
#                       vornlink (for example -U)
# After pair_setup: ours, peer, od (our node's directory), pd (the peer's),
# data (a directory for test files readable by the peer), modem.
# Queue with our_queue/our_fetch and peer_queue/peer_fetch between
# pair_setup and pair_run; pair_run makes the call and waits for both ends.

MODEM_LINES=()
PEER_LINES=()
PEER_PORT_LINES=()
OUR_SENT_PASSWORD=pw-alpha
PEER_SENT_PASSWORD=pw-beta
PEER_KNOWS_US_AS=alpha
OUR_WINDOW=Any
OUR_RC_LINES=()
OUR_PERM_EXTRA=
OUR_DAEMON_OPTIONS=()

# pair_setup LINK CALLER PROTOCOL
pair_setup() {
  link=$1 caller=$2 proto=$3
  ours=alpha peer=beta
  our_node "$ours" "${OUR_RC_LINES[@]}"
  peer_node "$peer"
  od=$(our_dir "$ours")
  pd=$(peer_dir "$peer")
  data="$IA_ROOT/data"
  mkdir -p "$data"
  chmod 0755 "$data"

  if [ "$link" = pty ]; then
    ia_pty_pair line || exit 1
    our_modem "$ours" line "device=$IA_PTY_A" 'dialprefix=\c' inspeed=38400 'ring="" \c' \
      'options=direct nocarrierdetect' scripttimeout=15 "${MODEM_LINES[@]}"
    peer_port "$peer" "port line" "type direct" "device $IA_PTY_B" "speed 38400" "${PEER_PORT_LINES[@]}"
    modem=line
  else
    our_modem "$ours" tcp suite=tcp device=127.0.0.1:0 'dialprefix=\c' scripttimeout=15 "${MODEM_LINES[@]}"
    modem=tcp
  fi
  our_passwd "$ours" Ubeta pw-beta
  our_perm "$ours" "MACHINE=$peer LOGNAME=Ubeta VALIDATE=$peer READ=$od/public WRITE=$od/public REQUEST=yes SENDFILES=yes${OUR_PERM_EXTRA:+ $OUR_PERM_EXTRA}"
  peer_passwd "$peer" Ualpha pw-alpha

  local known=$PEER_KNOWS_US_AS
  case "$link-$caller" in
    pty-ours)
      our_systems "$ours" "$peer $OUR_WINDOW line 38400 \\c $proto \"\" \"\" ogin:--ogin: Ualpha ssword: $OUR_SENT_PASSWORD"
      peer_sys "$peer" "system $known" "called-login Ualpha" "${PEER_LINES[@]}"
      ;;
    tcp-ours)
      pair_port=$(ia_free_port)
      peer_port "$peer" "port tcpin" "type tcp" "service $pair_port"
      our_systems "$ours" "$peer $OUR_WINDOW tcp - 127.0.0.1:$pair_port $proto ogin: Ualpha ssword: $OUR_SENT_PASSWORD"
      peer_sys "$peer" "system $known" "called-login Ualpha" "${PEER_LINES[@]}"
      ;;
    pty-peer)
      our_systems "$ours" "$peer Never line 38400 \\c $proto"
      peer_sys "$peer" "system $known" "port line" "speed 38400" "time any" \
        'chat "" \r\c ogin:--ogin: \L word: \P' "call-login Ubeta" "call-password $PEER_SENT_PASSWORD" \
        "protocol $proto" "${PEER_LINES[@]}"
      ;;
    tcp-peer)
      # The peer's entry is written once we listen (pair_run).
      our_systems "$ours" "$peer Never tcp - 127.0.0.1:1 $proto"
      ;;
    *) echo "unknown link or caller: $link $caller" >&2; exit 2 ;;
  esac
}

# pair_run: the call. The peer's node is handed to uucp here, so queue the
# peer's work after this starts only through pair_peer_work, a function
# the test may define; it runs once the peer's node is complete.
pair_run() {
  local answerer caller_pid
  case "$caller" in
    ours)
      peer_ready "$peer"
      declare -F pair_peer_work >/dev/null && pair_peer_work
      if [ "$link" = pty ]; then
        peer_answer "$peer" line 100
      else
        peer_listen "$peer" tcpin 100
        ia_wait_listen "$pair_port" 10 || ia_fail "the peer does not listen on port $pair_port"
      fi
      answerer=$IA_BG_PID
      sleep 1
      our_call "$ours" "$peer" 100 "${OUR_DAEMON_OPTIONS[@]}"
      caller_pid=$IA_BG_PID
      ;;
    peer)
      our_answer "$ours" "$modem" 100 "${OUR_DAEMON_OPTIONS[@]}"
      answerer=$IA_BG_PID
      if [ "$link" = tcp ]; then
        ia_wait_file "$IA_ROOT/our-$ours-answer.out" 10 "Listening for TCP on" || ia_fail "we do not listen"
        pair_port=$(grep -o "Listening for TCP on [^,]*, port [0-9]*" "$IA_ROOT/our-$ours-answer.out" |
          head -1 | grep -o '[0-9]*$')
        peer_sys "$peer" "system $PEER_KNOWS_US_AS" "port type tcp" "port service $pair_port" \
          "address 127.0.0.1" "time any" 'chat ogin: \L word: \P' "call-login Ubeta" \
          "call-password $PEER_SENT_PASSWORD" "protocol $proto" "${PEER_LINES[@]}"
      else
        # Let our side open its end of the pty first.
        ia_wait_file "$IA_ROOT/our-$ours-answer.out" 10 "Monitoring port" || sleep 1
      fi
      peer_ready "$peer"
      declare -F pair_peer_work >/dev/null && pair_peer_work
      peer_call "$peer" "$ours" 100
      caller_pid=$IA_BG_PID
      ;;
  esac
  # Our daemon ends by itself (within its bound); the peer is given a
  # moment more. A peer whose call failed may wait long for a handshake
  # that will not come (a pty does not pass our hangup on), and the
  # peer's TCP server never ends: both are stopped then.
  if [ "$caller" = ours ]; then
    ia_wait "$caller_pid"
    if [ "$link" = tcp ]; then
      ia_wait_file "$pd/log/Log" 10 "Call complete" && sleep 0.5
      ia_kill "$answerer"
    else
      ia_wait_for "$answerer" "${PAIR_PEER_GRACE:-20}"
    fi
  else
    ia_wait "$answerer"
    ia_wait_for "$caller_pid" "${PAIR_PEER_GRACE:-20}"
  fi
}

# pair_our_rc: the exit code of our daemon in this call.
pair_our_rc() {
  if [ "$caller" = ours ]; then ia_rc "our-$ours-call"; else ia_rc "our-$ours-answer"; fi
}

# pair_expect_rc CODE: our daemon ended with CODE.
pair_expect_rc() {
  local rc
  rc=$(pair_our_rc)
  if [ "$rc" = "$1" ]; then ia_pass "vornlink exit code $rc"; else ia_fail "vornlink exit code $rc, expected $1"; fi
}

# pair_queued SIDE: prints the work files still queued on SIDE (ours or
# peer) for the other.
pair_queued() {
  if [ "$1" = ours ]; then
    find "$od/spool/$peer/C" -type f 2>/dev/null
  else
    find "$pd/spool/$ours/C." -type f 2>/dev/null
  fi
}

# pair_no_temporaries: no temporary receive file is left in our spool or
# the peer's.
pair_no_temporaries() {
  local left
  left=$(find "$od/spool" "$od/tmp" -type f -name '*.tmp' 2>/dev/null;
    find "$pd/spool" -path '*/.Temp/*' -type f 2>/dev/null)
  if [ -z "$left" ]; then ia_pass "no temporary file left"; else ia_fail "temporary files left: $left"; fi
}

# pair_show_on_failure: the logs, when a check failed.
pair_show_on_failure() {
  if [ "$IA_FAILED" -gt 0 ]; then
    # shellcheck disable=SC2046
    ia_show "$IA_ROOT"/*.out $(our_logs "$ours") $(peer_logs "$peer")
  fi
}
