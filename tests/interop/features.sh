#!/usr/bin/env bash
# The conversation features both sides offer in the handshake ("-R -N047",
# answered "ROKN047": sizes, restart, E, quoting), with our node ("alpha")
# and the peer ("beta") each as the sending side. Over TCP each call runs
# through cutrelay.py, which counts its bytes and cuts the line where a case
# wants it to fail.
#
#   features.sh CASE SENDER PROTOCOL [OPTION...]
#
#   CASE      handshake  one file each way: the peer warns of no argument
#                        it does not know, our log shows the features
#                        agreed, the S commands carry their sizes
#             sizes      the receiver's limits. Ours: maxfilesize refuses
#                        a file for good ("SN7": the peer drops the work,
#                        keeping its data aside) and freespace, set huge,
#                        another for now ("SN6": it stays queued and goes
#                        once freespace is lowered). The peer's: it answers
#                        "SN6" to a file over its size limit (we keep it
#                        queued, offering it on every call, no notice); with
#                        free-space set huge it takes a file and gives it
#                        up after its first block, and a later call, once
#                        the setting is lowered, completes it
#             restart    the line is cut at a random byte of a 3 MB file;
#                        the next call goes on where it broke off: the file
#                        arrives whole and the second call moves little
#                        more than the rest of it (the figures are printed
#                        as "restart: size S cut at C retry moved R bytes")
#             execute    an rmail job with its message as standard input
#                        goes as one E command and runs once on the
#                        receiver (its uuxqt, our vornexec)
#             lostcy     the relay drops the receiver's "CY" for a file and
#                        the line: the next call offers the file again, is
#                        answered "SN8", and the file is delivered once
#             lostcy-e   the same for an E job ("EN8"): it runs once.
#                        The peer, receiving, remembers nothing of the first
#                        file from a system (it makes its record directory
#                        then): a file goes to it on a first call
#   SENDER    ours (we send) or peer (the peer sends); the sender calls
#             unless receiver-calls is given
#   PROTOCOL  t or g (forced by the caller)
#   OPTION    pty             a socat pty pair instead of TCP through the
#                             relay (handshake and execute: one call)
#             receiver-calls  the receiver calls, the sender sends after
#                             "HN" (lostcy and lostcy-e)
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/pair.sh"
: "${VORNLINK:?}" "${VORN_BIN:?}"
ia_setup "${IA_LIMIT:-45}"
RELAY="$(dirname "$0")/cutrelay.py"
command -v python3 >/dev/null || ia_skip "python3 is not installed"

case=$1 sender=$2 proto=$3
shift 3
link=tcp
caller=$sender
for option in "$@"; do
  case "$option" in
    pty) link=pty ;;
    receiver-calls) caller=ours; [ "$sender" = ours ] && caller=peer ;;
    *) echo "unknown option $option" >&2; exit 2 ;;
  esac
done
case "$case" in
  handshake | sizes | restart | execute | lostcy | lostcy-e) ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
[ "$sender" = ours ] || [ "$sender" = peer ] || { echo "unknown sender $sender" >&2; exit 2; }
if [ "$link" = pty ] && [ "$case" != handshake ] && [ "$case" != execute ]; then
  echo "$case runs over tcp only" >&2
  exit 2
fi
if [ "$caller" != "$sender" ] && [[ $case != lostcy* ]]; then
  echo "receiver-calls is for lostcy and lostcy-e" >&2
  exit 2
fi

# Stand-in commands: rmail records each run in $ran/SIDE-rmail.XXXXXX (its
# arguments, UU_MACHINE and input); our mail program for notices records
# as SIDE-notice.
ran="$IA_ROOT/ran"
mkdir -p "$ran" "$IA_ROOT/bin-ours" "$IA_ROOT/bin-peer"
chmod 0777 "$ran"
chmod 0755 "$IA_ROOT/bin-ours" "$IA_ROOT/bin-peer"
for side in ours peer; do
  cat >"$IA_ROOT/bin-$side/record" <<EOF
#!/bin/sh
d=\$(mktemp -d "$ran/$side-\${0##*/}.XXXXXX") || exit 70
chmod 0755 "\$d"
printf '%s\n' "\$@" >"\$d/args"
printf '%s\n' "\${UU_MACHINE-(unset)}" >"\$d/machine"
cat >"\$d/input"
exit 0
EOF
  chmod 0755 "$IA_ROOT/bin-$side/record"
  ln -s record "$IA_ROOT/bin-$side/rmail"
  ln -s record "$IA_ROOT/bin-$side/notice"
