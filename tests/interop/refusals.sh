#!/usr/bin/env bash
# Refusals understood both ways, over a pty pair with the g protocol.
#
#   refusals.sh CASE CALLER
#
#   CASE    files     in one call: a file each side's permissions deny
#                     ("SN2"), a fetch of a missing file from each side
#                     ("RN2"), then a permitted file each way, which must
#                     still arrive: a refusal ends only its request
#           unknown   the caller announces a system name the answering
#                     side does not know: "RYou are unknown to me"
#           password  the caller logs in with a wrong password
#   CALLER  ours or peer
#
# In every case nothing is left half-written, and work that did not move
# stays queued (or, for a refused request, is finished and removed).
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/pair.sh"
: "${VORNLINK:?}" "${VORN_BIN:?}"
ia_setup "${IA_LIMIT:-150}"

case=$1 caller=$2
# Failed logins and handshakes wait for timeouts: keep them short.
MODEM_LINES=(startuptimeout=10)
case "$case-$caller" in
  unknown-ours) PEER_KNOWS_US_AS=delta ;;
  unknown-peer) PEER_LINES=("myname gamma") ;;
  password-ours) OUR_SENT_PASSWORD=not-pw-alpha ;;
  password-peer) PEER_SENT_PASSWORD=not-pw-beta ;;
  files-*) ;;
  *) echo "unknown case $case $caller" >&2; exit 2 ;;
esac
pair_setup pty "$caller" g

# A directory anybody may write to, but that neither side's permissions
# open to the other.
nowhere="$IA_ROOT/nowhere"
mkdir -p "$nowhere"
chmod 0777 "$nowhere"
ia_data "$data/to-peer" 3000
ia_data "$data/to-ours" 3001
ia_data "$nowhere/secret" 500

if [ "$case" = files ]; then
  our_queue "$ours" "$peer" "$data/to-peer" "$nowhere/denied-by-peer" >/dev/null || ia_fail "queueing"
  our_fetch "$ours" "$peer" "~/missing-on-peer" "$od/public/fetched-missing" >/dev/null || ia_fail "queueing"
  our_fetch "$ours" "$peer" "$nowhere/secret" "$od/public/fetched-secret" >/dev/null || ia_fail "queueing"
fi
our_queue "$ours" "$peer" "$data/to-peer" "~/from-ours" >/dev/null || ia_fail "queueing"
pair_peer_work() {
  # A peer that does not know us cannot queue work for us.
  [ "$case-$caller" = unknown-ours ] && return
  if [ "$case" = files ]; then
    peer_queue "$peer" "$ours" "$data/to-ours" "$nowhere/denied-by-ours" || ia_fail "queueing on the peer"
    peer_fetch "$peer" "$ours" "~/missing-on-ours" "~/fetched-missing" || ia_fail "queueing on the peer"
    peer_fetch "$peer" "$ours" "$nowhere/secret" "~/fetched-secret" || ia_fail "queueing on the peer"
  fi
  peer_queue "$peer" "$ours" "$data/to-ours" "~/from-peer" || ia_fail "queueing on the peer"
}

pair_run

log="$od/spool/vornlink.log"
case "$case" in
  files)
    ia_expect_log "peer refused our file: SN2 logged" "$log" \
      "ssfile: Remote host rejected file $nowhere/denied-by-peer, reason 2"
    ia_expect_log "we refused the peer's file with SN2" "$log" ">>> SN2"
    ia_expect_log "peer refused our fetch: RN2 logged" "$log" \
      "srfile: Remote host denied access to file ~/missing-on-peer, reason 2"
    ia_expect_log "we refused the peer's fetch with RN2" "$log" ">>> RN2"
    ia_expect_log "the peer saw our SN2" "$pd/log/Log" "permission denied by remote"
    ia_expect_log "the peer saw our RN2" "$pd/log/Log" "~/missing-on-ours: no such file"
    ia_expect_log "peer refused our fetch of a file it does not permit" "$log" \
      "srfile: Remote host denied access to file $nowhere/secret, reason 2"
    ia_expect_log "we refused the peer's fetch of a file we do not permit" "$log" \
      "ValidateFile: No read access definition found for \"$nowhere/secret\""
    ia_expect_log "the peer saw that refusal" "$pd/log/Log" "$nowhere/secret: no such file"
    ia_expect_log "the peer refused to send it" "$pd/log/Log" "$nowhere/secret: not permitted to send"
    ia_absent "nothing stored for our refused fetch" "$od/public/fetched-secret"
    ia_absent "nothing stored for the peer's refused fetch" "$pd/pub/fetched-secret"
    ia_absent "no file made by the peer's refusal" "$nowhere/denied-by-peer"
    ia_absent "no file made by our refusal" "$nowhere/denied-by-ours"
    ia_absent "nothing stored for our failed fetch" "$od/public/fetched-missing"
    ia_absent "nothing stored for the peer's failed fetch" "$pd/pub/fetched-missing"
    ia_same "permitted file ours -> peer after the refusals" "$data/to-peer" "$pd/pub/from-ours"
    ia_same "permitted file peer -> ours after the refusals" "$data/to-ours" "$od/public/from-peer"
    pair_expect_rc 0
    left="$(pair_queued ours)"
    [ -z "$left" ] && ia_pass "our refused requests are finished" || ia_fail "left queued: $left"
    ;;
  unknown | password)
    if [ "$case-$caller" = unknown-ours ]; then
      ia_expect_log "we read the refusal" "$log" "Unexpected second message: You are unknown to me"
    elif [ "$case-$caller" = unknown-peer ]; then
      ia_expect_log "we refused the unknown system" "$log" 'startup: Unknown host "gamma"'
      ia_expect_log "the peer read the refusal" "$pd/log/Log" "You are unknown to me"
    elif [ "$case-$caller" = password-peer ]; then
      # One line names the account, where the call came from and why.
      if grep -qE -- "login: login user Ubeta \(Ubeta system\) from port /dev/pts/[0-9]+ failed, bad password" "$log"; then
        ia_pass "we refused the password"
      else
        ia_fail "we refused the password: no failed-login line with its origin"
      fi
    else
      ia_expect_log "the peer refused the password" "$pd/log/Log" "Bad login"
      ia_expect_log "we gave up waiting for the handshake" "$log" "Startup: Timeout for first message"
    fi
    ia_absent "nothing reached the peer" "$pd/pub/from-ours"
    ia_absent "nothing reached us" "$od/public/from-peer"
    # A caller refused at its login never got in (5); a call refused after
    # the login, or a call of ours refused, failed (6).
    if [ "$case-$caller" = password-peer ]; then pair_expect_rc 5; else pair_expect_rc 6; fi
    [ -n "$(pair_queued ours)" ] && ia_pass "our work stays queued" || ia_fail "our work was lost"
    [ "$case-$caller" = unknown-ours ] || [ -n "$(pair_queued peer)" ] && ia_pass "the peer's work stays queued" || ia_fail "the peer's work was lost"
    ;;
esac
pair_no_temporaries
pair_show_on_failure
ia_finish
