#!/usr/bin/env bash
# vornstat check on the sample node alpha (good: no problem, the summary of
# the set-up) and on copies broken one way each: every problem is reported
# with its file, its line and a hint, and an error fails the check.
# Needs VORN_BIN (the build's programs) and VORN_SOURCE (the sources).
set -u
: "${VORN_BIN:?}" "${VORN_SOURCE:?}"
VORNSTAT=$VORN_BIN/vornstat
T=$(mktemp -d "${TMPDIR:-/tmp}/vorn-check.XXXXXX")
trap 'rm -rf "$T"' EXIT
PASSED=0
FAILED=0
pass() { PASSED=$((PASSED + 1)); }
fail() {
  echo "FAIL: $*"
  FAILED=$((FAILED + 1))
}

# check NODE [VORNUSRRC]: runs the check on the node's copy; OUT, CODE.
check() {
  OUT=$(cd "$T" && env -i PATH="$PATH" TZ=UTC0 VORNSYSRC="$T/$1/vorn.rc" VORNUSRRC="${2:-uucp.rc}" \
    "$VORNSTAT" check "${@:3}" 2>&1)
  CODE=$?
}
expect_code() { if [ "$CODE" -eq "$1" ]; then pass; else fail "$2: exit code $CODE, expected $1"$'\n'"$OUT"; fi; }
expect_text() { if grep -qF -- "$1" <<<"$OUT"; then pass; else fail "$2: no \"$1\" in"$'\n'"$OUT"; fi; }

cp -R "$VORN_SOURCE/examples/alpha" "$T/good"
# As the package makes them: passwd private, systems (the passwords sent)
# readable by the daemon's group only.
chmod 600 "$T/good/passwd"
chmod 640 "$T/good/systems"

# --- the sample node -----------------------------------------------------------
check good
expect_code 0 "good"
expect_text "0 errors, 0 warnings" "good"
expect_text "node          alpha (domain alpha.example.org)" "good: node"
expect_text "spool         $T/good/spool" "good: spool"
expect_text "  gamma      modem direct (internal)    protocols gG     window Evening,Wk0800-1800/C" "good: a system"
expect_text "accounts      4 in $T/good/passwd: Ubeta Ugamma Udelta Uepsilon" "good: accounts"
expect_text "inmodem       tcp (tcp, device 0.0.0.0:540)" "good: inmodem"
expect_text "state         $T/good (hostatus)" "good: state"
check good uucp.rc -q
expect_code 0 "good, -q"
if grep -q "^node" <<<"$OUT"; then fail "-q: the summary is shown"; else pass; fi

# --- broken copies ---------------------------------------------------------------
# case NAME FILE SED-EXPRESSION MARK SEVERITY CODE MESSAGE [HINT]: a copy of
# the sample with FILE edited; MARK (a fixed string) finds the line the
# report must name; SEVERITY error or warning; CODE the exit code.
case_() {
  local name=$1 file=$2 edit=$3 mark=$4 severity=$5 code=$6 message=$7 hint=${8:-}
  rm -rf "$T/$name"
  cp -R "$T/good" "$T/$name"
  [ -n "$edit" ] && sed -i -e "$edit" "$T/$name/$file"
  local line=
  [ -n "$mark" ] && line=$(grep -nF -m1 -- "$mark" "$T/$name/$file" | cut -d: -f1)
  check "$name"
  expect_code "$code" "$name"
  expect_text "$T/$name/$file:${line:+$line: }$severity: $message" "$name"
  [ -n "$hint" ] && expect_text "$hint" "$name: hint"
}

case_ misspelt_keyword vorn.rc 's/^nodename=/nodname=/' nodname= error 1 \
  'unknown keyword "nodname": the line is ignored' 'did you mean "nodename"?'
case_ blank_before_equals vorn.rc 's/^domain=/domain =/' 'domain =' error 1 \
  'blank before '"'"'='"'"' after "domain"' 'write domain=value'