done
PEER_LINES=("commands rmail" "command-path $IA_ROOT/bin-peer /usr/bin /bin")
OUR_PERM_EXTRA="COMMANDS=rmail"
OUR_RC_LINES=("commandpath=$IA_ROOT/bin-ours:/usr/bin:/bin" "mailprogram=$IA_ROOT/bin-ours/notice -oi -t")
# Our vornexec runs what arrived after each call.
OUR_DAEMON_OPTIONS=(-U)

# The receiving side's limits for the sizes case (the first call).
BIG=1500000 # over 1 MiB, our least maxfilesize, and the peer's limit
SMALL=100000
HUGE_FREE_MIB=2147483647
if [ "$case" = sizes ]; then
  if [ "$sender" = ours ]; then
    # We call: our files are requests of the remote system for the peer.
    PEER_LINES+=("called-remote-size 1000000 any" "free-space $((HUGE_FREE_MIB * 1048576))")
  else
    OUR_RC_LINES+=("maxfilesize=1" "freespace=$HUGE_FREE_MIB")
  fi
fi

if [ "$link" = pty ]; then
  pair_setup pty "$caller" "$proto"
else
  pair_setup tcp "$caller" "$proto"
fi
log="$od/spool/vornlink.log"
plog="$pd/log/Log"
pdebug="$pd/log/Debug"

# peer_sys_for PORT: the peer's sys entry for us, calling 127.0.0.1:PORT
# (the peer calls; the relay's port changes with every call).
peer_sys_for() {
  : >"$pd/sys"
  peer_sys "$peer" "system $ours" "port type tcp" "port service $1" "address 127.0.0.1" "time any" \
    'chat ogin: \L word: \P' "call-login Ubeta" "call-password $PEER_SENT_PASSWORD" "protocol $proto" \
    "${PEER_LINES[@]}"
}
if [ "$link" = tcp ] && [ "$caller" = peer ]; then
  peer_sys_for 1
fi

# Over TCP: when we call, the peer's server listens for the whole test.
calls=0
if [ "$link" = tcp ]; then
  peer_ready "$peer"
  if [ "$caller" = ours ]; then
    peer_listen "$peer" tcpin 45
    ia_wait_listen "$pair_port" 10 || ia_fail "the peer does not listen on port $pair_port"
  fi
fi

# peer_serving: the peer's processes that took a call of ours (its server
# forks each one off; their ids are in its log) and still run.
peer_serving() {
  local p
  for p in $(grep -oE '[0-9]+\) Incoming call' "$plog" 2>/dev/null | grep -oE '^[0-9]+' | sort -u); do
    grep -qF "$pd/config" "/proc/$p/cmdline" 2>/dev/null && echo "$p"
  done
}
# stop_serving SECONDS: waits for them to end, then stops those left.
stop_serving() {
  local i p
  for i in $(seq 1 $(($1 * 10))); do
    [ -z "$(peer_serving)" ] && return 0
    sleep 0.1
  done
  for p in $(peer_serving); do
    ia_log "stopping the peer's process $p"
    ia_kill "$p"
  done
}
if [ "$link" = tcp ] && [ "$caller" = ours ]; then
  trap 'feat_rc=$?; stop_serving 0; (exit $feat_rc); ia_cleanup' EXIT
fi

