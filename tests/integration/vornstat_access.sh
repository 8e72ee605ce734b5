#!/usr/bin/env bash
# vornstat tells every user the truth about a spool laid out as installed
# (2770 uucp:uucp, the host status file 0640 uucp:uucp): root, the account
# uucp and a member of its group see the queue and the status; anyone else
# is told plainly that the spool or the host status file cannot be read,
# with a non-zero code, never "no jobs queued" or "neverCalled"; and every
# exit code the page promises holds. The JSON of the queue and the status
# is parsed back, a user name with quotes, a backslash, a control character
# and a byte that is no UTF-8 included. Needs root (else 77), VORNLINK,
# VORN_BIN and VORN_SOURCE.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
if [ "$(id -u)" != 0 ] || ! id uucp >/dev/null 2>&1 || ! id nobody >/dev/null 2>&1; then
  echo "needs root and the accounts uucp and nobody"
  exit 77
fi
VORNSTAT=$VORN_BIN/vornstat
A=$E2E/alpha

make_node alpha beta
make_node beta alpha
link tcp
mkdir -p "$A/public/src"
echo "payload" >"$A/public/src/f.txt"
queue alpha -u tester beta send "$A/public/src/f.txt" '~/in/'
queue alpha -u other beta send "$A/public/src/f.txt" '~/in/other.txt'
JOB=$(sed -n 2p "$E2E/queue.out" | cut -d' ' -f1)
# vornq takes no such name, but a work file can hold any byte: tester's
# becomes a name with a quote, a backslash, a control character and a byte
# that is no UTF-8.
WEIRD=$'we"i\\rd\x01\xff'
python3 - "$A/spool/beta/C" "$WEIRD" <<'PY'
import os, sys
user = os.fsencode(sys.argv[2])
for name in os.listdir(sys.argv[1]):
    path = os.path.join(sys.argv[1], name)
    data = open(path, "rb").read()
    if b" tester " in data:
        open(path, "wb").write(data.replace(b" tester ", b" " + user + b" "))
PY

# A call that fails (no port: the device) leaves beta's record in the host status file.
set_systems alpha "127.0.0.1:1" t
run_master failed alpha -s beta
check_code "$EXIT_CODE" 6 "the failed call"

# As installed: the spool and the host status file are uucp's and its
# group's; the configuration is readable.
chmod 755 "$E2E" "$A"
chown -R uucp:uucp "$A/spool" "$A/hostatus"
chmod 2770 "$A/spool"
chmod 0640 "$A/hostatus"

# vs WHO ARGS...: vornstat as alpha, run by root, by uucp, by nobody in the
# group uucp (member) or by nobody alone; OUT (standard output), ERR and
# CODE.
vs() {
  local who=$1 as=()
  shift
  case $who in
    root) as=() ;;
    uucp) as=(setpriv --reuid=uucp --regid=uucp --init-groups) ;;
    member) as=(setpriv --reuid=nobody --regid=nogroup --groups=uucp) ;;
    nobody) as=(setpriv --reuid=nobody --regid=nogroup --clear-groups) ;;
  esac
  OUT=$(cd "$E2E" && env -i "${E2E_ENV[@]}" PATH="$PATH" VORNSYSRC="$A/vorn.rc" VORNUSRRC=uucp.rc \
    "${as[@]}" "$VORNSTAT" "$@" </dev/null 2>"$E2E/err")
  CODE=$?
  ERR=$(cat "$E2E/err")
}

SPOOL_DENIED="^vornstat: cannot read the spool $A/spool: Permission denied — run as a member of group uucp or as uucp$"
STATUS_DENIED="^vornstat: cannot read the host status file $A/hostatus: Permission denied — run as a member of group uucp or as uucp$"

