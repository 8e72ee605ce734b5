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

printf '%-12s %-6s %-9s %-10s %-9s %s\n' mode link checks leftovers survivor "gave up after (s): min / median / max"
for run in "kill tcp" "kill pty" "freeze tcp" "freeze pty" "diskfull" "many"; do
  set -- $run
  log=$out/$1-${2:-}.log
  bash "$out/faults.sh" "$@" >"$log" 2>&1
  rc=$?
  checks=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1\/\1+\2/p' "$log" | tail -n 1)
  [ "$rc" -eq 77 ] && checks=skipped
  left=$(sed -n 's/.*temporary files left before the next call: \([0-9]*\).*/\1/p' "$log")
  intact=$(sed -n 's/^many: \(.*\) files intact/\1/p' "$log")
  for who in alpha beta; do
    times=$(sed -n "s/^.*: $who gave up after \([0-9]*\) s.*/\1/p" "$log" | sort -n)
    [ -z "$times" ] && continue
    n=$(echo "$times" | wc -l)
    printf '%-12s %-6s %-9s %-10s %-9s %s / %s / %s (%d trials)\n' "$1" "${2:-tcp}" "$checks" "${left:--}" \
      "$who" "$(echo "$times" | head -n 1)" "$(echo "$times" | sed -n "$(((n + 1) / 2))p")" \
      "$(echo "$times" | tail -n 1)" "$n"
  done
  case $1 in
  diskfull | many) printf '%-12s %-6s %-9s %-10s %s\n' "$1" tcp "$checks" - "${intact:+files intact: $intact}" ;;
  esac
done
