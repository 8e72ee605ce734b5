#!/usr/bin/env bash
# vornstat import-uucp against the real thing: the configuration the
# interop harness writes for a Debian uucp node that calls its neighbour
# over TCP (login and password from the call file, protocols t and g, a
# call time) is imported, and our vornlink, with the imported
# configuration, calls the Debian neighbour (uucico answering on
# 127.0.0.1) and moves a file each way; Debian's own sample files are
# imported as shipped and with their commented examples switched on: the
# result passes vornstat check and every item not carried over is listed
# with its file and line. A NEWDIR that is not empty is refused.
set -u
. "${VORN_SOURCE:?}/tests/interop/lib.sh"
: "${VORNLINK:?}" "${VORN_BIN:?}"
VORNSTAT=$VORN_BIN/vornstat
ia_setup 60

# import UUCPDIR NEWDIR: OUT and CODE.
import() {
  OUT=$(env -i PATH="$PATH" TZ=UTC0 "$VORNSTAT" import-uucp "$1" "$2" 2>&1)
  CODE=$?
}
expect_code() { if [ "$CODE" -eq "$1" ]; then ia_pass "$2"; else ia_fail "$2: exit code $CODE, expected $1"$'\n'"$OUT"; fi; }
expect_text() { if grep -qF -- "$1" <<<"$OUT"; then ia_pass "$2"; else ia_fail "$2: no \"$1\" in"$'\n'"$OUT"; fi; }
expect_file() { if grep -qF -- "$2" "$1" 2>/dev/null; then ia_pass "$3"; else ia_fail "$3: $(basename "$1") lacks \"$2\""$'\n'"$(cat "$1" 2>&1)"; fi; }

# --- a Debian node "pa" that calls "pb" over TCP, imported ---------------------
port=$(ia_free_port)
peer_node pa
peer_node pb
peer_sys pa "system pb" "port type tcp" "port service $port" "address 127.0.0.1" "time Wk|Sa,Su" \
  'chat "" \r\c ogin:--ogin: \L word: \P' "call-login *" "call-password *" "protocol tg"
echo "pb Upa pw-pa" >>"$(peer_dir pa)/call"
peer_port pb "port tcpin" "type tcp" "service $port"
peer_sys pb "system pa" "called-login Upa" "protocol tg"
peer_passwd pb Upa pw-pa
peer_ready pa
peer_ready pb

ours=$IA_ROOT/ours
import "$(peer_dir pa)" "$ours"
expect_code 0 "the caller's configuration imports"
expect_text "0 errors" "the imported configuration passes the check"
if grep -q "pw-pa" <<<"$OUT"; then ia_fail "the password is printed"; else ia_pass "no password printed"; fi
expect_file "$ours/vorn.rc" "nodename=pa" "node name"
expect_file "$ours/systems" "pb Wk,Sa,Su tcp - 127.0.0.1:$port tg \"\" \\r\\c ogin:--ogin: Upa word: pw-pa" \
  "SYSTEMS line: window, modem, address, protocols, login from the call file"
[ "$(stat -c %a "$ours/systems")" = 640 ] && ia_pass "systems is 0640" || ia_fail "systems mode $(stat -c %a "$ours/systems")"

# The answering neighbour's configuration: its password hashed.
theirs=$IA_ROOT/theirs
import "$(peer_dir pb)" "$theirs"
expect_code 0 "the answering side's configuration imports"
expect_file "$theirs/passwd" 'Upa:$6$' "the password is stored in crypt(3) form"
if grep -q "pw-pa" "$theirs/passwd"; then ia_fail "clear-text password in passwd"; else ia_pass "no clear text in passwd"; fi
expect_file "$theirs/permissn" "MACHINE=pa LOGNAME=Upa VALIDATE=pa REQUEST=yes SENDFILES=yes" "called-login as LOGNAME and VALIDATE"
expect_file "$theirs/tcpin.MDM" "device=0.0.0.0:$port" "the answering port"
expect_file "$theirs/vorn.rc" "inmodem=tcpin" "inmodem"

