# Shared helpers of the two-node tests: sourced by every script here.
#
# Each test gets its own directory ($E2E) holding two nodes, alpha and beta,
# each with its own configuration directory, spool and public directory. The
# daemons run with a clean environment; every process a test starts is
# remembered by PID and stopped by the EXIT trap. Nothing listens on a fixed
# port: an answering daemon listens on port 0 and the test reads the port
# the system chose from its output.
#
# Needs VORNLINK (the daemon) and VORN_BIN (the build's bin directory, for
# vornq and vornctl, and the test tools).

set -u
: "${VORNLINK:?VORNLINK must name the daemon}"
VORN_BIN=${VORN_BIN:-$(dirname "$VORNLINK")}
VORNQ=$VORN_BIN/vornq
VORNCTL=${VORNCTL:-$VORN_BIN/vornctl}
HOLDRELAY=$VORN_BIN/holdrelay

E2E=$(mktemp -d "${TMPDIR:-/tmp}/vorn-e2e.XXXXXX")
E2E_PIDS=()
SLAVE_PORT=0
E2E_PASSED=0
E2E_FAILED=0

# running PID: the process is a background job of this shell that has not
# ended. Only such PIDs are ever signalled: the PID of a process that ended
# may already belong to another.
running() { jobs -pr | grep -qx -- "$1"; }
# signal SIGNAL PID: signals the process if it is still running.
signal() { if running "$2"; then kill "-$1" "$2" 2>/dev/null; fi; }

# Stops every process the test started, by PID: a termination request
# first (the daemons stop in order), then a kill for any that stay.
e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do signal TERM "$pid"; done
  for _ in $(seq 50); do
    [ -z "$(jobs -pr)" ] && break
    sleep 0.1
  done
  for pid in "${E2E_PIDS[@]}"; do signal KILL "$pid"; done
  wait 2>/dev/null
  if [ -n "${E2E_KEEP:-}" ] && { [ "$E2E_FAILED" -ne 0 ] || [ "$E2E_KEEP" = always ]; }; then
    echo "kept $E2E"
  else
    rm -rf "$E2E"
  fi
}
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM

pass() { E2E_PASSED=$((E2E_PASSED + 1)); }
fail() {
  echo "FAIL: $*"
  E2E_FAILED=$((E2E_FAILED + 1))
}

