#!/usr/bin/env bash
# bench/compare_peer.sh -- vornlink side by side with Debian's uucp package
# (uucico and uucp, "the peer"), each as caller and as answerer.
#
# How to run: as root (the peer's programs are set-uid uucp and its node
# directories must belong to uucp), with socat and Debian's uucp package
# installed, from the repository's top directory:
#
#   sudo bench/compare_peer.sh                     # everything, 5 repetitions
#   sudo bench/compare_peer.sh -n 3 -c 'pty/g'     # fewer, only g over the pty
#   sudo bench/compare_peer.sh -b /path/to/bin -o /tmp/perf.md
#
# Options:
#   -n N       repetitions of every measurement (default 5)
#   -m N       repetitions on the paced line (default: as -n)
#   -c REGEX   only the cases whose name matches (extended regex); a name is
#              LINK/PROTOCOL/SIZE/PAIRING, for example pty/g64x7/16M/peer-ours,
#              tcp/t/1B/ours-peer or paced/G1024x7/256K/ours-ours
#   -b DIR     our programs (vornlink, vornq; default build/bin); build them
#              with -DCMAKE_BUILD_TYPE=Release for meaningful figures
#   -p FILE    the pacing relay (default DIR/pacer; when it is missing,
#              bench/pacer.cpp is compiled with g++ into the work directory)
#   -o FILE    the report (default docs/performance.md; "-" for none)
#   -r FILE    also write every single measurement (tab-separated) to FILE
#   -N TEXT    a note for the report (e.g. "measured while other work ran")
#   -k         keep the work directory (to read the logs)
#
# For a closer look, COMPARE_PEER_WRAP_CALLER and COMPARE_PEER_WRAP_ANSWER
# may hold a command prefix for the caller or the answering side, "%F"
# standing for a file name in the work directory's trace/ (keep it with -k),
# for example COMPARE_PEER_WRAP_ANSWER='strace -f -c -o %F'. Figures taken
# that way are not comparable.
#
# What it measures: one call moves one file, from the caller to the
# answerer. For each link, protocol, file size and pairing (ours-ours,
# peer-peer, peer-ours: the peer calls us, ours-peer: we call the peer) it
# takes the caller's wall time from its start to its exit, and the CPU time
# (user + system, with every descendant waited for, from bash's "times" in
# the subshell that started it) of the caller and of the answerer. The
# answerer is started first and the call begins once it has opened its pty
# or listens on its TCP port. The peer answers TCP calls as from inetd
# (socat accepts one connection and becomes "uucico -l" on it), since the
# child its own TCP server forks for a call escapes the accounting. Every
# received file is compared byte for byte with its original; a mismatch is
# reported on the spot and its figures are marked with "!" in the report.
# Repetitions are interleaved: each round runs every case once, the
# pairings in a rotating order, so that a change in the machine's load
# touches every pairing alike. Before the
# timed rounds each case runs once untimed (1 byte, our side with -x 2, the
# peer with its protocol debugging), to warm the caches and to read the
# protocol, packet sizes and window both sides agreed from their logs.
#
# Links: a socat pty pair, loopback TCP, and a slow line: two ptys joined
# by the pacing relay (bench/pacer.cpp) at 11,520 bytes/s each way
# (115,200 bit/s). Protocols and files:
#   pty    g 64x7, g 1024x7, G 1024x7, v, f  16 MiB and 1 byte
#   tcp    t, e, g 64x7, g 1024x7, G 1024x7, v, f  16 MiB and 1 byte;
#          t, g 1024x7  100 files of 1 KiB in one call (100x1K)
#   paced  g 64x7, g 1024x7, G 1024x7, f     256 KiB and 1 byte
# f moves a text file (base64 lines), the others random bytes. The caller
# forces the protocol (our SYSTEMS protocol field, the peer's "protocol"
# command); packet size and window are set on both sides (our modem file's
# gpacketsize/gwindowsize or biggpacketsize/biggwindowsize, the peer's
# "protocol-parameter"); v and the stream protocols keep their defaults.
#
# The nodes are built as the interoperability tests build them (see
# tests/interop/lib.sh and pair.sh: the peer's private configuration given
# with -I, our vorn.rc, SYSTEMS, passwd, PERMISSIONS and modem files); the
# few functions needed are repeated here because the tests' harness ends a
# script after a fixed time and keeps one node per test. Every node is made
# afresh for every call in a private directory under /tmp, which is removed
# at the end. Everything started is stopped by its process id when the
# script ends, also on failure or Ctrl-C. Network traffic stays on
# 127.0.0.1.
set -u
set -o pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
REPS=5
PACED_REPS=
FILTER=
BIN=$REPO/build/bin
PACER=
OUT=$REPO/docs/performance.md
RAW=
NOTE=
KEEP=0
UUCICO=/usr/sbin/uucico
UUCP=/usr/bin/uucp
LINE_RATE=11520

usage() {
  sed -n '/^# Options:/,/^#   -k/p' "$0" | sed 's/^# \{0,1\}//'
  exit 4
}

while getopts "n:m:c:b:p:o:r:N:kh" opt; do
  case "$opt" in
    n) REPS=$OPTARG ;;
    m) PACED_REPS=$OPTARG ;;
    c) FILTER=$OPTARG ;;
    b) BIN=$OPTARG ;;
    p) PACER=$OPTARG ;;
    o) OUT=$OPTARG ;;
    r) RAW=$OPTARG ;;
    N) NOTE=$OPTARG ;;
    k) KEEP=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage
