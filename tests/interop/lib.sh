# tests/interop/lib.sh -- harness for the interoperability tests against
# Debian's uucp package, used as a black-box peer.
#
# Source it from a test script, then call ia_setup first. It provides:
#   - a private root directory for the test, removed at exit, and a
#     watchdog that ends the test when its time is up;
#   - background processes started through ia_bg, each bounded by
#     timeout(1), waited for with ia_wait (or ia_wait_for, which stops a
#     process that overstays) and killed by its process id, with its
#     descendants, at exit;
#   - line ends: pty pairs joined by socat (ia_pty_pair) and free TCP
#     ports on 127.0.0.1 (ia_free_port, ia_wait_listen);
#   - peer nodes: a private configuration of the peer's programs (main
#     configuration given with -I, spool, public, lock and log
#     directories, sys, port and passwd files); nothing under /etc/uucp or
#     /var/spool/uucp is read or written (peer_node, peer_sys, peer_port,
#     peer_passwd, peer_queue, peer_fetch, peer_call, peer_answer,
#     peer_listen; peer_uux and peer_uuxqt for remote execution);
#   - our nodes: a vornlink configuration (system and user configuration,
#     SYSTEMS, passwd, PERMISSIONS, modem files) with its own spool and
#     public directories (our_node, our_systems, our_passwd, our_perm,
#     our_modem, our_queue, our_call, our_answer);
#   - checks: ia_same (byte-for-byte comparison), ia_expect_log, and
#     ia_finish, which prints "N passed, N failed" and sets the exit code.
#
# The peer's programs are set-uid to the user uucp: a node directory
# belongs to that user, every parent is enterable (0755), the public
# directory is world-writable and the files it sends are readable by it.
# The tests therefore need root (to hand the node to uucp); without root,
# or without the peer's programs or socat, a test exits with 77 (skipped).

IA_SKIP=77
IA_PASSED=0
IA_FAILED=0
IA_PIDS=()
IA_ROOT=
IA_WATCHDOG=
IA_UUCICO=${IA_UUCICO:-/usr/sbin/uucico}
IA_UUCP=${IA_UUCP:-/usr/bin/uucp}
IA_UUX=${IA_UUX:-/usr/bin/uux}
IA_UUXQT=${IA_UUXQT:-/usr/sbin/uuxqt}
IA_DEBUG_PEER=${IA_DEBUG_PEER:-abnormal,chat,handshake,uucp-proto}

ia_log() { echo "[$(date +%H:%M:%S)] $*"; }

ia_pass() {
  IA_PASSED=$((IA_PASSED + 1))
  ia_log "ok: $*"
}

ia_fail() {
  IA_FAILED=$((IA_FAILED + 1))
  ia_log "FAIL: $*"
}

ia_skip() {
  echo "skipped: $*"
  exit "$IA_SKIP"
}

# ia_setup SECONDS: checks what the tests need, makes the private root
# directory and starts a watchdog that ends the test (with the exit trap)
# after SECONDS.
ia_setup() {
  local limit=${1:-240}
  [ "$(id -u)" -eq 0 ] || ia_skip "the peer's node must be handed to user uucp: needs root"
  [ -x "$IA_UUCICO" ] && [ -x "$IA_UUCP" ] || ia_skip "the peer's uucico and uucp are not installed"
  command -v socat >/dev/null || ia_skip "socat is not installed"
  id uucp >/dev/null 2>&1 || ia_skip "there is no user uucp"
  # /tmp rather than TMPDIR: the peer, acting as uucp, must reach the node.
  IA_ROOT=$(mktemp -d "${IA_TMP:-/tmp}/vorn-interop.XXXXXX") || exit 1
  # The peer acts as user uucp: it must be able to enter every parent.
  chmod 0755 "$IA_ROOT"
  trap ia_cleanup EXIT
  trap 'ia_log "interrupted"; exit 143' TERM INT HUP
  local main=$$
  (
    trap 'exit 0' TERM
    sleep "$limit" >/dev/null 2>&1 </dev/null &
    wait $!
    echo "[watchdog] time limit of $limit s reached" >&2
    kill -TERM "$main" 2>/dev/null
  ) &
  IA_WATCHDOG=$!
}

