#!/usr/bin/env bash
# clang-tidy's bugprone checks over the product sources (not the tests),
# with the compile commands of the build directory given as $1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-$(nproc)}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run-clang-tidy -p "$build" -j"$jobs" -quiet \
  -checks='-*,bugprone-*,-bugprone-easily-swappable-parameters' \
  "^$PWD/(lib|vornlink|vornctl|tools)/.*\.cpp\$" >"$out" 2>&1 || true
# The findings come coloured; the colours go before the search.
if sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E '(warning|error):'; then
  echo "clang-tidy: the findings above must be fixed" >&2
  exit 1
fi
echo "clang-tidy: bugprone checks clean"
