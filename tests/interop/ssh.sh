#!/usr/bin/env bash
# Over SSH with the peer: a private sshd on a free port of 127.0.0.1 (host
# key, configuration, authorized_keys and PID file in the test directory)
# forces each side's key to the other side's answering daemon.
#   ours: vornlink calls through its program suite running ssh; the
#         forced command is the peer's uucico in slave mode (-u Ualpha);
#   peer: the peer calls through a "pipe" port running ssh; the forced
#         command is our vornlink -r 0 -h 0 -m stdio -w Ubeta.
# Files move both ways in each call with PROTOCOL.
# Usage: ssh.sh ours|peer PROTOCOL. Skipped without root, the peer, sshd.
set -u
. "$(dirname "$0")/lib.sh"
: "${VORNLINK:?}" "${VORN_BIN:?}"
caller=${1:?caller} proto=${2:?protocol}
SSHD=/usr/sbin/sshd
[ -x "$SSHD" ] && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null ||
  ia_skip "sshd, ssh or ssh-keygen is not installed (openssh-server, openssh-client)"
ia_setup "${IA_LIMIT:-150}"
# As root sshd separates privileges through /run/sshd, which no option
# moves; the package's service makes it at boot.
[ -d /run/sshd ] || mkdir -m 755 /run/sshd || ia_skip "cannot make /run/sshd"

ours=alpha peer=beta
our_node "$ours"
peer_node "$peer"
od=$(our_dir "$ours")
pd=$(peer_dir "$peer")
S=$IA_ROOT/ssh
mkdir -m 755 "$S"
data=$IA_ROOT/data
mkdir -m 755 "$data"

# Keys: sshd's, ours, and the peer's (read by the peer's ssh as uucp).
ssh-keygen -q -t ed25519 -N '' -C host -f "$S/host_key"
ssh-keygen -q -t ed25519 -N '' -C ours -f "$S/ours_key"
ssh-keygen -q -t ed25519 -N '' -C peer -f "$S/peer_key"
chown uucp "$S/peer_key"
port=$(ia_free_port)
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$S/host_key.pub")" >"$S/known_hosts"
chmod 644 "$S/known_hosts"
{
  echo "command=\"$IA_UUCICO -I $pd/config -D -q -u Ualpha -x $IA_DEBUG_PEER\",restrict $(cut -d' ' -f1,2 "$S/ours_key.pub")"
  echo "command=\"env -i TZ=UTC0 VORNSYSRC=$od/vorn.rc VORNUSRRC=$od/uucp.rc $VORNLINK -r 0 -h 0 -m stdio -w Ubeta -x 4\",restrict $(cut -d' ' -f1,2 "$S/peer_key.pub")"
} >"$S/authorized_keys"
cat >"$S/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $S/host_key
PidFile $S/sshd.pid
AuthorizedKeysFile $S/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin forced-commands-only
AllowUsers root
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
CONF
ssh_options="-F /dev/null -T -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=$S/known_hosts -p $port -l root"

# Both sides know each other; the answering side takes the caller by key.
our_modem "$ours" ssh suite=program device=ssh "command=/usr/bin/ssh $ssh_options -i $S/ours_key %a" \
  'dialprefix=\c' startuptimeout=20 startupdeadline=30
our_modem "$ours" stdio suite=program device=stdio 'dialprefix=\c'
our_passwd "$ours" Ubeta '*'
our_perm "$ours" "MACHINE=$peer LOGNAME=Ubeta VALIDATE=$peer READ=$od/public WRITE=$od/public REQUEST=yes SENDFILES=yes"
our_systems "$ours" "$peer Any ssh - 127.0.0.1 $proto"
peer_passwd "$peer" Ualpha unused-pw
peer_port "$peer" "port sshpipe" "type pipe" "reliable true" \
  "command /usr/bin/ssh $ssh_options -i $S/peer_key 127.0.0.1"
peer_sys "$peer" "system $ours" "called-login Ualpha" "port sshpipe" "time any" 'chat ""' "protocol $proto"

for s in 0 1 70000; do
  ia_data "$data/to-peer-$s" "$s"
  ia_data "$data/to-ours-$s" "$s"
  our_queue "$ours" "$peer" "$data/to-peer-$s" "~/from-ours-$s" >/dev/null || ia_fail "queueing to-peer-$s"
done
peer_ready "$peer"
for s in 0 1 70000; do
  peer_queue "$peer" "$ours" "$data/to-ours-$s" "~/from-peer-$s" || ia_fail "queueing to-ours-$s on the peer"
done

ia_bg sshd 140 "$SSHD" -D -e -f "$S/sshd_config"
sshd_pid=$IA_BG_PID
ia_wait_file "$IA_ROOT/sshd.out" 10 "Server listening on 127.0.0.1 port $port" || ia_skip "sshd does not start here"

if [ "$caller" = ours ]; then
  our_call "$ours" "$peer" 100
  ia_wait "$IA_BG_PID"
  rc=$(ia_rc "our-$ours-call")
  ia_expect_log "we called over ssh" "$od/spool/vornlink.log" "xhangup: ssh (pid"
  ia_expect_log "the peer took us as Ualpha by key" "$pd/log/Log" "login Ualpha"
else
  peer_call "$peer" "$ours" 100
  ia_wait "$IA_BG_PID"
  rc=$(ia_rc "peer-$peer-call")
  ia_expect_log "our forced command took the peer as Ubeta" "$od/spool/vornlink.log" "loginbypass: login user Ubeta"
fi
[ "$rc" = 0 ] && ia_pass "the caller's exit code" || ia_fail "the caller's exit code $rc"
for s in 0 1 70000; do
  ia_same "$proto ours -> peer, $s bytes" "$data/to-peer-$s" "$pd/pub/from-ours-$s"
  ia_same "$proto peer -> ours, $s bytes" "$data/to-ours-$s" "$od/public/from-peer-$s"
done
ia_expect_log "protocol $proto agreed" "$pd/log/Log" "protocol '$proto'"
ia_expect_log "the peer's call completed" "$pd/log/Log" "Call complete"
# No private key in any log.
for f in "$od"/spool/*.log "$pd"/log/* "$IA_ROOT"/*.out; do
  [ -f "$f" ] || continue
  if grep -qF -f <(grep -hv -- '-----' "$S"/*_key | tr -d '\n' | fold -w 40) "$f"; then
    ia_fail "a private key in $f"
  fi
done
kill -TERM "$(cat "$S/sshd.pid")" 2>/dev/null
ia_wait_for "$sshd_pid" 10
[ "$IA_FAILED" -gt 0 ] && ia_show "$IA_ROOT"/*.out $(our_logs "$ours") $(peer_logs "$peer")
ia_finish
