#!/usr/bin/env bash
# How long vornexec takes per job beside the command's own time: alpha
# queues JOBS rmail jobs of 1000 bytes with vornx, one call carries them to
# beta over TCP, and beta's vornexec runs them with a stand-in rmail that
# reads its input and exits. The command's own time is the same program
# run as many times by a loop of the shell, with the same input.
# Usage: bench/vornexec.sh [BUILD_DIR] [JOBS]
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
jobs=${2:-1000}
export VORNLINK=$build/bin/vornlink VORN_BIN=$build/bin
. "$here/tests/e2e/lib.sh"
now() { date +%s.%N; }
per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (b - a) * 1000 / n }'; }

make_node alpha beta
make_node beta alpha
link tcp
[ -x "$build/bin/bench_rmail" ] || { echo "build bench_rmail first (cmake --build $build --target bench_rmail)"; exit 1; }
ln -s "$build/bin/bench_rmail" "$E2E/rmail"
set_permissions beta "READ=/ WRITE=/ REQUEST=yes SENDFILES=yes COMMANDS=$E2E/rmail"
echo "mailprogram=/bin/true" >>"$E2E/beta/vorn.rc"
head -c 1000 /dev/urandom | base64 | head -c 1000 >"$E2E/message"

t0=$(now)
for ((i = 0; i < jobs; i++)); do
  node_run alpha "$VORN_BIN/vornx" -r -n -z -asender@alpha - 'beta!rmail' "(user$i@beta)" <"$E2E/message" ||
    { echo "vornx failed"; exit 1; }
done 2>/dev/null
t1=$(now)
start_slave beta beta || exit 1
set_systems alpha "$(address_of)" t
E2E_DEBUG=1 run_master alpha alpha -s beta 2>/dev/null
wait_exit "$SLAVE_PID" 60
t2=$(now)
queued=$(find "$E2E/beta/spool/alpha/X" -type f | wc -l)
t3=$(now)
node_run beta "$VORN_BIN/vornexec" -x 1 2>/dev/null
t4=$(now)
ran=$(grep -c 'rmail user[0-9]*@beta for alpha!.*: exit status 0' "$E2E/beta/spool/vornexec.log")
t5=$(now)
for ((i = 0; i < jobs; i++)); do "$E2E/rmail" "user$i@beta" <"$E2E/message"; done
t6=$(now)

echo "jobs queued by vornx:           $jobs ($(per "$t0" "$t1" "$jobs") ms a job, with the shell's start of it)"
echo "call carrying them (t, TCP):     $(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.2f s", b - a }') for $queued execute files"
echo "vornexec:                        $ran run in $(awk -v a="$t3" -v b="$t4" 'BEGIN { printf "%.2f s", b - a }'): $(per "$t3" "$t4" "$jobs") ms a job"
echo "the command alone (shell loop):  $(per "$t5" "$t6" "$jobs") ms a job"
echo "vornexec's own cost:             $(awk -v a="$t3" -v b="$t4" -v c="$t5" -v d="$t6" -v n="$jobs" \
  'BEGIN { printf "%.2f", ((b - a) - (d - c)) * 1000 / n }') ms a job"
[ "$ran" -eq "$jobs" ] || { echo "only $ran of $jobs jobs ran"; E2E_FAILED=1; }
exit 0
