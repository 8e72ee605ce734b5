#!/usr/bin/env bash
# Two nodes linked over SSH as the README sets them up: the sample nodes of
# examples/ with their ssh.MDM, stdio.MDM and authorized_keys, a private
# sshd on a free port of 127.0.0.1 (its own host key, configuration,
# authorized_keys and PID file in the test directory), and each node's key
# forced to the other's answering vornlink (-r 0 -h 0 -m stdio -w U...).
#   1. alpha calls beta with t, e and g: files go both ways in each call
#      (a send, a fetch, and beta's work after the role switch);
#   2. beta calls alpha the same way;
#   3. nothing secret (a private key) appears in any log, and sshd's
#      client output never reaches the line.
# Without sshd, ssh or ssh-keygen the test is skipped (exit 77).
. "$(dirname "$0")/lib.sh"
SKIP=77
SSHD=/usr/sbin/sshd
for program in "$SSHD" ssh ssh-keygen; do
  if ! command -v "$program" >/dev/null; then
    echo "SKIPPED: $program is not installed (packages openssh-server, openssh-client)"
    exit $SKIP
  fi
done
# As root sshd separates privileges through /run/sshd, a path it does not
# let a configuration change; it is the directory the package's service
# makes at boot, so it is made here when missing. Without root sshd runs
# as this user and needs nothing outside the test directory.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -m 755 /run/sshd || { echo "SKIPPED: cannot make /run/sshd"; exit $SKIP; }
fi

A=$E2E/alpha
B=$E2E/beta
S=$E2E/ssh
mkdir -m 700 "$S"
me=$(id -un)
cp -R "$VORN_SOURCE/examples/alpha" "$VORN_SOURCE/examples/beta" "$E2E/"

# Keys: sshd's host key and one per node.
ssh-keygen -q -t ed25519 -N '' -C host -f "$S/host_key"
for n in alpha beta; do ssh-keygen -q -t ed25519 -N '' -C "$n" -f "$S/${n}_key"; done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$S/host_key.pub")" >"$S/known_hosts"

# The sample authorized_keys lines, pointed at the test's nodes, daemon
# and keys; both in the one file sshd reads.
: >"$S/authorized_keys"
for n in alpha beta; do
  if [ "$n" = alpha ]; then peer=beta; else peer=alpha; fi
  grep '^command=' "$E2E/$n/authorized_keys" |
    sed -e "s|VORNSYSRC=/etc/vorn/vorn.rc|VORNSYSRC=$E2E/$n/vorn.rc TZ=UTC0|" \
      -e "s|/usr/sbin/vornlink -r 0|$VORNLINK -x 4 -r 0|" \
      -e "s|ssh-ed25519 .*|$(cut -d' ' -f1,2 "$S/${peer}_key.pub") $peer|" >>"$S/authorized_keys"
  # The node's SYSTEMS line for its peer: the sample's SSH line, on this
  # machine; its ssh.MDM with the test's keys, port and account.
  sed -i -e "s|^$peer |#&|" -e "s|^#$peer   Any   ssh   -   $peer.example.org|$peer Any ssh - 127.0.0.1|" \
    "$E2E/$n/systems"
  sed -i -e "s|^command=/usr/bin/ssh |command=/usr/bin/ssh -F /dev/null -p $port -o StrictHostKeyChecking=yes |" \
    -e "s|/etc/vorn/ssh/id_ed25519|$S/${n}_key|" -e "s|/etc/vorn/ssh/known_hosts|$S/known_hosts|" \
    -e "s|-l uucp|-l $me|" "$E2E/$n/ssh.MDM"
  mkdir -p "$E2E/$n/public/incoming" "$E2E/$n/public/outgoing"
done