[[ "$REPS" =~ ^[1-9][0-9]*$ ]] || { echo "-n wants a positive number" >&2; exit 4; }
PACED_REPS=${PACED_REPS:-$REPS}
[[ "$PACED_REPS" =~ ^[0-9]+$ ]] || { echo "-m wants a number" >&2; exit 4; }
BIN=$(cd "$BIN" 2>/dev/null && pwd) || { echo "no directory $BIN" >&2; exit 1; }
VORNLINK=$BIN/vornlink
VORNQ=$BIN/vornq
case "$OUT" in -) ;; /*) ;; *) OUT=$PWD/$OUT ;; esac
case "$RAW" in "" | /*) ;; *) RAW=$PWD/$RAW ;; esac

die() {
  echo "compare_peer: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || die "needs root: the peer's node must be handed to user uucp"
[ -x "$UUCICO" ] && [ -x "$UUCP" ] || die "the peer's uucico and uucp are not installed (Debian package uucp)"
id uucp >/dev/null 2>&1 || die "there is no user uucp"
for tool in socat timeout cmp awk; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
[ -x "$VORNLINK" ] && [ -x "$VORNQ" ] || die "no vornlink and vornq in $BIN"

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

# ------------------------------------------------------------ processes

PIDS=()
ROOT=

# descendants PID: the process ids below PID, deepest first.
descendants() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}

# stop_tree PID: TERM to PID and everything below it, each by its id; KILL
# for what is still there a moment later.
stop_tree() {
  local pid=$1 p all alive
  all="$(descendants "$pid") $pid"
  for p in $all; do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 1 30); do
    alive=0
    for p in $all; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for p in $all; do kill -KILL "$p" 2>/dev/null; done
  wait "$pid" 2>/dev/null
  return 0
}

# forget PID: the process has ended and was waited for.
forget() {
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

stop_all() {
  local p
  for p in "${PIDS[@]}"; do stop_tree "$p"; done
  PIDS=()
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  stop_all
  if [ -n "$ROOT" ] && [ -d "$ROOT" ]; then
    if [ "$KEEP" -eq 1 ]; then echo "kept $ROOT" >&2; else rm -rf "$ROOT"; fi
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'log "interrupted"; exit 130' INT TERM HUP

# start NAME LIMIT COMMAND...: runs COMMAND in the background, bounded by
# LIMIT seconds, its output in $RUN/NAME.out; START_PID is the id of the
# outermost process, a subshell that writes the CPU time of what it waited
# for (bash's "times": the command with every descendant that was waited
# for, in milliseconds) to $RUN/NAME.time. A diagnostic prefix from
# COMPARE_PEER_WRAP_CALLER or _ANSWER (see the top) goes before the program.
start() {
  local name=$1 limit=$2 wrap=() prefix
  shift 2
  if [ "$name" = caller ]; then prefix=${COMPARE_PEER_WRAP_CALLER:-}; else prefix=${COMPARE_PEER_WRAP_ANSWER:-}; fi
  if [ -n "$prefix" ]; then
    mkdir -p "$ROOT/trace"
    read -r -a wrap <<<"${prefix//%F/$ROOT/trace/$TRACE_NAME-$name}"
  fi
  (
    # An interrupt from the terminal must not end this subshell before
    # the script has stopped what runs below it.
    trap '' INT QUIT
    cd "$RUN" || exit 1
    timeout -k 5 "$limit" "${wrap[@]}" "$@" >"$RUN/$name.out" 2>&1 </dev/null
    rc=$?
    times >"$RUN/$name.time"
    exit "$rc"
  ) &
  START_PID=$!
  PIDS+=("$START_PID")
}

# cpu_of FILE: user + system seconds of the children from the output of
# "times" (its second line, "0m1.234s 0m0.056s").
cpu_of() {
  sed -n 2p "$1" 2>/dev/null | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] }
    printf "%.3f", t
  }'
}

# leaf PID: the innermost process below PID (the program itself, below
# the subshell and timeout).
leaf() {
  local p=$1 c
  while c=$(pgrep -P "$p" 2>/dev/null | head -n 1) && [ -n "$c" ]; do p=$c; done
  echo "$p"
}

# has_open PID DEVICE: PID or a process below it has DEVICE open.
has_open() {
  local p f
  for p in $1 $(descendants "$1"); do
    for f in /proc/"$p"/fd/*; do
      [ "$(readlink "$f" 2>/dev/null)" = "$2" ] && return 0
    done
  done
  return 1
}

# listening PORT: a socket listens on PORT, read from the kernel's table.
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# free_port: a TCP port no socket uses now.
free_port() {
  local p hex
  while :; do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    hex=$(printf '%04X' "$p")
    awk -v p=":$hex" 'substr($2, length($2) - 4) == p { f = 1 } END { exit !f }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null || break
  done
  echo "$p"
}

# wait_for SECONDS COMMAND...: polls COMMAND every 20 ms.
wait_for() {
  local limit=$(($1 * 50)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.02
  done
  return 1
}

# alive PID: the process exists and has not ended (a child that ended but
# was not waited for yet counts as ended).
alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
ended() { ! alive "$1"; }

# --------------------------------------------------------------- links

# pty_pair: two ptys joined by socat; DEV_CALLER and DEV_ANSWER.
pty_pair() {
  local logf=$RUN/socat.log
  socat -d -d pty,raw,echo=0,perm=0666 pty,raw,echo=0,perm=0666 >/dev/null 2>"$logf" </dev/null &
  LINK_PID=$!
  PIDS+=("$LINK_PID")
  wait_for 10 eval '[ "$(grep -c "PTY is" "$logf" 2>/dev/null)" -ge 2 ]' || return 1
  DEV_CALLER=$(grep -o 'PTY is /dev/pts/[0-9]*' "$logf" | sed -n 1p | cut -d' ' -f3)
  DEV_ANSWER=$(grep -o 'PTY is /dev/pts/[0-9]*' "$logf" | sed -n 2p | cut -d' ' -f3)
  [ -n "$DEV_CALLER" ] && [ -n "$DEV_ANSWER" ]
}

# paced_pair: the two ends of the pacing relay.
paced_pair() {
  local logf=$RUN/pacer.out
  "$PACER" -r "$LINE_RATE" >"$logf" 2>"$RUN/pacer.err" </dev/null &
  LINK_PID=$!
  PIDS+=("$LINK_PID")
  wait_for 10 eval '[ "$(grep -c "^[AB] /dev/" "$logf" 2>/dev/null)" -ge 2 ]' || return 1
  DEV_CALLER=$(awk '$1 == "A" { print $2 }' "$logf")
  DEV_ANSWER=$(awk '$1 == "B" { print $2 }' "$logf")
  [ -n "$DEV_CALLER" ] && [ -n "$DEV_ANSWER" ]
}

link_down() {
  if [ -n "${LINK_PID:-}" ]; then
    stop_tree "$LINK_PID"
    forget "$LINK_PID"
    LINK_PID=
  fi
}

# --------------------------------------------------------------- cases

# case_settings PROTOCOL-NAME: PROTO (the letter), OUR_LINES (lines of our
# modem file), PEER_LINES (lines of the peer's sys entries), PEER_PORT_LINES
# (lines of the peer's port on a pty) and AGREED (what the peer's log must
# say when it took part).
case_settings() {
  OUR_LINES=()
  PEER_LINES=()
  PEER_PORT_LINES=()
  AGREED=
  case "$1" in
    g64x7)
      PROTO=g
      OUR_LINES=(gpacketsize=64 gwindowsize=7)
      PEER_LINES=("protocol-parameter g packet-size 64" "protocol-parameter g window 7")
      AGREED="packet/window 64/7 receiving 64/7"
      ;;
    g1024x7)
      PROTO=g
      OUR_LINES=(gpacketsize=1024 gwindowsize=7)
      PEER_LINES=("protocol-parameter g packet-size 1024" "protocol-parameter g window 7")
      AGREED="packet/window 1024/7 receiving 1024/7"
      ;;
    G1024x7)
      PROTO=G
      OUR_LINES=(biggpacketsize=1024 biggwindowsize=7)
      PEER_LINES=("protocol-parameter G packet-size 1024" "protocol-parameter G window 7")
      AGREED="packet/window 1024/7 receiving 1024/7"
      ;;
    v) PROTO=v ;;
    f)
      PROTO=f
      PEER_PORT_LINES=("seven-bit true")
      ;;
    t) PROTO=t ;;
    e) PROTO=e ;;
    *) die "unknown protocol $1" ;;
  esac
}

PAIRINGS=(ours-ours peer-peer peer-ours ours-peer)
# The cases: LINK/PROTOCOL/SIZE.
ALL_CASES=()
for p in g64x7 g1024x7 G1024x7 v f; do ALL_CASES+=("pty/$p/16M" "pty/$p/1B"); done
for p in t e g64x7 g1024x7 G1024x7 v f; do ALL_CASES+=("tcp/$p/16M" "tcp/$p/1B"); done
for p in t g1024x7; do ALL_CASES+=("tcp/$p/100x1K"); done
for p in g64x7 g1024x7 G1024x7 f; do ALL_CASES+=("paced/$p/256K" "paced/$p/1B"); done

size_bytes() {
  case "$1" in
    16M) echo 16777216 ;;
    1B) echo 1 ;;
    256K) echo 262144 ;;
    100x1K) echo 1024 ;;
  esac
}

# How many copies of the file one call moves.
file_count() {
  case "$1" in
    100x1K) echo 100 ;;
    *) echo 1 ;;
  esac
}

# Time limits of one call.
call_limit() {
  case "$1" in
    16M) echo 300 ;;
    1B) echo 60 ;;
    256K) echo 200 ;;
    100x1K) echo 120 ;;
  esac
}

# --------------------------------------------------------------- nodes

# peer_node DIR NAME: a private node of the peer (as tests/interop/lib.sh).
peer_node() {
  local d=$1 name=$2
  mkdir -p "$d"/{spool,pub,lock,log}
  cat >"$d/config" <<EOF
nodename $name
spool $d/spool
pubdir $d/pub
lockdir $d/lock
logfile $d/log/Log
statfile $d/log/Stats
debugfile $d/log/Debug
sysfile $d/sys
portfile $d/port
dialfile $d/dial
dialcodefile $d/dialcode
callfile $d/call
passwdfile $d/passwd
v2-files false
hdb-files false
run-uuxqt never
EOF
  : >"$d/sys"
  : >"$d/port"
  : >"$d/passwd"
  : >"$d/dial"
  : >"$d/dialcode"
  : >"$d/call"
}

# peer_ready DIR: hands the node to uucp.
peer_ready() {
  local d=$1
  chown -R uucp:uucp "$d"
  chmod 0755 "$d" "$d"/spool "$d"/lock "$d"/log
  chmod 0777 "$d"/pub
  chmod 0644 "$d"/config "$d"/sys "$d"/port "$d"/dial "$d"/dialcode
  chmod 0640 "$d"/passwd "$d"/call
}

# our_node DIR NAME: our node (as tests/interop/lib.sh).
our_node() {
  local d=$1 name=$2
  mkdir -p "$d"/{spool,public,tmp}
  cat >"$d/vorn.rc" <<EOF
nodename=$name
domain=$name.example
mailserv=$name
postmaster=postmaster
spooldir=$d/spool
pubdir=$d/public
tempdir=$d/tmp
systems=$d/systems
passwd=$d/passwd
permissions=$d/permissn
options=syslog
EOF
  cat >"$d/uucp.rc" <<EOF
mailbox=uucp
name=Benchmark node
home=$d/public
EOF
  : >"$d/systems"
  : >"$d/passwd"
  : >"$d/permissn"
}

our_env() {
  echo "env -i PATH=$PATH TZ=UTC0 VORNSYSRC=$1/vorn.rc VORNUSRRC=$1/uucp.rc"
}

# our_modem DIR LINK DEVICE: the modem file for the link: line.MDM on a
# pty, tcp.MDM for TCP (DEVICE is the address to listen on).
our_modem() {
  local d=$1 link=$2 device=$3 speed=38400
  [ "$link" = paced ] && speed=115200
  if [ "$link" = tcp ]; then
    printf '%s\n' suite=tcp "device=$device" 'dialprefix=\c' scripttimeout=15 "${OUR_LINES[@]}" >"$d/tcp.MDM"
  else
    printf '%s\n' suite=internal "device=$device" 'dialprefix=\c' "inspeed=$speed" 'ring="" \c' \
      'options=direct nocarrierdetect' scripttimeout=15 "${OUR_LINES[@]}" >"$d/line.MDM"
  fi
}

line_speed() { if [ "$1" = paced ]; then echo 115200; else echo 38400; fi; }

# setup_caller KIND LINK: the calling node "alpha" in $RUN/alpha, knowing
# the answerer "beta" on the link (DEV_CALLER or TCP_PORT); queues the file
# $SRC for beta as ~/received plus each of SUFFIXES.
setup_caller() {
  local kind=$1 link=$2 d=$RUN/alpha speed
  speed=$(line_speed "$link")
  if [ "$kind" = ours ]; then
    our_node "$d" alpha
    if [ "$link" = tcp ]; then
      our_modem "$d" tcp 127.0.0.1:0
      echo "beta Any tcp - 127.0.0.1:$TCP_PORT $PROTO ogin: Ualpha ssword: pw-alpha" >"$d/systems"
    else
      our_modem "$d" "$link" "$DEV_CALLER"
      echo "beta Any line $speed \\c $PROTO \"\" \"\" ogin:--ogin: Ualpha ssword: pw-alpha" >"$d/systems"
    fi
    echo "Ubeta:pw-beta:600:600:beta system:$d/public:uucp" >"$d/passwd"
    chmod 600 "$d/passwd"
    echo "MACHINE=beta LOGNAME=Ubeta VALIDATE=beta READ=$d/public WRITE=$d/public REQUEST=yes SENDFILES=yes" \
      >"$d/permissn"
    local i
    for i in "${SUFFIXES[@]}"; do
      # shellcheck disable=SC2088 # "~/" is the other side's public directory
      (cd "$d" && $(our_env "$d") "$VORNQ" beta send "$SRC" "~/received$i") >>"$RUN/queue.out" 2>&1 ||
        { cat "$RUN/queue.out" >&2; return 1; }
    done
  else
    peer_node "$d" alpha
    if [ "$link" = tcp ]; then
      printf '%s\n' "system beta" "port type tcp" "port service $TCP_PORT" "address 127.0.0.1" >>"$d/sys"
    else
      printf '%s\n' "port line" "type direct" "device $DEV_CALLER" "speed $speed" "${PEER_PORT_LINES[@]}" \
        >>"$d/port"
      printf '%s\n' "system beta" "port line" "speed $speed" >>"$d/sys"
    fi
    if [ "$link" = tcp ]; then
      printf '%s\n' 'chat ogin: \L word: \P' >>"$d/sys"
    else
      printf '%s\n' 'chat "" \r\c ogin:--ogin: \L word: \P' >>"$d/sys"
    fi
    printf '%s\n' "time any" "call-login Ualpha" "call-password pw-alpha" "protocol $PROTO" \
      "${PEER_LINES[@]}" >>"$d/sys"
    peer_ready "$d"
    local i
    for i in "${SUFFIXES[@]}"; do
      "$UUCP" -I "$d/config" -r -C "$SRC" "beta!~/received$i" >>"$RUN/queue.out" 2>&1 ||
        { cat "$RUN/queue.out" >&2; return 1; }
    done
  fi
}

# setup_answer KIND LINK: the answering node "beta" in $RUN/beta, taking
# the caller "alpha" (login Ualpha); RECEIVED is where the file will land.
setup_answer() {
  local kind=$1 link=$2 d=$RUN/beta speed
  speed=$(line_speed "$link")
  if [ "$kind" = ours ]; then
    our_node "$d" beta
    if [ "$link" = tcp ]; then
      our_modem "$d" tcp "127.0.0.1:$TCP_PORT"
      echo "alpha Never tcp - 127.0.0.1:1 $PROTO" >"$d/systems"
    else
      our_modem "$d" "$link" "$DEV_ANSWER"
      echo "alpha Never line $speed \\c $PROTO" >"$d/systems"
    fi
    echo "Ualpha:pw-alpha:600:600:alpha system:$d/public:uucp" >"$d/passwd"
    chmod 600 "$d/passwd"
    echo "MACHINE=alpha LOGNAME=Ualpha VALIDATE=alpha READ=$d/public WRITE=$d/public REQUEST=yes SENDFILES=yes" \
      >"$d/permissn"
    RECEIVED=$d/public/received
  else
    peer_node "$d" beta
    if [ "$link" = tcp ]; then
      printf '%s\n' "port tcpin" "type tcp" "service $TCP_PORT" >"$d/port"
    else
      printf '%s\n' "port line" "type direct" "device $DEV_ANSWER" "speed $speed" "${PEER_PORT_LINES[@]}" \
        >"$d/port"
    fi
    printf '%s\n' "system alpha" "called-login Ualpha" "${PEER_LINES[@]}" >"$d/sys"
    echo "Ualpha pw-alpha" >"$d/passwd"
    peer_ready "$d"
    RECEIVED=$d/pub/received
  fi
}

# start_answer KIND LINK: starts the answering side and waits until it has
# opened its pty or listens; ANSWER_PID. Our side logs at level
# $OURS_DEBUG, the peer adds its protocol debugging when $PEER_DEBUG is set.
start_answer() {
  local kind=$1 link=$2 d=$RUN/beta limit=$((CALL_LIMIT + 60))
  if [ "$kind" = ours ]; then
    local modem=line
    [ "$link" = tcp ] && modem=tcp
    # shellcheck disable=SC2046
    start answer "$limit" $(our_env "$d") "$VORNLINK" -r 0 -m "$modem" -d 0010 -x "$OURS_DEBUG"
  else
    # Debugging 4: abnormal, chat, handshake, uucp-proto.
    local args=(-I "$d/config" -D -q -l)
    [ -n "$PEER_DEBUG" ] && args+=(-x 4)
    if [ "$link" = tcp ]; then
      # As from inetd: socat takes one connection on 127.0.0.1 and becomes
      # "uucico -l" with the socket as its standard input and output. The
      # peer's own TCP server (-p with a tcp port) would fork a child for
      # the call whose CPU time no wait() accounts for.
      start answer "$limit" socat "TCP-LISTEN:$TCP_PORT,bind=127.0.0.1,reuseaddr" "EXEC:$UUCICO ${args[*]},nofork"
    else
      start answer "$limit" "$UUCICO" "${args[@]}" -p line
    fi
  fi
  ANSWER_PID=$START_PID
  if [ "$link" = tcp ]; then
    wait_for 15 listening "$TCP_PORT"
  else
    wait_for 15 has_open "$ANSWER_PID" "$DEV_ANSWER"
  fi
}

# -------------------------------------------------------------- one call

# agreed_text KIND LOGDIR ROLE: what a side's log says about the protocol
# (only the check call logs enough).
agreed_text() {
  local kind=$1 d=$2 line
  if [ "$kind" = peer ]; then
    line=$(grep -o "protocol '.'[^)]*" "$d/log/Log" 2>/dev/null | head -n 1)
    echo "${line:-?}"
  else
    local proto window
    proto=$(grep -Eo '(connected to|called by) [^ ]*: [^,]*, . protocol' "$d/spool/vornlink.log" 2>/dev/null |
      head -n 1 | grep -o '. protocol$')
    window=$(grep -Eo 'packets, Window size [0-9]+, Receive packet [0-9]+, Send packet [0-9]+' \
      "$d/spool/vornlink.log" 2>/dev/null | head -n 1 |
      sed -E 's/packets, Window size ([0-9]+), Receive packet ([0-9]+), Send packet ([0-9]+)/window \1, receiving \2, sending \3/')
    echo "${proto:-?}${window:+, $window}"
  fi
}

# agreed_as_set PAIRING CALLER-TEXT ANSWER-TEXT: both logs show the
# case's protocol, the peer's also its packet sizes and window, ours the
# window and packet size set in its modem file.
agreed_as_set() {
  local pairing=$1 side text kind
  for side in caller answer; do
    if [ "$side" = caller ]; then text=$2 kind=${pairing%-*}; else text=$3 kind=${pairing#*-}; fi
    if [ "$kind" = peer ]; then
      [[ "$text" == "protocol '$PROTO'"* ]] || return 1
      [ -z "$AGREED" ] || [[ "$text" == *"$AGREED"* ]] || return 1
    else
      [[ "$text" == "$PROTO protocol"* ]] || return 1
      if [ -n "$AGREED" ]; then
        local size=${AGREED#packet/window } window
        window=${size#*/}
        window=${window%% *}
        size=${size%%/*}
        [[ "$text" == *"window $window, receiving $size, sending $size"* ]] || return 1
      fi
    fi
  done
}

# run_call CASE PAIRING MODE: one call of the case (LINK/PROTOCOL/SIZE)
# between the pairing's caller and answerer. MODE is "time", or "check"
# for the untimed call with the logs' detail raised. Sets R_WALL, R_CCPU,
# R_ACPU (seconds), R_STATUS (ok, MISMATCH or FAILED) and R_WHY.
run_call() {
  local link pname size pairing=$2 mode=$3
  IFS=/ read -r link pname size <<<"$1"
  # The check call moves one byte.
  [ "$mode" = check ] && size=1B
  local caller_kind=${pairing%-*} answer_kind=${pairing#*-}
  OURS_DEBUG=0
  PEER_DEBUG=
  if [ "$mode" = check ]; then
    OURS_DEBUG=2
    PEER_DEBUG=1
  fi
  case_settings "$pname"
  R_WALL=
  R_CCPU=
  R_ACPU=
  R_STATUS=FAILED
  R_WHY=
  RUN=$ROOT/run
  rm -rf "$RUN"
  mkdir -p "$RUN"
  chmod 0755 "$RUN"
  if [ "$pname" = f ]; then SRC=$DATA/text-$size; else SRC=$DATA/binary-$size; fi
  CALL_LIMIT=$(call_limit "$size")
  # What follows "received" in the names of the files the call moves:
  # nothing for one file, else .1 to .N.
  SUFFIXES=("")
  local count
  count=$(file_count "$size")
  [ "$count" -eq 1 ] || mapfile -t SUFFIXES < <(seq -f .%g 1 "$count")
  LINK_PID=
  TCP_PORT=
  case "$link" in
    pty) pty_pair || { R_WHY="no pty pair"; link_down; return 1; } ;;
    paced) paced_pair || { R_WHY="the pacing relay did not start"; link_down; return 1; } ;;
    tcp) TCP_PORT=$(free_port) ;;
  esac
  if ! setup_answer "$answer_kind" "$link" || ! setup_caller "$caller_kind" "$link"; then
    R_WHY="setting up the nodes failed"
    link_down
    return 1
  fi
  if ! start_answer "$answer_kind" "$link"; then
    R_WHY="the answering side did not get ready"
    stop_tree "$ANSWER_PID"
    forget "$ANSWER_PID"
    link_down
    return 1
  fi

  # The call, timed from its start to its exit.
  local t0 t1 rc caller_pid d=$RUN/alpha
  t0=$EPOCHREALTIME
  if [ "$caller_kind" = ours ]; then
    # shellcheck disable=SC2046
    start caller "$CALL_LIMIT" $(our_env "$d") "$VORNLINK" -r 1 -s beta -x "$OURS_DEBUG"
  elif [ -n "$PEER_DEBUG" ]; then
    start caller "$CALL_LIMIT" "$UUCICO" -I "$d/config" -D -q -f -s beta -x 4
  else
    start caller "$CALL_LIMIT" "$UUCICO" -I "$d/config" -D -q -f -s beta
  fi
  caller_pid=$START_PID
  wait "$caller_pid"
  rc=$?
  t1=$EPOCHREALTIME
  forget "$caller_pid"

  # The answering side ends by itself after the call.
  wait_for 30 ended "$ANSWER_PID" || R_WHY="the answering side did not end"
  stop_tree "$ANSWER_PID"
  forget "$ANSWER_PID"
  link_down

  R_WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
  R_CCPU=$(cpu_of "$RUN/caller.time")
  R_ACPU=$(cpu_of "$RUN/answer.time")
  if [ "$mode" = check ]; then
    R_AGREED_CALLER=$(agreed_text "$caller_kind" "$RUN/alpha")
    R_AGREED_ANSWER=$(agreed_text "$answer_kind" "$RUN/beta")
  fi
  R_STATUS=ok
  local i got
  for i in "${SUFFIXES[@]}"; do
    got=$RECEIVED$i
    if [ ! -f "$got" ]; then
      R_WHY="${R_WHY:+$R_WHY; }${got##*/} not received (caller's exit code $rc)"
      R_STATUS=FAILED
    elif ! cmp -s "$SRC" "$got"; then
      R_WHY="${R_WHY:+$R_WHY; }${got##*/} differs from the original ($(stat -c %s "$got") of $(stat -c %s "$SRC") bytes)"
      R_STATUS=MISMATCH
    fi
    [ "$R_STATUS" = ok ] || break
  done
  if [ "$R_STATUS" = ok ] && [ "$rc" -ne 0 ]; then
    R_WHY="${R_WHY:+$R_WHY; }the caller's exit code was $rc"
    R_STATUS=FAILED
  fi
  [ "$R_STATUS" = ok ]
}