# feat_call MODE: one call over TCP through a new relay in MODE (pass,
# cut=N, drop-cy), waited for on both sides. Sets up and down (the bytes
# the relay passed from the caller and to it) and cut (its note).
feat_call() {
  local mode=$1 relay target i
  calls=$((calls + 1))
  local state="$IA_ROOT/relay-$calls"
  if [ "$caller" = ours ]; then
    target=$pair_port
  else
    ia_bg "our-answer-$calls" 25 $(our_env "$ours") "$VORNLINK" -r 0 -m "$modem" -d 0002 \
      -x "${IA_DEBUG_OURS:-4}" "${OUR_DAEMON_OPTIONS[@]}"
    local answerer=$IA_BG_PID
    ia_wait_file "$IA_ROOT/our-answer-$calls.out" 10 "Listening for TCP on" || ia_fail "call $calls: we do not listen"
    target=$(grep -o "Listening for TCP on [^,]*, port [0-9]*" "$IA_ROOT/our-answer-$calls.out" |
      head -1 | grep -o '[0-9]*$')
  fi
  ia_bg "relay-$calls" 25 python3 "$RELAY" "$state" "$target" "$mode"
  relay=$IA_BG_PID
  for i in $(seq 1 100); do
    [ -f "$state" ] && break
    sleep 0.1
  done
  local port
  port=$(sed -n 's/^port //p' "$state" 2>/dev/null)
  [ -n "$port" ] || ia_fail "call $calls: the relay does not listen"
  if [ "$caller" = ours ]; then
    sed -i "s/127\.0\.0\.1:[0-9]*/127.0.0.1:$port/" "$od/systems"
    ia_bg "our-call-$calls" 25 $(our_env "$ours") "$VORNLINK" -r 1 -s "$peer" -x "${IA_DEBUG_OURS:-4}" \
      "${OUR_DAEMON_OPTIONS[@]}"
    ia_wait "$IA_BG_PID"
    ia_wait_for "$relay" 10
    # The peer's process for this call has ended before the next one.
    stop_serving 10
  else
    peer_sys_for "$port"
    ia_bg "peer-call-$calls" 25 "$IA_UUCICO" -I "$pd/config" -D -q -f -s "$ours" -x "$IA_DEBUG_PEER"
    local peer_caller=$IA_BG_PID
    ia_wait "$answerer"
    ia_wait_for "$peer_caller" 15
    ia_wait_for "$relay" 10
  fi
  up=0 down=0 cut=
  if [ -f "$state.done" ]; then
    read -r _ up _ down <"$state.done"
    cut=$(sed -n 2p "$state.done")
  else
    ia_fail "call $calls: the relay reported nothing"
  fi
  ia_log "call $calls ($mode): $up bytes up, $down down${cut:+, $cut}"
}

# our_rc N: the exit code of our daemon in call N.
our_rc() {
  if [ "$link" = pty ]; then pair_our_rc; return; fi
  if [ "$caller" = ours ]; then ia_rc "our-call-$1"; else ia_rc "our-answer-$1"; fi
}

# handshake_checks: the peer took our handshake arguments without a
# warning, both sides offered -R -N047 and answered ROKN047, and our log
# names the features agreed.
handshake_checks() {
  local warning='Invalid argument|(nvalid|nrecogni[sz]ed|nknown).*-[RN]'
  if grep -qE "$warning" "$plog" "$pdebug" 2>/dev/null; then
    ia_fail "the peer warned of our handshake: $(grep -hE "$warning" "$plog" "$pdebug" | head -3)"
  else
    ia_pass "the peer took -R and -N047 without a warning"
  fi
  if [ "$caller" = ours ]; then
    ia_expect_log "we offered -R -N047" "$log" "==> ^pS$ours -R -N047"
    ia_expect_log "the peer answered ROKN047" "$log" "<== ^pROKN047"
    ia_expect_log "our log: the features agreed" "$log" "Startup: Features sizes restart execute quoting"
    ia_expect_log "the peer saw -N047" "$pdebug" "Got \"\\000\\020S$ours -R -N047"
  else
    ia_expect_log "the peer offered -R -N047" "$log" "<== ^pS$peer -R -N047"
    ia_expect_log "we answered ROKN047" "$log" "==> ^pROKN047"
    ia_expect_log "our log: the features agreed" "$log" "startup: Features sizes restart execute quoting"
    ia_expect_log "the peer read ROKN047" "$pdebug" "ROKN047"
  fi
}

# queue_file SIDE NAME SIZE: a file of SIZE random bytes queued by SIDE for
# the other side's public directory, as NAME; its data is in $data/NAME.
queue_file() {
  ia_data "$data/$2" "$3"
  if [ "$1" = ours ]; then
    our_queue "$ours" "$peer" "$data/$2" "~/$2" >/dev/null || ia_fail "queueing $2 on our side"
  else
    peer_queue "$peer" "$ours" "$data/$2" "~/$2" || ia_fail "queueing $2 on the peer"
  fi
}
# delivered NAME: where the receiver stores ~/NAME.
delivered() {
  if [ "$sender" = ours ]; then echo "$pd/pub/$1"; else echo "$od/public/$1"; fi
}