# ia_descendants PID: prints the process ids below PID, deepest first.
ia_descendants() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    ia_descendants "$child"
    echo "$child"
  done
}

# ia_kill PID: stops PID and every process below it, each by its id:
# TERM first, KILL for what is still there a moment later.
ia_kill() {
  local pid=$1 p
  local all
  all=$(ia_descendants "$pid")
  all="$all $pid"
  for p in $all; do kill -TERM "$p" 2>/dev/null; done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    local alive=0
    for p in $all; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for p in $all; do kill -KILL "$p" 2>/dev/null; done
  wait "$pid" 2>/dev/null
  return 0
}

ia_cleanup() {
  local rc=$?
  trap - EXIT TERM INT HUP
  local pid
  for pid in "${IA_PIDS[@]}"; do ia_kill "$pid"; done
  if [ -n "$IA_WATCHDOG" ]; then
    # The watchdog first (it must not fire), then its sleep.
    local sleeper
    sleeper=$(pgrep -P "$IA_WATCHDOG" 2>/dev/null)
    kill -TERM "$IA_WATCHDOG" 2>/dev/null
    wait "$IA_WATCHDOG" 2>/dev/null
    for pid in $sleeper; do kill -TERM "$pid" 2>/dev/null; done
  fi
  if [ -n "$IA_ROOT" ] && [ -d "$IA_ROOT" ]; then
    if [ -n "${IA_KEEP:-}" ] && { [ "$rc" -ne 0 ] || [ "$IA_KEEP" = always ]; }; then
      echo "kept $IA_ROOT"
    else
      rm -rf "$IA_ROOT"
    fi
  fi
  exit "$rc"
}

# ia_bg NAME SECONDS COMMAND...: runs COMMAND in the background, bounded by
# SECONDS, with its output in $IA_ROOT/NAME.out; sets IA_BG_PID and records
# the process for the cleanup. The exit code lands in $IA_ROOT/NAME.rc.
ia_bg() {
  local name=$1 limit=$2
  shift 2
  (
    timeout -k 5 "$limit" "$@" >"$IA_ROOT/$name.out" 2>&1 </dev/null
    echo $? >"$IA_ROOT/$name.rc"
  ) &
  IA_BG_PID=$!
  IA_PIDS+=("$IA_BG_PID")
}

# ia_wait PID: waits for a process started with ia_bg (its own time bound
# ends it). Returns its exit code.
ia_wait() {
  wait "$1" 2>/dev/null
}

# ia_wait_for PID SECONDS: waits for a process started with ia_bg for at
# most SECONDS, then stops it (with what it started). Returns 0 when it
# ended by itself.
ia_wait_for() {
  local i
  for i in $(seq 1 $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null; return 0; }
    sleep 0.1
  done
  ia_log "stopping process $1 after $2 s"
  ia_kill "$1"
  return 1
}

# ia_rc NAME: the exit code recorded for the background command NAME.
ia_rc() {
  cat "$IA_ROOT/$1.rc" 2>/dev/null || echo none
}

# ia_pty_pair NAME: joins two new ptys with socat; sets IA_PTY_A and
# IA_PTY_B to their /dev/pts names (readable and writable by everybody, so
# that the peer acting as uucp can open its end).
ia_pty_pair() {
  local name=$1 log="$IA_ROOT/$1.socat"
  socat -d -d "pty,raw,echo=0,perm=0666" "pty,raw,echo=0,perm=0666" >/dev/null 2>"$log" </dev/null &
  IA_PIDS+=("$!")
  local i
  for i in $(seq 1 50); do
    [ "$(grep -c 'PTY is' "$log" 2>/dev/null)" -ge 2 ] && break
    sleep 0.1
  done
  IA_PTY_A=$(grep -o 'PTY is /dev/pts/[0-9]*' "$log" | sed -n 1p | cut -d' ' -f3)
  IA_PTY_B=$(grep -o 'PTY is /dev/pts/[0-9]*' "$log" | sed -n 2p | cut -d' ' -f3)
  if [ -z "$IA_PTY_A" ] || [ -z "$IA_PTY_B" ]; then
    ia_log "socat made no pty pair: $(cat "$log")"
    return 1
  fi
  ia_log "pty pair $name: $IA_PTY_A <-> $IA_PTY_B"
}