# keep_logs NAME: keeps the logs of the last call (with -k, or when it failed).
keep_logs() {
  local to=$ROOT/logs/$1
  mkdir -p "$to"
  cp "$RUN"/*.out "$RUN"/*.time "$to"/ 2>/dev/null
  cp "$RUN"/alpha/spool/vornlink.log "$to"/alpha-vornlink.log 2>/dev/null
  cp "$RUN"/beta/spool/vornlink.log "$to"/beta-vornlink.log 2>/dev/null
  cp "$RUN"/alpha/log/Log "$to"/alpha-Log 2>/dev/null
  cp "$RUN"/beta/log/Log "$to"/beta-Log 2>/dev/null
  cp "$RUN"/alpha/log/Debug "$to"/alpha-Debug 2>/dev/null
  cp "$RUN"/beta/log/Debug "$to"/beta-Debug 2>/dev/null
}

# show_logs: the ends of the logs of the last call.
show_logs() {
  local f
  for f in "$RUN"/*.out "$RUN"/alpha/spool/vornlink.log "$RUN"/beta/spool/vornlink.log \
    "$RUN"/alpha/log/Log "$RUN"/beta/log/Log; do
    [ -s "$f" ] || continue
    echo "----- ${f#"$RUN"/} (last 15 lines)" >&2
    tail -n 15 "$f" | cut -c1-200 >&2
  done
}

# ---------------------------------------------------------------- setup

START_TIME=$EPOCHREALTIME
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
# /tmp rather than TMPDIR: the peer, acting as uucp, must reach the nodes.
ROOT=$(mktemp -d /tmp/vorn-bench.XXXXXX) || die "no work directory"
chmod 0755 "$ROOT"
DATA=$ROOT/data
mkdir -p "$DATA"
chmod 0755 "$DATA"
RESULTS=$ROOT/results.tsv
: >"$RESULTS"

SELECTED=()
NEED_PACER=0
for c in "${ALL_CASES[@]}"; do
  for pairing in "${PAIRINGS[@]}"; do
    if [ -z "$FILTER" ] || [[ "$c/$pairing" =~ $FILTER ]]; then
      SELECTED+=("$c/$pairing")
      [[ "$c" == paced/* ]] && NEED_PACER=1
    fi
  done
done
[ "${#SELECTED[@]}" -gt 0 ] || die "no case matches '$FILTER'"

if [ "$NEED_PACER" -eq 1 ]; then
  PACER=${PACER:-$BIN/pacer}
  if [ ! -x "$PACER" ]; then
    command -v g++ >/dev/null || die "no pacing relay at $PACER and no g++ to build bench/pacer.cpp"
    log "building the pacing relay from bench/pacer.cpp"
    g++ -std=c++20 -O2 -o "$ROOT/pacer" "$REPO/bench/pacer.cpp" || die "bench/pacer.cpp does not build"
    PACER=$ROOT/pacer
  fi
fi

# The files: random bytes, and text (base64 lines) for f.
for size in 16M 1B 256K 100x1K; do
  bytes=$(size_bytes "$size")
  head -c "$bytes" /dev/urandom >"$DATA/binary-$size"
  head -c $((bytes * 3 / 4 + 64)) /dev/urandom | base64 -w 76 | head -c "$bytes" >"$DATA/text-$size"
done
chmod 0644 "$DATA"/*

declare -A AGREED_CALLER AGREED_ANSWER CHECK_STATUS
FAILURES=0

# record ID ROUND: appends the last call's figures to the results.
record() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "${R_WALL:-}" "${R_CCPU:-}" "${R_ACPU:-}" "$R_STATUS" >>"$RESULTS"
  if [ -n "$RAW" ]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "${R_WALL:-}" "${R_CCPU:-}" "${R_ACPU:-}" "$R_STATUS" \
      "$R_WHY" >>"$RAW"
  fi
}

# check_key ID: LINK/PROTOCOL/PAIRING, what the check call is made for.
check_key() {
  local link pname size pairing
  IFS=/ read -r link pname size pairing <<<"$1"
  echo "$link/$pname/$pairing"
}

# call ID MODE ROUND: one call, reported.
call() {
  local id=$1 mode=$2 round=$3 c pairing
  c=${id%/*}
  pairing=${id##*/}
  TRACE_NAME=$(echo "$id-$mode$round" | tr / _)
  if run_call "$c" "$pairing" "$mode"; then
    log "$mode $id${round:+ #$round}: $R_WALL s, CPU caller $R_CCPU s, answerer $R_ACPU s${R_WHY:+ ($R_WHY)}"
  else
    FAILURES=$((FAILURES + 1))
    if [ "$R_STATUS" = MISMATCH ]; then
      log "!!!!!! $mode $id${round:+ #$round}: MISMATCH: $R_WHY"
    else
      log "!!!!!! $mode $id${round:+ #$round}: FAILED: $R_WHY"
    fi
    show_logs
    keep_logs "$(echo "$id-$mode-$round" | tr / _)"
  fi
  [ "$KEEP" -eq 1 ] && keep_logs "$(echo "$id-$mode-$round" | tr / _)"
  if [ "$mode" = check ]; then
    local key status=$R_STATUS
    key=$(check_key "$id")
    AGREED_CALLER[$key]=${R_AGREED_CALLER:-}
    AGREED_ANSWER[$key]=${R_AGREED_ANSWER:-}
    if [ "$status" = ok ] && ! agreed_as_set "$pairing" "${R_AGREED_CALLER:-}" "${R_AGREED_ANSWER:-}"; then
      status="NOT AS SET"
      log "!!!!!! check $id: the logs do not show protocol $PROTO${AGREED:+ with $AGREED}:" \
        "caller '${R_AGREED_CALLER:-}', answering side '${R_AGREED_ANSWER:-}'"
    fi
    CHECK_STATUS[$key]=$status
  else
    record "$id" "$round"
  fi
  return 0
}