# queue_rmail SIDE MESSAGE RCPT: an rmail job with MESSAGE as its input,
# queued by SIDE for the other, as mail programs queue it.
queue_rmail() {
  if [ "$1" = ours ]; then
    (cd "$data" && $(our_env "$ours") "$VORN_BIN/vornx" -r -n -z -a "sender@$ours.example" - "$peer!rmail" "($3)" <"$2") ||
      ia_fail "vornx: the mail job"
  else
    (cd "$data" && peer_uux "$peer" -r -n -z -a "sender@$peer.example" - "$ours!rmail" "($3)" <"$2") ||
      ia_fail "the peer's uux: the mail job"
  fi
}

# run_jobs: the receiver runs the jobs it has (our vornexec ran after the
# call already: -U).
run_jobs() {
  if [ "$sender" = ours ]; then
    peer_uuxqt "$peer" 20 || ia_fail "the peer's uuxqt ended with $(ia_rc "peer-$peer-uuxqt")"
  else
    ia_wait_file "$od/spool/vornexec.log" 10 "vornexec: $peer: " || ia_fail "our vornexec made no pass"
    $(our_env "$ours") "$VORN_BIN/vornexec" -s "$peer" -x 2 || ia_fail "vornexec: exit code $?"
  fi
}

# ran_runs SIDE COMMAND: the runs of COMMAND recorded on SIDE.
ran_runs() { find "$ran" -maxdepth 1 -name "$1-$2.*" | sort; }

# expect_mail WHAT MESSAGE RCPT MACHINE: the receiver's rmail ran once,
# with the message and the recipient.
expect_mail() {
  local side=peer
  [ "$sender" = peer ] && side=ours
  local runs n
  runs=$(ran_runs "$side" rmail)
  n=$(grep -c . <<<"$runs")
  if [ "$n" -ne 1 ]; then
    ia_fail "$1: rmail ran $n times on $side"
    return
  fi
  ia_pass "$1: rmail ran once on $side"
  [ "$(cat "$runs/args")" = "$3" ] && ia_pass "$1: its recipient" || ia_fail "$1: arguments $(tr '\n' ' ' <"$runs/args")"
  [ "$(cat "$runs/machine")" = "$4" ] && ia_pass "$1: UU_MACHINE $4" || ia_fail "$1: UU_MACHINE $(cat "$runs/machine")"
  ia_same "$1: its input" "$2" "$runs/input"
}

# went_as_e: the job crossed as one E command and nothing else (no data
# and execute files as S commands): both sides' logs and our transfer log
# (verb E).
went_as_e() {
  if [ "$sender" = ours ]; then
    if grep -qE '^\(2\) >>> E D\.[^ ]+ D\.[^ ]+ root -C[^ ]* D\.[^ ]+ 0644 sender@alpha\.example 0x[0-9a-f]+ rmail ' "$log"; then
      ia_pass "we sent the job as one E"
    else
      ia_fail "our log has no '>>> E ... rmail'"
    fi
    ia_expect_log "the peer received an E" "$pdebug" 'Got command "E D.'
    grep -qE "^$peer!root E D\.[^ ]+ .* -> [0-9]+ / " "$od/spool/syslog" && ia_pass "our transfer log: verb E, sent" ||
      ia_fail "our transfer log has no E line: $(cat "$od/spool/syslog")"
  else
    ia_expect_log "the peer sent an E" "$pdebug" 'Sending command "E D.'
    if grep -qE "^\(1\) rrfile: The E of D\.[^ ]+ from $peer is the job X\.[^ ]+: rmail $rcpt\$" "$log"; then
      ia_pass "we took the E as its job"
    else
      ia_fail "our log has no 'The E of ... is the job'"
    fi
    grep -qE "^$peer!root E D\.[^ ]+ .* <- [0-9]+ / " "$od/spool/syslog" && ia_pass "our transfer log: verb E, received" ||
      ia_fail "our transfer log has no E line: $(cat "$od/spool/syslog")"
  fi
  if grep -qE '^\(2\) (<<<|>>>) S ' "$log"; then
    ia_fail "the job went as files: $(grep -E '^\(2\) (<<<|>>>) S ' "$log")"
  else
    ia_pass "no S command for the job"
  fi
}

