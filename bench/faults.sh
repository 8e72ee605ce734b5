#!/usr/bin/env bash
# The figures of docs/reliability.md: runs the fault-injection tests
# (tests/e2e/faults.sh) with a number of trials each and sums up what they
# report: trials, checks passed, temporary files a killed side left (all
# removed by the next conversation), files intact, and how long the
# surviving side took to give up after the fault.
# Usage: bench/faults.sh [BUILD_DIR] [TRIALS]
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
trials=${2:-3}
export VORNLINK=$build/bin/vornlink VORN_BIN=$build/bin FAULT_TRIALS=$trials
out=$(mktemp -d "${TMPDIR:-/tmp}/vorn-faults.XXXXXX")
trap 'rm -rf "$out"' EXIT
# The script is copied: a run never reads a file that changes under it.
cp "$here/tests/e2e/faults.sh" "$here/tests/e2e/lib.sh" "$out/"

printf '%-11s %-5s %-12s %-8s %-24s %s\n' mode link checks "tmp left" "fault / survivor" "gave up after (s): min / median / max"
for run in "kill tcp" "kill pty" "freeze tcp" "freeze pty" "diskfull" "many"; do
  set -- $run
  link=${2:-tcp}
  log=$out/$1-$link.log
  bash "$out/faults.sh" "$@" >"$log" 2>&1
  rc=$?
  checks=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 of \1+\2/p' "$log" | tail -n 1)
  checks=$(echo "$checks" | awk '{split($3, n, "+"); print $1 " of " n[1] + n[2]}')
  [ "$rc" -eq 77 ] && checks=skipped
  left=$(sed -n 's/.*temporary files left before the next call: \([0-9]*\).*/\1/p' "$log")
  intact=$(sed -n 's/^many: \(.*\) files intact/\1/p' "$log")
  # "NAME-TRIAL: WHO gave up after T s": one row a kind of fault and survivor.
  sed -n 's/^\(.*\)-[0-9]*: \([a-z]*\) gave up after \([0-9]*\) s.*/\1 \2 \3/p' "$log" | sort -k1,2 -k3n |
    awk -v mode="$1" -v link="$link" -v checks="$checks" -v left="${left:--}" '
      function flush() {
        if (key == "") return
        printf "%-11s %-5s %-12s %-8s %-24s %s / %s / %s (%d trials)\n", mode, link, checks, left, key,
          t[1], t[int((n + 1) / 2)], t[n], n
      }
      { k = $1 " / " $2; if (k != key) { flush(); key = k; n = 0 } t[++n] = $3 }
      END { flush() }'
  case $1 in
  diskfull) printf '%-11s %-5s %-12s %-8s %s\n' "$1" "$link" "$checks" - "file refused or dropped, old file kept" ;;
  many) printf '%-11s %-5s %-12s %-8s %s\n' "$1" "$link" "$checks" - "files intact: $intact" ;;
  esac
done