# ---------------------------------------------------------------- calls

log "${#SELECTED[@]} cases, $REPS rounds ($PACED_REPS on the paced line), work directory $ROOT"
declare -A CHECKED
for id in "${SELECTED[@]}"; do
  key=$(check_key "$id")
  [ -n "${CHECKED[$key]:-}" ] && continue
  CHECKED[$key]=1
  call "$id" check ""
done

ROUNDS=$REPS
[ "$PACED_REPS" -gt "$ROUNDS" ] && ROUNDS=$PACED_REPS
for ((round = 1; round <= ROUNDS; round++)); do
  for c in "${ALL_CASES[@]}"; do
    if [[ "$c" == paced/* ]]; then
      [ "$round" -le "$PACED_REPS" ] || continue
    else
      [ "$round" -le "$REPS" ] || continue
    fi
    # The pairings in a rotating order.
    for ((k = 0; k < 4; k++)); do
      pairing=${PAIRINGS[$(((k + round - 1) % 4))]}
      id="$c/$pairing"
      [[ " ${SELECTED[*]} " == *" $id "* ]] || continue
      call "$id" time "$round"
    done
  done
done
END_TIME=$EPOCHREALTIME
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# --------------------------------------------------------------- report

# median ID FIELD: the median of a column (3 wall, 4 caller's CPU, 5 the
# answerer's CPU) over the calls of ID that moved the file intact.
median() {
  awk -F'\t' -v id="$1" -v f="$2" '$1 == id && $6 == "ok" && $f != "" { print $f }' "$RESULTS" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) exit; if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# count ID [STATUS]: calls of ID (with that status).
count() {
  awk -F'\t' -v id="$1" -v s="${2:-}" '$1 == id && (s == "" || $6 == s) { n++ } END { print n + 0 }' "$RESULTS"
}

# mark ID: "!" when a file arrived changed, "*" when a call failed.
mark() {
  if [ "$(count "$1" MISMATCH)" -gt 0 ]; then
    echo '!'
  elif [ "$(count "$1" FAILED)" -gt 0 ]; then
    echo '*'
  fi
}

fmt() { [ -n "$2" ] && awk -v v="$2" -v f="$1" 'BEGIN { printf f, v }'; }

# cell ID KIND: one figure of the report: wall (s), rate (% of the line),
# cpu (ms per MiB, caller / answerer); "-" when not measured, "fail" when
# no call moved the file.
cell() {
  local id=$1 kind=$2 n wall bytes mib
  n=$(count "$id")
  if [ "$n" -eq 0 ]; then
    echo "-"
    return
  fi
  wall=$(median "$id" 3)
  if [ -z "$wall" ]; then
    echo "fail$(mark "$id")"
    return
  fi
  bytes=$(size_bytes "$(echo "$id" | cut -d/ -f3)")
  mib=$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')
  case "$kind" in
    wall) echo "$(fmt %.2f "$wall")$(mark "$id")" ;;
    rate) echo "$(awk -v b="$bytes" -v w="$wall" -v r="$LINE_RATE" 'BEGIN { printf "%.1f %%", 100 * b / w / r }') ($(fmt %.1f "$wall") s)$(mark "$id")" ;;
    net)
      # Less the time of a 1-byte call of the same pairing on the line.
      local one
      one=$(median "${id/\/256K\//\/1B\/}" 3)
      if [ -z "$one" ]; then
        echo "-"
      else
        echo "$(awk -v b="$bytes" -v w="$wall" -v o="$one" -v r="$LINE_RATE" 'BEGIN { printf "%.1f %%", 100 * b / (w - o) / r }')$(mark "$id")"
      fi
      ;;
    cpu)
      local c a
      c=$(median "$id" 4)
      a=$(median "$id" 5)
      echo "$(awk -v c="${c:-0}" -v m="$mib" 'BEGIN { printf "%.0f", 1000 * c / m }') / $(awk -v a="${a:-0}" -v m="$mib" 'BEGIN { printf "%.0f", 1000 * a / m }')$(mark "$id")"
      ;;
  esac
}

# ratio ID-A ID-B: median wall time of A over that of B.
ratio() {
  local a b
  a=$(median "$1" 3)
  b=$(median "$2" 3)
  if [ -z "$a" ] || [ -z "$b" ]; then
    echo "-"
  else
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }'
  fi
}

declare -A PROTO_NAMES=([g64x7]="g 64x7" [g1024x7]="g 1024x7" [G1024x7]="G 1024x7" [v]=v [f]="f (text)" [t]=t
  [e]=e)

# table_rows KIND SIZE LINKS...: rows for the cases of the links and size.
table_rows() {
  local kind=$1 size=$2 c link l pname s p ids row
  shift 2
  local rows=0
  for link in "$@"; do
    for c in "${ALL_CASES[@]}"; do
      IFS=/ read -r l pname s <<<"$c"
      [ "$l" = "$link" ] && [ "$s" = "$size" ] || continue
      ids=()
      for p in "${PAIRINGS[@]}"; do ids+=("$c/$p"); done
      local any=0
      for p in "${ids[@]}"; do [ "$(count "$p")" -gt 0 ] && any=1; done
      [ "$any" -eq 1 ] || continue
      row="| $link | ${PROTO_NAMES[$pname]} |"
      for p in "${ids[@]}"; do row+=" $(cell "$p" "$kind") |"; done
      if [ "$kind" = wall ]; then
        row+=" $(ratio "${ids[0]}" "${ids[1]}") | $(ratio "${ids[2]}" "${ids[1]}") | $(ratio "${ids[3]}" "${ids[1]}") |"
      fi
      echo "$row"
      rows=$((rows + 1))
    done
  done
  if [ "$rows" -eq 0 ]; then
    if [ "$kind" = wall ]; then echo "| (not measured) | | | | | | | | |"; else echo "| (not measured) | | | | | |"; fi
  fi
}

report() {
  local cpu cores mem kernel build peer_version socat_version elapsed
  cpu=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
  cores=$(nproc)
  mem=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
  kernel="$(uname -sr)"
  build=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BIN/../CMakeCache.txt" 2>/dev/null)
  peer_version=$(dpkg-query -W -f='${Version}' uucp 2>/dev/null)
  socat_version=$(socat -V 2>/dev/null | sed -n 's/^socat version \([^ ]*\).*/\1/p')
  elapsed=$(awk -v a="$START_TIME" -v b="$END_TIME" 'BEGIN { s = b - a; printf "%d min %d s", s / 60, s % 60 }')
  local calls failed mismatched
  calls=$(wc -l <"$RESULTS")
  failed=$(awk -F'\t' '$6 == "FAILED"' "$RESULTS" | wc -l)
  mismatched=$(awk -F'\t' '$6 == "MISMATCH"' "$RESULTS" | wc -l)
  local h="| Link | Protocol | ours→ours | peer→peer | peer→ours | ours→peer |"
  local hl="|---|---|---:|---:|---:|---:|"
  local hr=" ours→ours ÷ peer→peer | peer→ours ÷ peer→peer | ours→peer ÷ peer→peer |"
  local hrl="---:|---:|---:|"

  cat <<EOF
# Performance beside the peer

How to run: \`sudo bench/compare_peer.sh\` from the repository's top
directory (root is needed: the peer's programs are set-uid \`uucp\` and its
node directories must belong to that user; socat and Debian's \`uucp\`
package must be installed). Build our programs for it with
\`cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build\`,
or point \`-b\` at another bin directory; the pacing relay is \`pacer\` in
that directory, or \`-p FILE\`, or else the script compiles
\`bench/pacer.cpp\` with g++. \`-n N\` sets the repetitions (default 5),
\`-m N\` those on the paced line, \`-c REGEX\` picks cases (names like
\`pty/g64x7/16M/peer-ours\`), \`-o FILE\` the report (this file by
default), \`-N TEXT\` adds a note. On a 2-core machine one round of all
cases takes about 17 minutes, and the untimed check calls 6 more: a full
run with 5 repetitions about 90 minutes, with 3 about 55. The script prints
the same tables on standard output; everything it starts runs under a
private directory in /tmp and is stopped and removed at the end.

Our node and Debian's \`uucp\` package (\`uucico\`, "the peer") call each
other in four pairings: **ours→ours**, **peer→peer**, **peer→ours** (the
peer calls us) and **ours→peer** (we call the peer). Each call moves one
file, from the caller to the answering side, and every received file is
compared byte for byte with its original. Figures are medians over the
repetitions; "!" marks a figure with a file that arrived changed, "*" one
with a call that failed (only intact transfers count in the medians).

## Machine and run

| | |
|---|---|
| CPU | $cpu, $cores cores, $mem |
| Kernel | $kernel |
| Date | $(date -u '+%Y-%m-%d %H:%M UTC') |
| Our programs | \`$BIN\`, build type ${build:-unknown} |
| Peer | Debian \`uucp\` ${peer_version:-unknown} |
| Links | socat ${socat_version:-?} pty pair; loopback TCP; two ptys joined by \`bench/pacer.cpp\` at $LINE_RATE bytes/s each way |
| Repetitions | $REPS (paced line: $PACED_REPS), interleaved; $calls timed calls, $failed failed, $mismatched changed |
| Run time | $elapsed (with set-up and the untimed check calls) |
| Load average | $LOAD_BEFORE before, $LOAD_AFTER after |
EOF
  [ -n "$NOTE" ] && printf '| Note | %s |\n' "$NOTE"
  [ -n "$FILTER" ] && printf '| Cases | only those matching `%s` |\n' "$FILTER"
  cat <<EOF

Caller's wall time: from the start of the calling program to its exit,
log-in, handshake, transfer and hang-up included. CPU time: user + system
of each process with what it started. The answering side is started first;
the call begins once it has its pty open or listens on its port. The peer
answers a TCP call as from inetd (socat accepts the connection and becomes
\`uucico -l\` on it); ours with \`vornlink -r 0\` on a TCP modem file. Our programs log at level 0
(\`-x 0\`), the peer without debugging. Both sides use their defaults except
what each case sets: g and G packet size and window on both sides (our
modem file's \`gpacketsize\`/\`gwindowsize\` or \`biggpacketsize\`/
\`biggwindowsize\`, the peer's \`protocol-parameter\`), \`seven-bit true\`
on the peer's port for f; the caller chooses the protocol. Files: 16 MiB
and 1 byte of random data (f: base64 text of the same size); 256 KiB and
1 byte on the paced line.

## 16 MiB: caller's wall time (s)

$h$hr
$hl$hrl
$(table_rows wall 16M pty tcp)

## 1 byte: caller's wall time (s)

$h$hr
$hl$hrl
$(table_rows wall 1B pty tcp)

## 100 files of 1 KiB in one call: caller's wall time (s)

$h$hr
$hl$hrl
$(table_rows wall 100x1K tcp)

## Paced line, $LINE_RATE bytes/s, 256 KiB: share of the line's byte rate

File bytes / caller's wall time / $LINE_RATE (caller's wall time in
parentheses):

$h
$hl
$(table_rows rate 256K paced)

The same less the fixed costs of a call: file bytes / (wall time of the
256 KiB call − wall time of a 1-byte call of the same pairing on the same
line) / $LINE_RATE:

$h
$hl
$(table_rows net 256K paced)

1 byte on the paced line, caller's wall time (s):

$h$hr
$hl$hrl
$(table_rows wall 1B paced)

## CPU time per MiB moved (ms): caller (sender) / answering side (receiver)

16 MiB calls:

$h
$hl
$(table_rows cpu 16M pty tcp)

Paced line (256 KiB):

$h
$hl
$(table_rows cpu 256K paced)

## What the two sides agreed (untimed check calls, 1 byte)

From our log at level 2 and the peer's log with protocol debugging.

| Case | Caller's log | Answering side's log | Check |
|---|---|---|---|
EOF
  local key
  local -A shown=()
  for id in "${SELECTED[@]}"; do
    key=$(check_key "$id")
    [ -n "${CHECK_STATUS[$key]:-}" ] && [ -z "${shown[$key]:-}" ] || continue
    shown[$key]=1
    printf '| %s | %s | %s | %s |\n' "$key" "${AGREED_CALLER[$key]}" "${AGREED_ANSWER[$key]}" "${CHECK_STATUS[$key]}"
  done
  if [ "$failed" -gt 0 ] || [ "$mismatched" -gt 0 ]; then
    echo
    echo "## Calls that failed or changed the file"
    echo
    awk -F'\t' '$6 != "ok" { printf "- %s, round %s: %s\n", $1, $2, $6 }' "$RESULTS"
  fi
}

REPORT=$ROOT/report.md
report >"$REPORT"
cat "$REPORT"
if [ "$OUT" != - ]; then
  mkdir -p "$(dirname "$OUT")"
  cp "$REPORT" "$OUT"
  log "report written to $OUT"
fi
[ "$FAILURES" -eq 0 ] || log "$FAILURES calls failed or changed the file: see above"