no_temporaries() {
  local left
  left=$(find "$od/spool" "$od/tmp" "$od/public" -type f -name '*.tmp' 2>/dev/null
    find "$pd/spool" -path '*/.Temp/*' -type f 2>/dev/null)
  if [ -z "$left" ]; then ia_pass "no temporary or kept file left"; else ia_fail "temporary files left: $left"; fi
}

show_on_failure() {
  if [ "$IA_FAILED" -gt 0 ]; then
    # shellcheck disable=SC2046
    ia_show "$IA_ROOT"/*.out $(our_logs "$ours") $(peer_logs "$peer") "$od/spool/vornexec.log"
    ls -laR "$od/spool" "$pd/spool" 2>/dev/null | tail -80
  fi
}

# other: the receiving side; receiver: its node name.
other=peer receiver=$peer
[ "$sender" = peer ] && other=ours receiver=$ours

# first_call MODE: the first call; over a pty the peer's work is queued by
# pair_peer_work once its node is complete (over TCP it is ready already).
first_call() {
  if [ "$link" = pty ]; then
    pair_run
    calls=1
  else
    declare -F pair_peer_work >/dev/null && pair_peer_work
    feat_call "$1"
  fi
}

# expect_queued SIDE N WHAT: SIDE holds N work files for the other.
expect_queued() {
  local left n
  left=$(pair_queued "$1")
  n=$(grep -c . <<<"$left")
  if [ "$n" -eq "$2" ]; then ia_pass "$3"; else ia_fail "$3: $n work files queued on $1: $left"; fi
}

# expect_count WHAT FILE PATTERN N: FILE has N lines matching PATTERN
# (an extended regular expression).
expect_count() {
  local n
  n=$(grep -cE -- "$3" "$2" 2>/dev/null)
  if [ "$n" -eq "$4" ]; then ia_pass "$1"; else ia_fail "$1: $(basename "$2") has $n lines matching '$3', expected $4"; fi
}

# sizes_to_ours: the peer sends; our maxfilesize (1 MiB) refuses the big
# file for good ("SN7") and our freespace (huge) the small one for now
# ("SN6"); with freespace lowered the next call delivers the small one.
sizes_to_ours() {
  queue_file peer big "$BIG"
  queue_file peer small "$SMALL"
  feat_call pass
  ia_absent "the file over the limit is not delivered" "$od/public/big"
  ia_absent "the file refused for now is not delivered yet" "$od/public/small"
  if grep -qE "rrfile: File \"[^\"]*/big\" from $peer of $BIG bytes is larger than the limit of 1048576, refused" "$log"; then
    ia_pass "our log: the file is over our limit"
  else
    ia_fail "our log does not say the file is over our limit"
  fi
  ia_expect_log "we answered SN7" "$log" ">>> SN7"
  ia_expect_log "we answered SN6" "$log" ">>> SN6"
  ia_expect_log "the peer took SN7 as for good" "$plog" "$data/big: too large for remote"
  ia_expect_log "the peer took SN6 as for now" "$plog" "$data/small: too large for remote now"
  expect_queued peer 1 "the peer dropped the work over the limit and kept the other"
  grep -q small "$(pair_queued peer)" 2>/dev/null && ia_pass "the peer kept the small file" ||
    ia_fail "the work queued on the peer is not the small file"
  # The peer keeps the data of a request it gave up (and mails its
  # requester).
  [ -n "$(find "$pd/spool/.Preserve" -type f 2>/dev/null)" ] && ia_pass "the peer preserved the dropped file's data" ||
    ia_fail "the peer did not preserve the dropped file's data"
  sed -i "s/^freespace=.*/freespace=1/" "$od/vorn.rc"
  feat_call pass
  ia_same "the file refused for now goes on the next call" "$data/small" "$od/public/small"
  ia_absent "the file over the limit is not offered again" "$od/public/big"
  expect_count "the peer offered the file over the limit once" "$log" '<<< S .*/big ' 1
  expect_queued peer 0 "nothing is left queued on the peer"
  [ "$(our_rc 2)" = 0 ] && ia_pass "vornlink exit code 0" || ia_fail "vornlink exit code $(our_rc 2)"
}