case_ unknown_option vorn.rc 's/^options=syslog/options=syslgo/' syslgo error 1 \
  'unknown option "syslgo"' 'did you mean "syslog"?'
case_ bad_window_grade systems 's#Evening,Wk0800-1800/C#Evening,Wk0800-1800/CC#' '/CC' error 1 \
  'grade "/CC" in call window "Evening,Wk0800-1800/CC" is not one character' 'write one grade character'
case_ bad_window_keyword systems 's/^delta   Night/delta   Nigth/' Nigth error 1 \
  'unknown call window keyword "Nigth"' 'did you mean "Night"?'
case_ bad_window_time systems 's#Wk0800-1800/C#Wk0800-1875/C#' 1875 error 1 \
  'bad time range 0800-1875'
case_ unknown_protocol systems 's/ tge / tgx /' ' tgx ' error 1 \
  "unknown protocol letter 'x' in \"tgx\"" 'protocols are gGfv on any line, et on network links only'
case_ missing_modem systems 's/ hayes / hayse /' hayse error 1 \
  "modem file $T/missing_modem/hayse.MDM cannot be read" 'name an existing modem file'
case_ modem_keyword tcp.MDM 's/^transferbuffer=/transferbufer=/' transferbufer error 1 \
  'unknown keyword "transferbufer"' 'did you mean "transferbuffer"?'
case_ unknown_logname permissn 's/LOGNAME=Udelta/LOGNAME=Udelat/' Udelat error 1 \
  'LOGNAME=Udelat is not an account of the passwd file' 'did you mean "Udelta"?'
case_ unknown_machine permissn 's/^MACHINE=delta /MACHINE=dleta /' dleta error 1 \
  'MACHINE=dleta is not a system of the SYSTEMS file' 'did you mean "delta"?'
case_ permissions_keyword permissn 's/REQUEST=no SENDFILES=call$/REQEUST=no SENDFILES=call/' 'MACHINE=delta' error 1 \
  'unknown keyword "REQEUST"' 'did you mean "REQUEST"?'
case_ plain_password passwd 's/^Ubeta:[^:]*:/Ubeta:s3cret:/' 'Ubeta:' warning 0 \
  'account "Ubeta" has a plain-text password' 'openssl passwd -6'
case_ zero_maxfilesize vorn.rc 's/^#maxfilesize=1024/maxfilesize=0/' maxfilesize=0 error 1 \
  '"0" is out of range for maxfilesize' 'at least 1; the daemon keeps the value in force'
case_ missing_password passwd 's/^Ubeta:.*/Ubeta/' 'Ubeta' warning 0 \
  'account "Ubeta" has no password field: the account is locked' 'Ubeta:* to lock it on purpose'
case_ empty_password passwd 's/^Ubeta:[^:]*:/Ubeta::/' 'Ubeta:' warning 0 \
  'account "Ubeta" has an empty password: the account is locked (the option emptypasswords is not set)'
# COMMANDS entries vornexec could not run: a bare name not in the command
# path, a path that is no program; a bare name found there passes.
case_ unknown_command permissn 's/REQUEST=yes SENDFILES=yes$/REQUEST=yes SENDFILES=yes COMMANDS=sh:nosuchcmd/' \
  'MACHINE=beta' warning 0 \
  'COMMANDS entry "nosuchcmd" is no executable in the command path /usr/sbin:/usr/bin:/bin: jobs for it are refused'
case_ command_path_not_program permissn "s#REQUEST=yes SENDFILES=yes\$#REQUEST=yes SENDFILES=yes COMMANDS=$T/good/vorn.rc#" \
  'MACHINE=beta' warning 0 "COMMANDS entry $T/good/vorn.rc is no executable file: jobs for it are refused"