# who|arguments|code|standard output (regex; "-": empty)|standard error (regex; "-": empty)
cases=(
  "root||0|^C\.beta.* beta +send |-"
  "uucp||0|^C\.beta.* beta +send |-"
  "member|queue|0|^C\.beta.* other |-"
  "nobody||5|-|$SPOOL_DENIED"
  "nobody|queue -s beta|5|-|$SPOOL_DENIED"
  "nobody|--json|5|-|$SPOOL_DENIED"
  "nobody|summary|5|-|$SPOOL_DENIED"
  "nobody|executions|5|-|$SPOOL_DENIED"
  "nobody|cancel $JOB|2|-|$SPOOL_DENIED"
  "root|status beta|0|^beta .* deviceUnavailable |-"
  "uucp|status|0|^beta .* deviceUnavailable |-"
  "nobody|status|5|-|$STATUS_DENIED"
  "nobody|status --json beta|5|-|$STATUS_DENIED"
  "nobody|systems|0|^beta$|-"
  # The rest of the page's table.
  "root|queue -s nosuch|1|-|unknown system \"nosuch\""
  "root|status nosuch|1|-|unknown system \"nosuch\""
  "root|cancel C.betaCnone|1|-|no job C.betaCnone in the queue"
  "member|cancel $JOB|2|-|job $JOB belongs to other: only that user or root may cancel it"
  "root|frobnicate|4|-|unknown command \"frobnicate\""
  "root|queue -z|4|-|queue has no option -z"
  "root|status beta --json|0|\"systems\"|-"
)
for row in "${cases[@]}"; do
  IFS='|' read -r who arguments code out err <<<"$row"
  read -r -a words <<<"$arguments"
  what="$who: vornstat $arguments"
  vs "$who" "${words[@]}"
  check_code "$CODE" "$code" "$what"
  if [ "$out" = - ]; then
    [ -z "$OUT" ] && pass || fail "$what: standard output is not empty: $OUT"
  else
    grep -Eq -- "$out" <<<"$OUT" && pass || fail "$what: no line matching '$out' in: $OUT"
  fi
  if [ "$err" = - ]; then
    [ -z "$ERR" ] && pass || fail "$what: standard error is not empty: $ERR"
  else
    grep -Eq -- "$err" <<<"$ERR" && pass || fail "$what: no line matching '$err' in: $ERR"
  fi
  if grep -Eiq "no jobs queued|neverCalled" <<<"$OUT" && [ "$code" != 0 ]; then
    fail "$what: a denial shown as an empty queue or a system never called: $OUT"
  fi
done

# --- the JSON documents, parsed back ---------------------------------------------
vs uucp --json
check_code "$CODE" 0 "queue --json"
python3 - "$OUT" "$WEIRD" <<'PY' && pass || fail "queue --json: $OUT"
import json, sys
doc = json.loads(sys.argv[1])
weird = sys.argv[2].encode("utf-8", "surrogateescape").decode("latin-1")
jobs = {j["user"]: j for j in doc["jobs"]}
assert set(jobs) == {weird, "other"}, jobs.keys()
j = jobs[weird]
assert j["id"].startswith("C.beta") and j["system"] == "beta", j
assert j["direction"] == "send" and j["grade"] == "C" and j["bytes"] == 8, j
assert j["ageSeconds"] >= 0 and j["queued"].endswith("Z") and isinstance(j["queuedEpoch"], int), j
assert j["command"] is None, j
f = j["files"][0]
assert f["direction"] == "send" and f["local"].endswith("/public/src/f.txt") and f["remote"] == "~/in/", f
PY

vs member status --json
check_code "$CODE" 0 "status --json"
python3 - "$OUT" <<'PY' && pass || fail "status --json: $OUT"
import json, sys, time
doc = json.loads(sys.argv[1])
assert doc["retryMinutes"] == 10 and isinstance(doc["nowEpoch"], int), doc
(beta,) = [s for s in doc["systems"] if s["system"] == "beta"]
assert beta["status"] == "deviceUnavailable", beta
assert beta["lastAttemptEpoch"] > 0, beta
assert time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(beta["lastAttemptEpoch"])) == beta["lastAttempt"], beta
assert beta["lastCall"] is None and beta["lastCallEpoch"] is None, beta
assert beta["jobsQueued"] == 2 and beta["filesSent"] == 0 and beta["calls"] >= 0, beta
# A failed call holds the next one back by the retry time.
assert beta["nextCallAllowed"] == "retry", beta
assert beta["nextCallEpoch"] >= beta["lastAttemptEpoch"] + 600 - 60, beta
PY

finish
