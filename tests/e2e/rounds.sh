#!/usr/bin/env bash
# One master run calls every system with work, one after the other, over
# different links: alpha calls delta (nobody answers: the call fails), then
# beta over TCP with the t protocol, then gamma over a pty pair with the g
# protocol. Nothing of one call may leak into the next: each conversation
# exchanges its files in both directions and is recorded for its system.
. "$(dirname "$0")/lib.sh"

A=$E2E/alpha
B=$E2E/beta
G=$E2E/gamma

# node NAME: an empty node directory with its vorn.rc and uucp.rc.
node() {
  mkdir -p "$E2E/$1/public/in"
  printf 'nodename=%s\ndomain=%s.example.org\nmailserv=%s\npostmaster=postmaster\ninmodem=in\noptions=syslog\n' \
    "$1" "$1" "$1" >"$E2E/$1/vorn.rc"
  printf 'mailbox=uucp\nname=UUCP\nhome=public\n' >"$E2E/$1/uucp.rc"
}
node alpha
node beta
node gamma

# alpha knows all three; beta and gamma know alpha.
cat >"$A/passwd" <<EOF
Ubeta:beta-at-alpha:601:600:beta:public:uucp
Ugamma:gamma-at-alpha:602:600:gamma:public:uucp
Udelta:delta-at-alpha:603:600:delta:public:uucp
EOF
cat >"$A/permissn" <<EOF
MACHINE=beta LOGNAME=Ubeta VALIDATE=beta READ=/ WRITE=/ REQUEST=yes SENDFILES=yes
MACHINE=gamma LOGNAME=Ugamma VALIDATE=gamma READ=/ WRITE=/ REQUEST=yes SENDFILES=yes
MACHINE=delta LOGNAME=Udelta VALIDATE=delta REQUEST=no SENDFILES=call
EOF
echo "Ualpha:$HASH_ALPHA_AT_BETA:601:600:alpha:public:uucp" >"$B/passwd"
echo "Ualpha:alpha-at-gamma:601:600:alpha:public:uucp" >"$G/passwd"
for n in beta gamma; do
  echo "MACHINE=alpha LOGNAME=Ualpha VALIDATE=alpha READ=/ WRITE=/ REQUEST=yes SENDFILES=yes" >"$E2E/$n/permissn"
  echo "alpha Any in 38400 - t" >"$E2E/$n/systems"
done

# Links: beta answers on TCP, gamma on one end of a pty pair.
LINK=tcp
{ echo "suite=tcp"; echo "device=127.0.0.1:0"; modem_common; } >"$B/in.MDM"
{ echo "suite=tcp"; echo "device=tcp"; modem_common; } >"$A/tcpout.MDM"
start_bg socat alpha socat -d -d pty,raw,echo=0,link="$E2E/ttyA" pty,raw,echo=0,link="$E2E/ttyB"
wait_until 10 test -L "$E2E/ttyA" -a -L "$E2E/ttyB" || { fail "socat made no pty pair"; finish; }
pty_modems gamma "$(readlink -f "$E2E/ttyB")"
pty_modems alpha "$(readlink -f "$E2E/ttyA")"
mv "$A/out.MDM" "$A/ptyout.MDM"
rm -f "$A/in.MDM"

start_slave beta-answers beta || finish
BETA_PID=$SLAVE_PID
BETA_PORT=$SLAVE_PORT
start_slave gamma-answers gamma || finish
GAMMA_PID=$SLAVE_PID
cat >"$A/systems" <<EOF
delta Any tcpout - 127.0.0.1:1 t ogin: Ualpha ssword: x
beta Any tcpout - 127.0.0.1:$BETA_PORT t ogin: Ualpha ssword: $PW_ALPHA_AT_BETA
gamma Any ptyout 38400 \\c g "" CALL\\c ogin: Ualpha ssword: alpha-at-gamma
EOF

# Work for each system, and from beta and gamma for alpha.
for n in beta gamma delta; do
  head -c 60000 /dev/urandom >"$A/public/to-$n.bin"
  queue alpha -u tester "$n" send "$A/public/to-$n.bin" "~/in/from-alpha.bin"
done
for n in beta gamma; do
  head -c 50000 /dev/urandom >"$E2E/$n/public/to-alpha.bin"
  queue "$n" -u tester alpha send "$E2E/$n/public/to-alpha.bin" "~/in/from-$n.bin"
done

run_master rounds alpha -s any
# delta's call fails (nothing listens on port 1): the run reports it.
check_code "$EXIT_CODE" 6 "alpha's run"
for pid in "$BETA_PID" "$GAMMA_PID"; do
  wait_exit "$pid" 30 || fail "an answering daemon did not end"
  check_code "$EXIT_CODE" 0 "answering daemon"
done
for n in beta gamma; do
  check_same "$A/public/to-$n.bin" "$E2E/$n/public/in/from-alpha.bin" "alpha's file for $n"
  check_same "$E2E/$n/public/to-alpha.bin" "$A/public/in/from-$n.bin" "$n's file for alpha"
  check_count "$(files_in "$A/spool/$n")" "" "alpha's queue for $n"
  block=$(hostatus_block "$A/hostatus" "$n")
  check_count "$(field "$block" 40 2)/$(field "$block" 16 4)/$(field "$block" 20 4)" 15/1/1 \
    "alpha's status, files sent and received for $n"
done
check_log "$A/spool/rounds.log" "alpha connected to beta: network link, t protocol" "the call to beta"
check_log "$A/spool/rounds.log" "alpha connected to gamma: 38400 bps, g protocol" "the call to gamma"
check_count "$(files_in "$A/spool/delta/C" | wc -l)" 1 "alpha's queue for delta, which did not answer"
block=$(hostatus_block "$A/hostatus" delta)
[ "$(field "$block" 40 2)" -ne 15 ] && pass || fail "delta's host status shows success"
check_count "$(grep -c '^beta!' "$A/spool/syslog")/$(grep -c '^gamma!' "$A/spool/syslog")" 2/2 \
  "alpha's transfer records per system"

finish
