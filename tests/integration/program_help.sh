#!/usr/bin/env bash
# Every program answers --help (a usage naming every option it takes, exit
# 0) and --version (exit 0) in an empty environment, with no configuration
# anywhere. Needs VORN_BIN.
set -u
: "${VORN_BIN:?}"
passed=0
failed=0
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}

# program OPTIONS...: the options (and commands) its --help must name.
declare -A expected=(
  [vornlink]="-r -s -n -g -d -m -h -w -z -l -t -U -x --help --version"
  [vornctl]="-s -r -e -h --help -V --version"
  [vornq]="-c -g -o -u -x -h --help -V --version send fetch"
  [vornstat]="-f -n -l -s -u -a -q -w -x -h --help -V --version queue summary cancel status systems log xferlog clean check executions"
  [vornx]="- -p -r -n -z -b -a -g -j -c -C -x --help --version"
  [vornexec]="-s -x -h --help -V --version"
)
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
for program in vornlink vornctl vornq vornstat vornx vornexec; do
  out=$(env -i "$VORN_BIN/$program" --help 2>&1)
  code=$?
  if [ "$code" -eq 0 ]; then passed=$((passed + 1)); else fail "$program --help: exit $code: $out"; fi
  for option in ${expected[$program]}; do
    if grep -Eq -- "(^|[^-[:alnum:]])$option([^[:alnum:]-]|$)" <<<"$out"; then
      passed=$((passed + 1))
    else
      fail "$program --help does not name $option"
    fi
  done
  out=$(env -i "$VORN_BIN/$program" --version 2>&1)
  code=$?
  if [ "$code" -eq 0 ] && grep -Eq "^$program \(VORN/relay\) [0-9]+\.[0-9]+" <<<"$out"; then
    passed=$((passed + 1))
  else
    fail "$program --version: exit $code: $out"
  fi
  [ -z "$(ls -A)" ] && passed=$((passed + 1)) || fail "$program left files: $(ls -A)"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