# Ends the test: a summary, and the logs of the runs when something failed.
finish() {
  if [ "$E2E_FAILED" -ne 0 ]; then
    local f
    for f in "$E2E"/*.out "$E2E"/*/spool/*.log; do
      [ -f "$f" ] || continue
      echo "=== ${f#"$E2E"/} (last 60 lines)"
      tail -n 60 "$f"
    done
  fi
  echo "$E2E_PASSED passed, $E2E_FAILED failed"
  [ "$E2E_FAILED" -eq 0 ]
  exit
}

# --- checks ------------------------------------------------------------------

check_code() { # got want what
  if [ "$1" -eq "$2" ]; then pass; else fail "$3: exit code $1, expected $2"; fi
}
check_same() { # expected-file got-file what
  if cmp -s "$1" "$2"; then pass; else fail "$3: ${2#"$E2E"/} differs from ${1#"$E2E"/} or is missing"; fi
}
check_missing() { # path what
  if [ -e "$1" ]; then fail "$2: ${1#"$E2E"/} exists"; else pass; fi
}
check_log() { # file extended-regex what
  if grep -Eq -- "$2" "$1" 2>/dev/null; then pass; else fail "$3: no line matching '$2' in ${1#"$E2E"/}"; fi
}
check_nolog() { # file extended-regex what
  if grep -Eq -- "$2" "$1" 2>/dev/null; then fail "$3: ${1#"$E2E"/} has a line matching '$2'"; else pass; fi
}
check_count() { # got want what
  if [ "$1" = "$2" ]; then pass; else fail "$3: $1, expected $2"; fi
}

# Files left in a directory tree (queued work, temporary files), one a line.
files_in() { [ -d "$1" ] && find "$1" -type f | sort; }

# --- processes ---------------------------------------------------------------

# wait_until SECONDS COMMAND...: polls the command every 50 ms; false when
# it has not succeeded within the time.
wait_until() {
  local limit=$(($1 * 20))
  shift
  local i
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
log_has() { grep -Eq -- "$2" "$1" 2>/dev/null; }
# slave_ready LOG PID: the daemon monitors its port; also true when it has
# ended, so that a daemon that failed is not waited for.
slave_ready() { log_has "$1" "Monitoring port" || ! running "$2"; }

# wait_exit PID SECONDS: waits for a process started by this shell and sets
# EXIT_CODE; a process still running after the time is killed (code 999).
wait_exit() {
  local pid=$1 limit=$(($2 * 20)) i
  for ((i = 0; i < limit; i++)); do
    running "$pid" || break
    sleep 0.05
  done
  if running "$pid"; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    EXIT_CODE=999
    return 1
  fi
  wait "$pid"
  EXIT_CODE=$?
  return 0
}

# Sanitizer settings pass into the clean environment, so the tests can run
# programs built with them.
E2E_ENV=(TZ=UTC0 LOGNAME=tester)
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -n "${!v:-}" ] && E2E_ENV+=("$v=${!v}")
done

# node_run NODE COMMAND...: runs a command as the node, in a clean
# environment, from the test directory, with no terminal.
node_run() {
  local node=$1
  shift
  (cd "$E2E" && exec env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$E2E/$node/vorn.rc" VORNUSRRC=uucp.rc \
    "$@" </dev/null)
}

# start_bg NAME NODE COMMAND...: starts a command as the node in the
# background with its output in $E2E/NAME.out; BG_PID is its PID (the
# command's own: the subshell execs it).
start_bg() {
  local name=$1 node=$2
  shift 2
  (cd "$E2E" && exec env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$E2E/$node/vorn.rc" VORNUSRRC=uucp.rc \
    "$@" </dev/null >"$E2E/$name.out" 2>&1) &
  BG_PID=$!
  E2E_PIDS+=("$BG_PID")
}

# start_slave NAME NODE [ARGS...]: an answering daemon with its log in
# spool/NAME.log; returns when it monitors its port. SLAVE_PID, and for a
# TCP port SLAVE_PORT.
start_slave() {
  local name=$1 node=$2
  shift 2
  # The log file is written through the C library's buffer: wait on the
  # messages echoed on standard error.
  local log=$E2E/$name.out
  rm -f "$E2E/$node/spool/$name.log"
  start_bg "$name" "$node" "$VORNLINK" -r 0 -x "${E2E_DEBUG:-4}" -l "$name.log" "$@"
  SLAVE_PID=$BG_PID
  if ! wait_until 20 slave_ready "$log" "$SLAVE_PID"; then
    fail "$name: the answering daemon does not monitor its port"
    return 1
  fi
  if ! running "$SLAVE_PID"; then
    fail "$name: the answering daemon ended before monitoring its port"
    return 1
  fi
  SLAVE_PORT=$(sed -n 's/.*Listening for TCP on .*, port \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  return 0
}

# run_master NAME NODE [ARGS...]: a calling daemon with its log in
# spool/NAME.log, waited for; EXIT_CODE.
run_master() {
  local name=$1 node=$2
  shift 2
  rm -f "$E2E/$node/spool/$name.log"
  start_bg "$name" "$node" "$VORNLINK" -r 1 -x "${E2E_DEBUG:-4}" -l "$name.log" "$@"
  wait_exit "$BG_PID" 90 || fail "$name: the calling daemon did not end"
}

# queue NODE ARGS...: vornq as the node; the work file's name goes to the
# output file queue.out.
queue() {
  local node=$1
  shift
  if ! node_run "$node" "$VORNQ" "$@" >>"$E2E/queue.out" 2>&1; then
    fail "vornq $*: failed: $(tail -n 2 "$E2E/queue.out")"
    return 1
  fi
}

# --- nodes -------------------------------------------------------------------

# Passwords: beta's table holds its callers in crypt(3) form, alpha's in
# plain text (accepted with a warning). The hash is SHA-512 crypt of
# "b3ta-pw" with the salt "vornbeta".
PW_ALPHA_AT_BETA='b3ta-pw'
HASH_ALPHA_AT_BETA='$6$vornbeta$g0wOFqV4Jnyugd2o0vggyFIIjnWGwQALGhD.0TlvDlp7FzD2UxU7IxNAwDrRgWshv3EQ17KLuWg1/cG/6O8IX1'
PW_BETA_AT_ALPHA='4lpha-plain'

# make_node NAME PEER: a node's configuration directory $E2E/NAME, with the
# peer in its tables. The link's modem files and the SYSTEMS line come
# from the link functions below.
make_node() {
  local n=$1 peer=$2 dir=$E2E/$1
  mkdir -p "$dir/spool" "$dir/public/in" "$dir/public/out" "$dir/public/secret"
  cat >"$dir/vorn.rc" <<RC
nodename=$n
domain=$n.example.org
mailserv=$n
postmaster=postmaster
inmodem=in
options=syslog ${NODE_OPTIONS:-}
RC
  cat >"$dir/uucp.rc" <<RC
mailbox=uucp
name=UUCP transfer daemon
home=public
firstGrade=C
RC
  local password
  if [ "$n" = beta ]; then password=$HASH_ALPHA_AT_BETA; else password=$PW_BETA_AT_ALPHA; fi
  echo "U$peer:$password:601:600:$peer node:public:uucp" >"$dir/passwd"
  set_permissions "$n" "READ=/ WRITE=/ REQUEST=yes SENDFILES=yes"
}

# set_permissions NODE "KEYWORDS": the node's one PERMISSIONS entry for its
# peer, which applies both when it calls and when the peer logs in.
set_permissions() {
  local n=$1 peer
  if [ "$n" = alpha ]; then peer=beta; else peer=alpha; fi
  echo "MACHINE=$peer LOGNAME=U$peer VALIDATE=$peer $2" >"$E2E/$n/permissn"
}

# set_systems NODE ADDRESS PROTOCOLS [WINDOW]: the node's SYSTEMS line for
# its peer through the modem file "out".
set_systems() {
  local n=$1 address=$2 protocols=$3 window=${4:-Any} peer pw script
  if [ "$n" = alpha ]; then
    peer=beta
    pw=$PW_ALPHA_AT_BETA
  else
    peer=alpha
    pw=$PW_BETA_AT_ALPHA
  fi
  if [ "$LINK" = pty ]; then
    # A null-modem line: wake the answering side, then log in at its prompt.
    script="\"\" CALL\\c ogin: U$n ssword: $pw"
  else
    script="ogin: U$n ssword: $pw"
  fi
  echo "$peer $window out 38400 $address $protocols $script" >"$E2E/$n/systems"
}

# The modem files of a link. Short protocol timeouts: a peer that went away
# is noticed within seconds.
modem_common() {
  cat <<MDM
dialprefix=\\c
gpackettimeout=3
fpackettimeout=5
tpackettimeout=10
epackettimeout=10
maximumerrors=4
scripttimeout=20
startuptimeout=20
MDM
}

# link_modems SUITE IN_DEVICE OUT_DEVICE: both nodes' answering (in) and
# calling (out) modem files on a suite.
link_modems() {
  local n
  for n in alpha beta; do
    { echo "suite=$1"; echo "device=$2"; modem_common; } >"$E2E/$n/in.MDM"
    { echo "suite=$1"; echo "device=$3"; modem_common; } >"$E2E/$n/out.MDM"
  done
}

# link_tcp: both nodes answer on a port the system chooses and call
# through the tcp suite.
link_tcp() {
  LINK=tcp
  link_modems tcp 127.0.0.1:0 tcp
}
tcp_address() { echo "127.0.0.1:$SLAVE_PORT"; }

# link_pipes: the namedpipes suite. A local pipe lives in the spool
# directory's "pipes"; the caller's is the answering node's, as one
# machine's pipe names are shared by every program on it.
link_pipes() {
  LINK=pipes
  link_modems namedpipes pipe pipe
  mkdir -p -m 700 "$E2E/beta/spool/pipes"
  ln -s "$E2E/beta/spool/pipes" "$E2E/alpha/spool/pipes"
}
pipes_address() { echo '\pipe\uucp'; }

# pty_modems NODE DEVICE: "direct" modem files on a pty: the answering side
# waits for the caller's wake-up word, then gives its login prompt.
pty_modems() {
  local n=$1 device=$2
  {
    echo "description=Null-modem line (pty)"
    echo "device=$device"
    echo "inspeed=38400"
    echo "ring=CALL"
    echo "options=direct nocarrierdetect"
    modem_common
  } | tee "$E2E/$n/in.MDM" >"$E2E/$n/out.MDM"
}

# link_pty: a pty pair joined by socat; alpha's line is one end, beta's the
# other. The serial driver takes /dev/ names, so the modem files name the
# pty devices the links point to.
link_pty() {
  LINK=pty
  start_bg socat alpha socat -d -d pty,raw,echo=0,link="$E2E/ttyA" pty,raw,echo=0,link="$E2E/ttyB"
  if ! wait_until 10 test -L "$E2E/ttyA" -a -L "$E2E/ttyB"; then
    fail "socat made no pty pair"
    finish
  fi
  pty_modems alpha "$(readlink -f "$E2E/ttyA")"
  pty_modems beta "$(readlink -f "$E2E/ttyB")"
}
pty_address() { echo '\c'; }

# link NAME: sets the link up; address_of gives the SYSTEMS address once
# the answering side is up.
link() {
  "link_$1"
  set_systems alpha "$(address_of)" "${PROTO:-g}"
  set_systems beta "$(address_of)" "${PROTO:-g}"
}
address_of() { "${LINK}_address"; }

# --- host status file --------------------------------------------------------

# hostatus_block FILE SYSTEM: the 42-byte statistics block of the system as
# decimal byte values.
hostatus_block() {
  local -a b
  read -r -a b <<<"$(od -An -v -tu1 "$1" | tr -s ' \n' '  ')"
  local i=$((4 + b[0] + b[1] * 256 + b[2] + b[3] * 256 + 4)) l r name k
  while ((i + 4 <= ${#b[@]})); do
    l=$((b[i] + b[i + 1] * 256))
    r=$((b[i + 2] + b[i + 3] * 256))
    i=$((i + 4))
    name=
    for ((k = 0; k < l; k++)); do name+=$(printf "\\$(printf %03o "${b[i + k]}")"); done
    i=$((i + l))
    if [ "$name" = "$2" ]; then
      echo "${b[*]:i:r}"
      return 0
    fi
    i=$((i + r))
  done
  return 1
}
# field BLOCK OFFSET SIZE: a little-endian unsigned field of a block.
field() {
  local -a b
  read -r -a b <<<"$1"
  local value=0 k
  for ((k = $3 - 1; k >= 0; k--)); do value=$((value * 256 + b[$2 + k])); done
  echo "$value"
}