# sizes_to_peer: we send. The peer answers "SN6" (not "SN7") to a file
# over its size limit (called-remote-size), and checks its free-space
# setting only while a file comes in: it takes the file ("SY"), gives it up
# after its first block ("too big to receive now") and drops the line,
# keeping the part. Our side keeps both queued; with free-space lowered the
# next call delivers the small file (going on from the part) while the big
# one is refused again and stays queued.
sizes_to_peer() {
  queue_file ours big "$BIG"
  feat_call pass
  ia_absent "the file over the limit is not delivered" "$pd/pub/big"
  ia_expect_log "the peer refused the file over its limit" "$plog" "$pd/pub/big: too big to receive"
  ia_expect_log "the peer answered SN6" "$pdebug" 'Sending command "SN6"'
  ia_expect_log "we keep the file refused for now" "$log" "ssfile: $peer has no room for ~/big now; it stays queued"
  expect_queued ours 1 "the refused file stays queued"
  [ -z "$(ran_runs ours notice)" ] && ia_pass "no notice for work that stays queued" || ia_fail "a notice was sent"
  # The free space: the small file is given up while it comes in.
  queue_file ours small "$SMALL"
  feat_call pass
  ia_absent "the file refused for now is not delivered yet" "$pd/pub/small"
  ia_expect_log "the peer gave up the file for its free space" "$plog" "$pd/pub/small: too big to receive now"
  expect_queued ours 2 "both files stay queued"
  sed -i 's/^free-space .*/free-space 0/' "$pd/sys"
  feat_call pass
  ia_same "the file refused for now goes on a later call" "$data/small" "$pd/pub/small"
  ia_absent "the file over the limit is still not delivered" "$pd/pub/big"
  # Offered on every call but where the small file broke the second off.
  n=$(grep -c "$pd/pub/big: too big to receive$" "$plog")
  [ "$n" -ge 2 ] && [ "$n" -le 3 ] && ia_pass "the peer refused the file over its limit again ($n calls)" ||
    ia_fail "the peer refused the file over its limit on $n calls"
  expect_queued ours 1 "the file over the limit stays queued"
  grep -q big "$(pair_queued ours)" 2>/dev/null && ia_pass "that is the big file" || ia_fail "the work queued is not the big file"
  [ -z "$(ran_runs ours notice)" ] && ia_pass "no notice at all" || ia_fail "a notice was sent"
  [ "$(our_rc 3)" = 0 ] && ia_pass "vornlink exit code 0" || ia_fail "vornlink exit code $(our_rc 3)"
}

