#!/usr/bin/env bash
# Sets up the machine, builds the programs, and lets the two sample nodes of
# examples/, alpha and beta, exchange files over TCP on this machine:
#   - copies both configurations into a temporary directory (beta answers
#     on a free port of 127.0.0.1 instead of port 540 of every address, and
#     alpha's SYSTEMS line for beta is pointed at it);
#   - queues files with vornq: alpha sends two files to beta and asks for
#     one of beta's, beta sends one file to alpha;
#   - runs an answering vornlink as beta and a calling one as alpha: in one
#     call alpha sends and fetches, then hands the master role to beta,
#     which sends its file;
#   - shows what arrived, the transfer logs and the daemons' logs.
# With VORN_BIN set (the directory of built programs) nothing is installed
# or built. Exits with 0 when every file arrived intact.
set -euo pipefail
cd "$(dirname "$0")"
if [ -z "${VORN_BIN:-}" ]; then
  ./setup.sh
  echo "Building the programs in build/ ..."
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" >/dev/null
  VORN_BIN=$PWD/build/bin
fi

top=$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo.XXXXXX")
beta_pid=
cleanup() {
  # Stops beta if it still runs (only then: its PID may be another's now).
  if [ -n "$beta_pid" ] && jobs -pr | grep -qx "$beta_pid"; then kill "$beta_pid" 2>/dev/null || true; fi
  rm -rf "$top"
}
trap cleanup EXIT

# as NODE COMMAND...: runs a command as that node: its configuration file
# and the user configuration beside it.
as() {
  local node=$1
  shift
  (cd "$top" && VORNSYSRC="$top/$node/vorn.rc" VORNUSRRC=uucp.rc "$@" </dev/null)
}
heading() { printf '\n== %s\n' "$*"; }

heading "Two nodes in $top, copied from examples/alpha and examples/beta"
cp -R examples/alpha examples/beta "$top/"
# Port 540 needs privileges, and the names of the examples are not real
# hosts: beta listens on a port of 127.0.0.1 that the system picks.
sed -i 's/^device=.*/device=127.0.0.1:0/' "$top/beta/tcp.MDM"
ls "$top/alpha" "$top/beta"

heading "Files to exchange"
mkdir -p "$top/alpha/public/outgoing" "$top/beta/public/outgoing"
echo "Hello beta, greetings from alpha ($(date))." >"$top/alpha/public/outgoing/hello.txt"
head -c 300000 /dev/urandom >"$top/alpha/public/outgoing/picture.bin"
printf 'Notes kept on beta:\n- the link to alpha runs over TCP\n' >"$top/beta/public/outgoing/notes.txt"
seq 1 2000 >"$top/beta/public/outgoing/report.txt"
ls -l "$top"/*/public/outgoing

heading "vornq: queue the work"
as alpha "$VORN_BIN/vornq" -o d beta send "$top/alpha/public/outgoing/hello.txt" '~/incoming/'
as alpha "$VORN_BIN/vornq" -o d -g B beta send "$top/alpha/public/outgoing/picture.bin" '~/incoming/picture.bin'
as alpha "$VORN_BIN/vornq" beta fetch '~/outgoing/notes.txt' "$top/alpha/public/incoming/"
as beta "$VORN_BIN/vornq" -o d alpha send "$top/beta/public/outgoing/report.txt" '~/incoming/report.txt'

heading "beta: vornlink -r 0 -x 2 (answers one call, in the background)"
as beta "$VORN_BIN/vornlink" -r 0 -x 2 >"$top/beta.out" 2>&1 &
beta_pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/.*Listening for TCP on .*, port \([0-9]*\).*/\1/p' "$top/beta.out")
  [ -n "$port" ] && break
  jobs -pr | grep -qx "$beta_pid" || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "beta does not answer:"
  cat "$top/beta.out"
  exit 1
fi
echo "beta listens on 127.0.0.1:$port"
sed -i "s/beta\.example\.org:540/127.0.0.1:$port/" "$top/alpha/systems"
grep '^beta' "$top/alpha/systems"

heading "alpha: vornlink -s beta (calls beta)"
alpha_code=0
as alpha "$VORN_BIN/vornlink" -s beta || alpha_code=$?
echo "alpha's exit code: $alpha_code"
beta_code=0
for _ in $(seq 300); do
  jobs -pr | grep -qx "$beta_pid" || break
  sleep 0.1
done
if jobs -pr | grep -qx "$beta_pid"; then
  echo "beta did not end: stopping it"
  kill "$beta_pid"
fi
wait "$beta_pid" || beta_code=$?
beta_pid=
echo "beta's exit code: $beta_code"

heading "What arrived"
ok=0
arrived() { # received-file original
  if cmp -s "$1" "$2"; then
    echo "${1#"$top"/}: $(wc -c <"$1") bytes, same as ${2#"$top"/}"
  else
    echo "${1#"$top"/}: MISSING or different from ${2#"$top"/}"
    ok=1
  fi
}
arrived "$top/beta/public/incoming/hello.txt" "$top/alpha/public/outgoing/hello.txt"
arrived "$top/beta/public/incoming/picture.bin" "$top/alpha/public/outgoing/picture.bin"
arrived "$top/alpha/public/incoming/notes.txt" "$top/beta/public/outgoing/notes.txt"
arrived "$top/alpha/public/incoming/report.txt" "$top/beta/public/outgoing/report.txt"
echo "Work still queued: $(find "$top/alpha/spool/beta/C" "$top/beta/spool/alpha/C" -type f 2>/dev/null | wc -l) files"

for node in alpha beta; do
  heading "$node: transfer log spool/syslog"
  cat "$top/$node/spool/syslog"
done
heading "alpha: spool/vornlink.log"
cat "$top/alpha/spool/vornlink.log"
heading "beta: spool/vornlink.log"
cat "$top/beta/spool/vornlink.log"

[ "$alpha_code" -eq 0 ] && [ "$beta_code" -eq 0 ] && exit "$ok"
exit 1