# An empty password opens the account only with the system option
# emptypasswords; the option in the user configuration does not count.
rm -rf "$T/emptyok" && cp -R "$T/good" "$T/emptyok"
sed -i 's/^Ubeta:[^:]*:/Ubeta::/' "$T/emptyok/passwd"
EMPTY_LINE=$(grep -n '^Ubeta::' "$T/emptyok/passwd" | cut -d: -f1)
sed -i 's/^options=syslog$/options=syslog emptypasswords/' "$T/emptyok/vorn.rc"
check emptyok
expect_code 0 "empty password, emptypasswords"
expect_text "$T/emptyok/passwd:$EMPTY_LINE: warning: account \"Ubeta\" has an empty password and the option emptypasswords is set: an empty answer opens it" \
  "empty password, emptypasswords"
expect_text "options       emptypasswords " "empty password, emptypasswords: summary"
sed -i 's/^options=syslog emptypasswords$/options=syslog/' "$T/emptyok/vorn.rc"
echo "options=emptypasswords" >>"$T/emptyok/uucp.rc"
check emptyok
expect_code 1 "emptypasswords in the user configuration"
expect_text "error: system option \"emptypasswords\" in the user configuration is not accepted" \
  "emptypasswords in the user configuration"
expect_text "$T/emptyok/passwd:$EMPTY_LINE: warning: account \"Ubeta\" has an empty password: the account is locked" \
  "emptypasswords in the user configuration: still locked"