# ia_listening PORT: true when a socket listens on PORT (any address),
# read from the kernel's table so that nothing connects to find out.
ia_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# ia_free_port: prints a TCP port that no socket uses now (any state).
ia_free_port() {
  local p hex
  while :; do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    hex=$(printf '%04X' "$p")
    awk -v p=":$hex" 'substr($2, length($2) - 4) == p { f = 1 } END { exit !f }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null || break
  done
  echo "$p"
}

# ia_wait_listen PORT SECONDS: waits until something listens on PORT.
ia_wait_listen() {
  local i
  for i in $(seq 1 $(($2 * 10))); do
    ia_listening "$1" && return 0
    sleep 0.1
  done
  return 1
}

# ia_wait_file FILE SECONDS PATTERN: waits until FILE holds PATTERN
# (a fixed string).
ia_wait_file() {
  local i
  for i in $(seq 1 $(($2 * 10))); do
    grep -qF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ia_data FILE SIZE: a file of SIZE random bytes, readable by everybody.
ia_data() {
  head -c "$2" /dev/urandom >"$1"
  chmod 0644 "$1"
}

# ia_same WHAT EXPECTED ACTUAL: compares the two files byte for byte.
ia_same() {
  if [ ! -f "$3" ]; then
    ia_fail "$1: $3 was not delivered"
  elif cmp -s "$2" "$3"; then
    ia_pass "$1 ($(stat -c %s "$3") bytes)"
  else
    ia_fail "$1: $3 differs from $2 ($(stat -c %s "$2") / $(stat -c %s "$3") bytes)"
  fi
}

# ia_absent WHAT FILE: FILE must not exist.
ia_absent() {
  if [ -e "$2" ]; then ia_fail "$1: $2 exists"; else ia_pass "$1"; fi
}

# ia_expect_log WHAT FILE TEXT: FILE holds TEXT (fixed string).
ia_expect_log() {
  if grep -qF -- "$3" "$2" 2>/dev/null; then
    ia_pass "$1"
  else
    ia_fail "$1: $(basename "$2") lacks '$3'"
  fi
}

# ia_show FILE...: prints files (the logs of a failed case).
ia_show() {
  local f
  for f in "$@"; do
    [ -f "$f" ] || continue
    echo "----- $f (last 60 lines)"
    tail -n 60 "$f" | cut -c1-300
  done
}

# ia_finish: prints the closing count and exits with 0 or 1.
ia_finish() {
  echo "$IA_PASSED passed, $IA_FAILED failed"
  [ "$IA_FAILED" -eq 0 ] && exit 0
  exit 1
}

# ---------------------------------------------------------------- the peer

# peer_node NAME: makes the peer node NAME in $IA_ROOT/peer-NAME. Its
# directory is in $(peer_dir NAME). The sys, port and passwd files start
# empty; peer_sys, peer_port and peer_passwd add to them; peer_ready
# hands the node to uucp (call it after the last change and before the
# peer's programs run).
peer_dir() { echo "$IA_ROOT/peer-$1"; }

peer_node() {
  local name=$1 d
  d=$(peer_dir "$name")
  mkdir -p "$d"/{spool,pub,lock,log,out}
  cat >"$d/config" <<EOF
# Private node $name: every file of the peer's own lies here.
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

# peer_sys NAME LINE...: appends lines to the node's sys file.
peer_sys() {
  local d
  d=$(peer_dir "$1")
  shift
  printf '%s\n' "$@" >>"$d/sys"
}

# peer_port NAME LINE...: appends lines to the node's port file.
peer_port() {
  local d
  d=$(peer_dir "$1")
  shift
  printf '%s\n' "$@" >>"$d/port"
}

# peer_passwd NAME LOGIN PASSWORD: an account for systems calling in.
peer_passwd() {
  echo "$2 $3" >>"$(peer_dir "$1")/passwd"
}

# peer_ready NAME: hands the node to uucp; the public directory (and the
# "out" directory used for fetched files) is world-writable.
peer_ready() {
  local d
  d=$(peer_dir "$1")
  chown -R uucp:uucp "$d"
  chmod 0755 "$d" "$d"/spool "$d"/lock "$d"/log
  chmod 0777 "$d"/pub "$d"/out
  chmod 0644 "$d"/config "$d"/sys "$d"/port "$d"/dial "$d"/dialcode
  chmod 0640 "$d"/passwd "$d"/call
}

# peer_queue NAME SYSTEM FILE DEST [OPTIONS...]: queues FILE for SYSTEM
# with the peer's own uucp command, copied into the spool now (-C), without
# starting the daemon (-r). DEST is a path on SYSTEM ("~/x" for its public
# directory). OPTIONS go to uucp (for example -g A for the grade).
peer_queue() {
  local name=$1 sys=$2 file=$3 dest=$4
  shift 4
  "$IA_UUCP" -I "$(peer_dir "$name")/config" -r -C "$@" "$file" "$sys!$dest"
}

# peer_fetch NAME SYSTEM REMOTE LOCAL: queues a request for the file
# REMOTE of SYSTEM, to be stored as LOCAL here.
peer_fetch() {
  "$IA_UUCP" -I "$(peer_dir "$1")/config" -r "$2!$3" "$4"
}

# peer_call NAME SYSTEM SECONDS [OPTIONS...]: the peer calls SYSTEM once
# (in the background; IA_BG_PID), ignoring any retry wait.
peer_call() {
  local name=$1 sys=$2 limit=$3
  shift 3
  ia_bg "peer-$name-call" "$limit" "$IA_UUCICO" -I "$(peer_dir "$name")/config" \
    -D -q -f -s "$sys" -x "$IA_DEBUG_PEER" "$@"
}

# peer_answer NAME PORT SECONDS: the peer opens its port PORT and answers
# one call with its own "login:" and "Password:" prompts (background).
peer_answer() {
  ia_bg "peer-$1-answer" "$3" "$IA_UUCICO" -I "$(peer_dir "$1")/config" \
    -D -q -l -p "$2" -x "$IA_DEBUG_PEER"
}

# peer_listen NAME PORT SECONDS: the peer's TCP server on its port PORT
# (a "type tcp" port), prompting every caller with its own "login:" and
# "Password:" (-l; without it the peer takes the login of the user who
# started it); it forks a child for each caller and keeps listening until
# it is stopped (background).
peer_listen() {
  ia_bg "peer-$1-listen" "$3" "$IA_UUCICO" -I "$(peer_dir "$1")/config" \
    -D -q -l -p "$2" -x "$IA_DEBUG_PEER"
}

# peer_uux NAME ARGS...: the peer's uux with the node's configuration;
# standard input and output pass through (for "-" and "-j"). Give -r, or
# the peer starts its own call.
peer_uux() {
  local name=$1
  shift
  "$IA_UUX" -I "$(peer_dir "$name")/config" "$@"
}

# peer_uuxqt NAME SECONDS [OPTIONS...]: the peer's uuxqt runs the jobs its
# node received (the node itself never starts it: "run-uuxqt never"),
# bounded by SECONDS; waits for it and returns its exit code (output in
# $IA_ROOT/peer-NAME-uuxqt.out, what it did in the node's Log).
peer_uuxqt() {
  local name=$1 limit=$2
  shift 2
  ia_bg "peer-$name-uuxqt" "$limit" "$IA_UUXQT" -I "$(peer_dir "$name")/config" \
    -x "${IA_DEBUG_PEER_XQT:-abnormal,execute}" "$@"
  ia_wait "$IA_BG_PID"
  return "$(ia_rc "peer-$name-uuxqt")"
}

# peer_logs NAME: the peer's log and debug files, for ia_show.
peer_logs() {
  local d
  d=$(peer_dir "$1")
  echo "$d/log/Log $d/log/Debug"
}

# ------------------------------------------------------------------ our side

# our_node NAME: makes our node NAME in $(our_dir NAME): the system
# configuration vorn.rc (VORNSYSRC), the user configuration uucp.rc
# (VORNUSRRC), empty SYSTEMS, passwd and PERMISSIONS, spool and public
# directories. Extra lines for vorn.rc may follow the name.
our_dir() { echo "$IA_ROOT/our-$1"; }

our_node() {
  local name=$1 d
  shift
  d=$(our_dir "$name")
  mkdir -p "$d"/{spool,public,tmp,out}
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
  local line
  for line in "$@"; do echo "$line" >>"$d/vorn.rc"; done
  cat >"$d/uucp.rc" <<EOF
mailbox=uucp
name=Interop test
home=$d/public
EOF
  : >"$d/systems"
  : >"$d/passwd"
  : >"$d/permissn"
}

# our_systems NAME LINE...: appends SYSTEMS lines.
our_systems() {
  local d
  d=$(our_dir "$1")
  shift
  printf '%s\n' "$@" >>"$d/systems"
}

# our_passwd NAME LOGIN PASSWORD: an account for a system calling in.
our_passwd() {
  echo "$2:$3:600:600:$2 system:$(our_dir "$1")/public:uucp" >>"$(our_dir "$1")/passwd"
}

# our_perm NAME ENTRY: appends a PERMISSIONS entry (one line).
our_perm() {
  echo "$2" >>"$(our_dir "$1")/permissn"
}

# our_modem NAME MODEM LINE...: writes the modem file MODEM.MDM.
our_modem() {
  local d
  d=$(our_dir "$1")
  local modem=$2
  shift 2
  printf '%s\n' "$@" >"$d/$modem.MDM"
}

# our_env NAME: the environment our programs run with.
our_env() {
  local d
  d=$(our_dir "$1")
  echo "env -i PATH=$PATH TZ=UTC0 VORNSYSRC=$d/vorn.rc VORNUSRRC=$d/uucp.rc"
}

# our_queue NAME SYSTEM LOCAL REMOTE [OPTIONS...]: queues LOCAL for SYSTEM
# with our queueing command.
our_queue() {
  local name=$1 sys=$2 local_file=$3 remote=$4
  shift 4
  (cd "$(our_dir "$name")" && $(our_env "$name") "$VORN_BIN/vornq" "$@" "$sys" send "$local_file" "$remote")
}

# our_fetch NAME SYSTEM REMOTE LOCAL: queues a request for REMOTE of SYSTEM.
our_fetch() {
  (cd "$(our_dir "$1")" && $(our_env "$1") "$VORN_BIN/vornq" "$2" fetch "$3" "$4")
}

# our_call NAME SYSTEM SECONDS [OPTIONS...]: vornlink calls SYSTEM
# (background; IA_BG_PID).
our_call() {
  local name=$1 sys=$2 limit=$3
  shift 3
  ia_bg "our-$name-call" "$limit" $(our_env "$name") "$VORNLINK" -r 1 -s "$sys" -x "${IA_DEBUG_OURS:-4}" "$@"
}

# our_answer NAME MODEM SECONDS [OPTIONS...]: vornlink waits on the modem
# file's port for one call (background; IA_BG_PID). It stops waiting after
# the -d time of two minutes at most.
our_answer() {
  local name=$1 modem=$2 limit=$3
  shift 3
  ia_bg "our-$name-answer" "$limit" $(our_env "$name") "$VORNLINK" -r 0 -m "$modem" -d 0002 -x "${IA_DEBUG_OURS:-4}" "$@"
}

# our_logs NAME: our log and transfer log.
our_logs() {
  local d
  d=$(our_dir "$1")
  echo "$d/spool/vornlink.log $d/spool/syslog"
}
