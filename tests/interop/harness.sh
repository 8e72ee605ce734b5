#!/usr/bin/env bash
# Checks the harness itself: two peer nodes exchange files in both
# directions in one call, over a socat pty pair and over TCP on loopback,
# with the g protocol forced to small packets and windows and with t and e
# on TCP. If this fails, the interop tests cannot be judged.
set -u
. "$(dirname "$0")/lib.sh"
ia_setup 150

# pair CASE PROTOCOL LINK [PROTOCOL-PARAMETER LINES...]: node "p1$CASE"
# calls node "p2$CASE" over LINK (pty or tcp); each queues three files for
# the other; every file must arrive unchanged.
pair() {
  local case=$1 proto=$2 link=$3
  shift 3
  local a="pa$case" b="pb$case"
  peer_node "$a"
  peer_node "$b"
  local sysline=()
  if [ "$link" = pty ]; then
    ia_pty_pair "$case" || { ia_fail "$case: no pty pair"; return; }
    peer_port "$a" "port line" "type direct" "device $IA_PTY_A" "speed 38400" ${PORT_EXTRA:+"$PORT_EXTRA"}
    peer_port "$b" "port line" "type direct" "device $IA_PTY_B" "speed 38400" ${PORT_EXTRA:+"$PORT_EXTRA"}
    sysline=("port line" "speed 38400")
  else
    local port
    port=$(ia_free_port)
    peer_port "$b" "port tcpin" "type tcp" "service $port"
    sysline=("port type tcp" "port service $port" "address 127.0.0.1")
  fi
  peer_sys "$a" "system $b" "${sysline[@]}" "time any" \
    'chat "" \r\c ogin:--ogin: \L word: \P' "call-login U$a" "call-password pw-$a" \
    "protocol $proto" "$@"
  peer_sys "$b" "system $a" "called-login U$a" "protocol $proto" "$@"
  peer_passwd "$b" "U$a" "pw-$a"
  peer_ready "$a"
  peer_ready "$b"

  local data="$IA_ROOT/data-$case" sizes=(0 1 70000)
  mkdir -p "$data"
  chmod 0755 "$data"
  local s
  for s in "${sizes[@]}"; do
    ia_data "$data/a$s" "$s"
    ia_data "$data/b$s" "$((s + 3))"
    peer_queue "$a" "$b" "$data/a$s" "~/a$s"
    peer_queue "$b" "$a" "$data/b$s" "~/b$s"
  done

  if [ "$link" = pty ]; then
    peer_answer "$b" line 60
  else
    peer_listen "$b" tcpin 60
    ia_wait_listen "$port" 10 || { ia_fail "$case: the peer does not listen on $port"; return; }
  fi
  local server=$IA_BG_PID
  sleep 1
  peer_call "$a" "$b" 60
  ia_wait "$IA_BG_PID"
  # The answering side ends by itself on a pty; the TCP server's child
  # finishes the conversation after the caller has gone.
  ia_wait_file "$(peer_dir "$b")/log/Log" 10 "Call complete"
  [ "$link" = pty ] && ia_wait "$server"
  for s in "${sizes[@]}"; do
    ia_same "$case: $a -> $b, $s bytes" "$data/a$s" "$(peer_dir "$b")/pub/a$s"
    ia_same "$case: $b -> $a, $((s + 3)) bytes" "$data/b$s" "$(peer_dir "$a")/pub/b$s"
  done
  ia_expect_log "$case: protocol $proto agreed" "$(peer_dir "$a")/log/Log" "protocol '$proto'"
  if [ "$IA_FAILED" -gt 0 ]; then
    # shellcheck disable=SC2046
    ia_show $(peer_logs "$a") $(peer_logs "$b")
  fi
}

# Cases, or only those named on the command line.
want() { [ $# -eq 0 ] || [ -z "$ONLY" ] || [[ " $ONLY " == *" $1 "* ]]; }
ONLY="$*"
want g3 && pair g3 g pty "protocol-parameter g packet-size 64" "protocol-parameter g window 3"
want G1 && pair G1 G pty "protocol-parameter G packet-size 1024"
want t && pair t t tcp
want e && pair e e tcp
want v && pair v v pty
want f && PORT_EXTRA="seven-bit true" pair f f pty
ia_finish