# Configuration files others could change: the daemon refuses each.
for f in vorn.rc:g+w uucp.rc:o+w systems:g+w permissn:o+w passwd:g+w tcp.MDM:g+w direct.MDM:o+w; do
  file=${f%%:*}
  name=writable_${file%%.*}_${f##*:}
  rm -rf "$T/$name" && cp -R "$T/good" "$T/$name" && chmod "${f##*:}" "$T/$name/$file"
  mode=$(printf '%04o' "0$(stat -c %a "$T/$name/$file")")
  check "$name"
  expect_code 1 "$name"
  expect_text "$T/$name/$file: error: group or others can write the file (mode $mode): the daemon refuses it" "$name"
  expect_text "hint: chmod go-w $T/$name/$file" "$name: hint"
done
if [ "$(id -u)" -eq 0 ]; then
  rm -rf "$T/foreign" && cp -R "$T/good" "$T/foreign" && chown 4242 "$T/foreign/systems"
  check foreign
  expect_code 0 "foreign owner"
  expect_text "$T/foreign/systems: warning: the file is owned by user 4242, neither the user running this check (0) nor root" \
    "foreign owner"
fi

# The sample's SSH line for beta (a program suite modem file); then its
# modem file without the program to run.
rm -rf "$T/ssh" && cp -R "$T/good" "$T/ssh"
sed -i -e 's/^beta    Any           tcp/#&/' -e 's/^#beta   Any   ssh/beta   Any   ssh/' "$T/ssh/systems"
check ssh
expect_code 0 "ssh line"
expect_text "  beta       modem ssh (program)" "ssh line: the system"
sed -i '/^command=/d' "$T/ssh/ssh.MDM"
check ssh
expect_code 1 "ssh modem without command"
expect_text "$T/ssh/systems:$(grep -n '^beta   Any   ssh' "$T/ssh/systems" | cut -d: -f1): error: modem ssh has suite=program but no command=: the call cannot start" \
  "ssh modem without command"

# A passwd file others may read; warnings fail with -w.
rm -rf "$T/readable" && cp -R "$T/good" "$T/readable" && chmod 644 "$T/readable/passwd"
check readable
expect_code 0 "readable passwd"
expect_text "$T/readable/passwd: warning: the passwd file is readable by others (mode 0644)" "readable passwd"
check readable uucp.rc -w
expect_code 1 "readable passwd, -w"

# SYSTEMS with its login passwords readable by others, or (root only) by a
# group that is not the daemon's: a warning naming the first line that
# sends a password. statedir= shows in the summary.
rm -rf "$T/secrets" && cp -R "$T/good" "$T/secrets" && chmod 644 "$T/secrets/systems"
echo "statedir=/var/lib/vorn" >>"$T/secrets/vorn.rc"
PASSWORD_LINE=$(grep -n '^beta .*ssword:' "$T/secrets/systems" | cut -d: -f1)
check secrets
expect_code 0 "readable systems"
expect_text "$T/secrets/systems:$PASSWORD_LINE: warning: the login script sends a password and others can read the file (mode 0644)" \
  "readable systems"
expect_text "hint: chmod 600 $T/secrets/systems, or chgrp " "readable systems: hint"
expect_text "state         /var/lib/vorn (hostatus)" "statedir in the summary"
check secrets uucp.rc -w
expect_code 1 "readable systems, -w"
sed -i 's/ ssword: [^ ]*$//' "$T/secrets/systems"  # no password left to read
check secrets
if grep -q "sends a password" <<<"$OUT"; then fail "systems without passwords: $OUT"; else pass; fi

# The daemon's account (as root: the spool's owner) able to change its own
# permissions: it owns or may write the configuration directory, or owns
# the system configuration or PERMISSIONS.
if [ "$(id -u)" -eq 0 ] && getent passwd uucp >/dev/null && getent group uucp >/dev/null; then
  REWRITE="warning: the daemon's account can rewrite its own permissions"
  # mine NAME: a copy of the good node whose spool is the daemon's (uucp).
  mine() {
    rm -rf "$T/$1" && cp -R "$T/good" "$T/$1" && mkdir -p "$T/$1/spool" && chown uucp:uucp "$T/$1/spool"
  }
  mine daemon_ok
  chgrp uucp "$T/daemon_ok/systems"
  check daemon_ok
  expect_code 0 "root's configuration, uucp's spool"
  expect_text "0 errors, 0 warnings" "root's configuration, uucp's spool"
  mine owned_dir && chown uucp "$T/owned_dir"
  check owned_dir
  expect_text "$T/owned_dir: $REWRITE: the configuration directory is owned by uucp" "directory owned by uucp"
  expect_text "hint: chown root $T/owned_dir and chmod 755 it; the daemon keeps its state in statedir=" \
    "directory owned by uucp: hint"
  mine group_dir && chgrp uucp "$T/group_dir" && chmod 775 "$T/group_dir"
  check group_dir
  expect_text "$T/group_dir: $REWRITE: the configuration directory is writable by the group uucp (mode 0775)" \
    "directory writable by uucp's group"
  for file in permissn vorn.rc; do
    mine "owned_${file%%.*}" && chown uucp "$T/owned_${file%%.*}/$file"
    check "owned_${file%%.*}"
    expect_code 0 "$file owned by uucp"
    expect_text "$T/owned_${file%%.*}/$file: $REWRITE: the file is owned by uucp" "$file owned by uucp"
    check "owned_${file%%.*}" uucp.rc -w
    expect_code 1 "$file owned by uucp, -w"
  done
  # The daemon's group may read SYSTEMS; another group may not.
  mine other_group && chgrp 4242 "$T/other_group/systems"
  check other_group
  expect_text "$T/other_group/systems:$PASSWORD_LINE: warning: the login script sends a password and the group 4242 can read the file (mode 0640)" \
    "systems readable by another group"
  expect_text "or chgrp uucp $T/other_group/systems and chmod 640 it" "systems readable by another group: hint"
fi

# A system keyword in the user configuration, a missing user configuration,
# a missing VORNSYSRC.
echo "spooldir=/elsewhere" >>"$T/good/uucp.rc"
check good
expect_text "uucp.rc:$(wc -l <"$T/good/uucp.rc"): warning: system keyword \"spooldir\" in the user configuration is ignored" \
  "system keyword in the user configuration"
check good nothere.rc
expect_code 1 "missing user configuration"
expect_text "$T/good/nothere.rc: error: cannot read the user configuration" "missing user configuration"
OUT=$(env -i PATH="$PATH" "$VORNSTAT" check 2>&1)
CODE=$?
expect_code 1 "no VORNSYSRC"
expect_text "VORNSYSRC: error: the environment variable VORNSYSRC is not set" "no VORNSYSRC"

echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