case "$case" in
  handshake)
    # One file each way in the one call, each with its size announced.
    ia_data "$data/to-peer" 5000
    ia_data "$data/to-ours" 4097
    our_queue "$ours" "$peer" "$data/to-peer" "~/to-peer" >/dev/null || ia_fail "queueing on our side"
    pair_peer_work() { peer_queue "$peer" "$ours" "$data/to-ours" "~/to-ours" || ia_fail "queueing on the peer"; }
    first_call pass
    ia_same "$proto ours -> peer" "$data/to-peer" "$pd/pub/to-peer"
    ia_same "$proto peer -> ours" "$data/to-ours" "$od/public/to-ours"
    handshake_checks
    if grep -qE '^\(2\) >>> S [^ ]+/to-peer ~/to-peer [^ ]+ -C D\.[^ ]+ 0644 "" 0x1388$' "$log"; then
      ia_pass "our S carries the size (0x1388)"
    else
      ia_fail "our S has no size: $(grep '>>> S' "$log")"
    fi
    if grep -qE '^\(2\) <<< S [^ ]+/to-ours ~/to-ours [^ ]+ -Cd D\.[^ ]+ 0644 "" 0x1001$' "$log"; then
      ia_pass "the peer's S carries the size (0x1001)"
    else
      ia_fail "the peer's S has no size: $(grep '<<< S' "$log")"
    fi
    ia_expect_log "the peer's call completed" "$plog" "Call complete"
    [ "$(our_rc 1)" = 0 ] && ia_pass "vornlink exit code 0" || ia_fail "vornlink exit code $(our_rc 1)"
    expect_queued ours 0 "our work is done"
    expect_queued peer 0 "the peer's work is done"
    ;;

  sizes)
    if [ "$sender" = ours ]; then
      sizes_to_peer
    else
      sizes_to_ours
    fi
    ;;

  restart)
    size=3000000
    queue_file "$sender" big "$size"
    # The cut: a random byte of the call between a tenth and nine tenths
    # of the file's size.
    at=$((size / 10 + (RANDOM * 32768 + RANDOM) % (size * 8 / 10)))
    feat_call "cut=$at"
    ia_absent "not delivered by the call that broke off" "$(delivered big)"
    expect_queued "$sender" 1 "the sender keeps the work"
    kept=
    if [ "$sender" = ours ]; then
      part=$(find "$pd/spool/.Temp/$ours" -type f 2>/dev/null | head -1)
      [ -n "$part" ] && kept=$(stat -c %s "$part")
    else
      kept=$(grep -oE " from $peer broke off after [0-9]+ bytes: kept for a restart" "$log" | tail -1 | grep -oE '[0-9]+')
    fi
    if [ -n "$kept" ] && [ "$kept" -gt 0 ] && [ "$kept" -le "$at" ]; then
      ia_pass "the receiver kept $kept bytes (cut at $at)"
    else
      ia_fail "the receiver kept no part up to the cut: '${kept:-none}'"
      kept=-1
    fi
    feat_call pass
    moved=$up
    ia_same "the file arrives whole after the restart" "$data/big" "$(delivered big)"
    # Both sides say where it went on: from the part kept.
    offset=$kept
    left=$((size - offset))
    if [ "$sender" = ours ]; then
      ia_expect_log "we went on from the part kept" "$log" "ssfile: ~/big goes on from byte $offset of $size"
      ia_expect_log "the peer's log shows the restart" "$plog" "Receiving $pd/pub/big ($size bytes resume at $offset)"
      last=$(tail -n 1 "$pd/log/Stats")
      [[ $last == *" received $left bytes "* ]] && ia_pass "the peer received the $left bytes left" ||
        ia_fail "the peer's last transfer: $last"
    else
      ia_expect_log "our log shows the restart" "$log" "rrfile: \"~/big\" from $peer goes on at byte $offset"
      ia_expect_log "we answered SY with the offset" "$log" ">>> SY $(printf '0x%x' "$offset")"
      ia_expect_log "the peer went on from the part kept" "$plog" "Sending $data/big ($size bytes resume at $offset)"
      if grep "Call complete" "$plog" | tail -n 1 | grep -qE "\\([0-9]+ seconds $left bytes"; then
        ia_pass "the peer sent the $left bytes left"
      else
        ia_fail "the peer's second call: $(grep "Call complete" "$plog" | tail -n 1)"
      fi
    fi
    echo "restart: size $size cut at $at retry moved $moved bytes"
    echo "restart: $proto, $sender sending: went on from byte $offset, $left bytes left"
    # The rest of the file framed as the protocol frames it (g: a 6-byte
    # header to 64 bytes; t: 4 bytes to 1024), and a few packets more for
    # the login, the handshake and the commands.
    if [ "$proto" = g ]; then framed=$((left * 70 / 64)); else framed=$((left * 1028 / 1024)); fi
    if [ "$moved" -ge "$left" ] && [ "$moved" -le $((framed + 8192)) ]; then
      ia_pass "the second call moved $moved bytes for the $left left (framed $framed)"
    else
      ia_fail "the second call moved $moved bytes for the $left left (framed $framed)"
    fi
    expect_queued "$sender" 0 "nothing is left queued"
    [ "$(our_rc 2)" = 0 ] && ia_pass "vornlink exit code 0" || ia_fail "vornlink exit code $(our_rc 2)"
    ;;

  execute)
    message="$data/message"
    printf 'From sender@%s.example Mon Jan  4 10:00:00 2027\nSubject: one E\n\nFor the other side.\n' "$sender" >"$message"
    chmod 0644 "$message"
    rcpt="postmaster@$receiver.example"
    if [ "$sender" = ours ]; then
      queue_rmail ours "$message" "$rcpt"
    else
      pair_peer_work() { queue_rmail peer "$message" "$rcpt"; }
    fi
    first_call pass
    run_jobs
    machine=$ours
    [ "$sender" = peer ] && machine=$peer
    expect_mail "$proto E job" "$message" "$rcpt" "$machine"
    went_as_e
    [ "$(our_rc 1)" = 0 ] && ia_pass "vornlink exit code 0" || ia_fail "vornlink exit code $(our_rc 1)"
    expect_queued "$sender" 0 "the sender's queue is empty"
    if [ "$sender" = ours ]; then
      left=$(find "$pd/spool/$ours" -type f ! -name SEQF 2>/dev/null)
    else
      left=$(find "$od/spool/$peer" -type f 2>/dev/null)
    fi
    [ -z "$left" ] && ia_pass "nothing of the job is left with the receiver" || ia_fail "left with the receiver: $left"
    ;;

  lostcy | lostcy-e)
    if [ "$other" = peer ]; then
      # The peer's first file from a system makes its record directory
      # (.Received/SYSTEM) but no record in it: a first call with a file
      # of its own, so that the one whose CY is lost is remembered.
      queue_file ours first 1000
      feat_call pass
      ia_same "a first file for the peer" "$data/first" "$pd/pub/first"
    fi
    if [ "$case" = lostcy ]; then
      queue_file "$sender" once 20000
    else
      message="$data/message"
      printf 'From sender@%s.example Mon Jan  4 10:00:00 2027\nSubject: once\n\nOnly once.\n' "$sender" >"$message"
      chmod 0644 "$message"
      rcpt="postmaster@$receiver.example"
      queue_rmail "$sender" "$message" "$rcpt"
    fi
    if [ "$caller" = "$sender" ]; then feat_call drop-cy; else feat_call drop-cy-up; fi
    [[ $cut == "cy at "* ]] && ia_pass "the relay dropped the receiver's CY and the line" ||
      ia_fail "the relay saw no CY: '$cut'"
    expect_queued "$sender" 1 "the sender, without its CY, keeps the work"
    if [ "$sender" = ours ]; then
      [ -n "$(find "$pd/spool/.Received/$ours" -type f 2>/dev/null)" ] && ia_pass "the peer remembered the file" ||
        ia_fail "the peer did not remember the file (.Received)"
    else
      if grep -qE "from $peer may not have had its acknowledgement: remembered" "$log"; then
        ia_pass "we remembered the file"
      else
        ia_fail "our log does not say the file was remembered"
      fi
    fi
    if [ "$case" = lostcy ]; then
      ia_same "the call that lost its CY delivered the file" "$data/once" "$(delivered once)"
      # Moved aside: a second delivery would show.
      mv "$(delivered once)" "$IA_ROOT/first-copy"
    else
      run_jobs
      n=$(ran_runs "$other" rmail | grep -c .)
      [ "$n" -eq 1 ] && ia_pass "the job ran after the call that lost its CY" || ia_fail "the job ran $n times after the call that lost its CY"
    fi
    verb=S
    [ "$case" = lostcy-e ] && verb=E
    feat_call pass
    if [ "$sender" = ours ]; then
      ia_expect_log "the peer answered ${verb}N8" "$pdebug" "Sending command \"${verb}N8\""
      if [ "$case" = lostcy ]; then
        ia_expect_log "we took SN8 as delivered" "$log" "ssfile: $peer has ~/once already (received on an earlier call); done"
      else
        if grep -qE "ssfile: $peer has D\.[^ ]+ already \(received on an earlier call\); done" "$log"; then
          ia_pass "we took EN8 as delivered"
        else
          ia_fail "our log does not say the job was there already"
        fi
      fi
      [ -z "$(find "$pd/spool/.Received/$ours" -type f 2>/dev/null)" ] && ia_pass "the peer forgot the record" ||
        ia_fail "the peer still remembers: $(find "$pd/spool/.Received/$ours" -type f)"
    else
      ia_expect_log "we answered ${verb}N8" "$log" ">>> ${verb}N8"
      if grep -qE "^\(0\) rrfile: \"[^\"]+\" from $peer was received on an earlier call \(its acknowledgement was lost\)" "$log"; then
        ia_pass "our log: received on an earlier call"
      else
        ia_fail "our log does not say it was received on an earlier call"
      fi
    fi
    if [ "$case" = lostcy ]; then
      ia_absent "the next call delivered nothing" "$(delivered once)"
    else
      run_jobs
      n=$(ran_runs "$other" rmail | grep -c .)
      [ "$n" -eq 1 ] && ia_pass "the job ran once in all" || ia_fail "the job ran $n times"
    fi
    expect_queued "$sender" 0 "the sender's queue is empty"
    [ "$(our_rc "$calls")" = 0 ] && ia_pass "vornlink exit code 0" || ia_fail "vornlink exit code $(our_rc "$calls")"
    ;;
esac
no_temporaries
show_on_failure
ia_finish