cat >"$S/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $S/host_key
PidFile $S/sshd.pid
AuthorizedKeysFile $S/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin forced-commands-only
AllowUsers $me
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
LogLevel VERBOSE
CONF
start_bg sshd alpha "$SSHD" -D -e -f "$S/sshd_config"
SSHD_PID=$BG_PID
if ! wait_until 20 log_has "$E2E/sshd.out" "Server listening on 127.0.0.1 port $port"; then
  if ! running "$SSHD_PID"; then
    echo "SKIPPED: sshd does not start here: $(tail -n 3 "$E2E/sshd.out" | tr '\n' ' ')"
    exit $SKIP
  fi
  fail "sshd does not listen"
  finish
fi

random_file() { head -c "$2" /dev/urandom >"$1"; }

# exchange CALLER PEER PROTOCOL: CALLER sends one file and fetches one, PEER
# sends one back after the role switch, all in one call over SSH.
exchange() {
  local c=$1 p=$2 proto=$3 name="$1-$3"
  local C=$E2E/$c P=$E2E/$p
  random_file "$C/public/outgoing/$name.send" 300000
  random_file "$P/public/outgoing/$name.fetch" 70000
  random_file "$P/public/outgoing/$name.back" 120000
  queue "$c" -u tester -o d "$p" send "$C/public/outgoing/$name.send" '~/incoming/'
  queue "$c" -u tester "$p" fetch "~/outgoing/$name.fetch" "$C/public/incoming/"
  queue "$p" -u tester -o d "$c" send "$P/public/outgoing/$name.back" '~/incoming/'
  sed -i "s|^$p Any ssh - 127.0.0.1 .*|$p Any ssh - 127.0.0.1 $proto|" "$C/systems"
  run_master "$name" "$c" -s "$p"
  check_code "$EXIT_CODE" 0 "$name: the call"
  check_same "$C/public/outgoing/$name.send" "$P/public/incoming/$name.send" "$name: file sent over SSH"
  check_same "$P/public/outgoing/$name.fetch" "$C/public/incoming/$name.fetch" "$name: file fetched over SSH"
  check_same "$P/public/outgoing/$name.back" "$C/public/incoming/$name.back" "$name: file sent back after the role switch"
  check_count "$(files_in "$C/spool/$p")" "" "$name: the caller's queue is empty"
  check_log "$C/spool/$name.log" "connected to $p: .*, $proto protocol" "$name: agreed on $proto"
  check_log "$C/spool/$name.log" "xhangup: ssh \(pid [0-9]+\) ended, exit code 0$" "$name: ssh ended by itself"
}

for proto in t e g; do exchange alpha beta "$proto"; done
exchange beta alpha t

check_log "$B/spool/vornlink.log" "loginbypass: login user Ualpha .* from ssh client 127.0.0.1 port [0-9]+ " "beta took alpha as Ualpha, from ssh's client"
check_log "$A/spool/vornlink.log" "loginbypass: login user Ubeta .* from " "alpha took beta as Ubeta"
check_log "$B/spool/vornlink.log" "called by alpha: .*, g protocol" "beta answered alpha's g call"
# Nothing secret in any log: no line of a private key, no password of the
# sample SYSTEMS lines.
secrets=$(cat "$S"/*_key | grep -v -- '-----' | tr -d '\n' | fold -w 40)
leaks=0
for f in "$A"/spool/*.log "$B"/spool/*.log "$A/spool/syslog" "$B/spool/syslog" "$E2E"/*.out; do
  [ -f "$f" ] || continue
  grep -qF -f <(echo "$secrets") "$f" && { fail "a private key in ${f#"$E2E"/}"; leaks=1; }
  grep -qE '4lpha-pw|b3ta-pw' "$f" && { fail "a password in ${f#"$E2E"/}"; leaks=1; }
done
[ "$leaks" -eq 0 ] && pass
# The answering daemons' messages stay in their logs: nothing came back
# on ssh's standard error.
check_nolog "$A/spool/alpha-t.log" "^\([0-9]+\) ssh: " "no message on ssh's standard error (alpha)"
check_nolog "$B/spool/beta-t.log" "^\([0-9]+\) ssh: " "no message on ssh's standard error (beta)"

signal TERM "$SSHD_PID"
wait_exit "$SSHD_PID" 10 || fail "sshd did not stop"
finish