# --- our vornlink with the imported configuration calls the Debian node -------
data=$IA_ROOT/data
mkdir -p "$data" && chmod 0755 "$data"
ia_data "$data/to-peer" 5000
ia_data "$data/to-ours" 7000
env -i PATH="$PATH" TZ=UTC0 VORNSYSRC="$ours/vorn.rc" VORNUSRRC="$ours/uucp.rc" \
  "$VORN_BIN/vornq" pb send "$data/to-peer" '~/from-ours' >/dev/null || ia_fail "queueing on our side"
peer_queue pb pa "$data/to-ours" '~/from-peer' || ia_fail "queueing on the peer"
peer_listen pb tcpin 30
listener=$IA_BG_PID
ia_wait_listen "$port" 10 || ia_fail "the peer does not listen on $port"
ia_bg our-call 30 env -i PATH="$PATH" TZ=UTC0 VORNSYSRC="$ours/vorn.rc" VORNUSRRC="$ours/uucp.rc" \
  "$VORNLINK" -r 1 -s pb -x 4
ia_wait "$IA_BG_PID"
ia_wait_file "$(peer_dir pb)/log/Log" 10 "Call complete"
ia_kill "$listener"
[ "$(ia_rc our-call)" = 0 ] && ia_pass "the call succeeded" || ia_fail "vornlink exit code $(ia_rc our-call)"
ia_same "ours -> Debian" "$data/to-peer" "$(peer_dir pb)/pub/from-ours"
ia_same "Debian -> ours" "$data/to-ours" "$(peer_dir pa)/pub/from-peer"
ia_expect_log "logged in with the imported login" "$(peer_dir pb)/log/Log" "Incoming call (login Upa"
if [ "$IA_FAILED" -gt 0 ]; then
  # shellcheck disable=SC2046
  ia_show "$ours/spool/vornlink.log" $(peer_logs pb)
fi

# --- Debian's sample files ------------------------------------------------------
samples=/usr/share/doc/uucp/examples/taylor
[ -f "$samples/sys" ] || samples=/etc/uucp
if [ -f "$samples/sys" ]; then
  cp -R "$samples" "$IA_ROOT/sample"
  import "$IA_ROOT/sample" "$IA_ROOT/sample-new"
  expect_code 0 "the sample files import as shipped"
  expect_text "0 errors" "the sample import passes the check"
  # The commented examples switched on: every item with no equivalent is
  # listed with its file and line.
  s=$IA_ROOT/sample-on
  cp -R "$samples" "$s"
  for f in sys call passwd; do sed -i 's/^#\([a-zA-Z]\)/\1/' "$s/$f"; done
  import "$s" "$IA_ROOT/sample-on-new"
  expect_code 0 "the sample with its examples imports"
  expect_text "0 errors" "the sample with its examples passes the check"
  line() { grep -n -m1 -- "$2" "$s/$1" | cut -d: -f1; }
  expect_text "$s/sys:$(line sys 'short-packets'): protocol-parameter G short-packets has no equivalent" "short-packets listed"
  expect_text "$s/sys:$(line sys '^alias alphen-2'): alias: a system has one name here" "alias listed"
  expect_text "$s/sys:$(grep -n '^call-login' "$s/sys" | tail -1 | cut -d: -f1): call-login * but no line for horizon" "a call-login with no call line listed"
  expect_text "$s/dial:$(line dial '^abort'): the abort script has no equivalent" "the abort script listed"
  expect_text "$s/dial:$(line dial '^chat '): a control character to expect" "a carriage return to expect listed"
  if grep -q grumblesmurf <<<"$OUT"; then ia_fail "the sample's password is printed"; else ia_pass "no password printed"; fi
  expect_file "$IA_ROOT/sample-on-new/systems" "alphen Any ACU-2 57600 0172,442580 gvG" "the alternate's phone number"
  expect_file "$IA_ROOT/sample-on-new/systems" "alphen Any TCP-2 - uucp.cistron.nl t" "the alternate over TCP"
  expect_file "$IA_ROOT/sample-on-new/ACU.MDM" 'noconnect=RING NO\ CARRIER ERROR NO\ DIALTONE BUSY NO\ ANSWER VOICE' \
    "the dialer's failure strings"
fi

# --- a NEWDIR that is not empty ---------------------------------------------------
import "$(peer_dir pa)" "$ours"
expect_code 1 "a NEWDIR that is not empty is refused"
expect_text "is not empty" "the refusal says why"
ia_finish
