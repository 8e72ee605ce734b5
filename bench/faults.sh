#!/usr/bin/env bash
# The figures of docs/reliability.md: runs the fault-injection tests
# (tests/e2e/faults.sh) with a number of trials each and sums up what they
# report: trials, checks passed, partial files the receiver held before the
# next call (taken up by it, none left after), files intact, how long the
# surviving side took to give up after the fault, and for each fault how
# much of the file the next call took up and how much it moved beyond the
# rest of the file.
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

printf '%-11s %-5s %-12s %-8s %-24s %s\n' mode link checks "kept" "fault / survivor" "gave up after (s): min / median / max"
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

# "restart: FAULT size S kept K moved R [(NOTE)]": one row a fault. The
# rest is the file less what was kept (with "then again whole", the file
# once more).
echo
printf '%-22s %-7s %-8s %-28s %s\n' fault trials "went on" "kept (% of file): min/med/max" "moved beyond the rest (bytes): max"
cat "$out"/*.log | sed -n 's/^restart: \([^ ]*\) size \([0-9]*\) kept \([0-9]*\) moved \([0-9]*\)\(.*\)/\1 \2 \3 \4 \5/p' |
  sort -k1,1 -s | awk '
    function flush(   i, j, x) {
      if (key == "") return
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (p[j] < p[i]) { x = p[i]; p[i] = p[j]; p[j] = x }
      printf "%-22s %-7d %-8d %-28s %d\n", key, n, on, sprintf("%d / %d / %d", p[1], p[int((n + 1) / 2)], p[n]), over
    }
    {
      if ($1 != key) { flush(); key = $1; n = 0; on = 0; over = 0 }
      rest = $2 - $3
      if ($0 ~ /again whole/) rest += $2
      if ($0 ~ /delivered before/) rest = 0
      p[++n] = int($3 * 100 / $2)
      if ($3 > 0 && $0 !~ /delivered before/) on++
      if ($4 - rest > over) over = $4 - rest
    }
    END { flush() }'
