# tests/mail/mta_lib.sh -- private Postfix instances for the mail tests.
#
# Source it from a test script and call mta_setup first. Each node gets a
# Postfix instance of its own below $MTA_ROOT/NAME:
#
#   etc/        main.cf, master.cf, the mailbox and transport tables and
#               Postfix's meta files (config_directory = meta_directory)
#   queue/      queue_directory (made by "postfix check")
#   data/       data_directory
#   mail/USER   the mailbox (mbox) of USER@DOMAIN, written by virtual(8)
#               as user nobody, for postmaster and the users of mta_user
#   maillog     the instance's log (maillog_file through postlogd)
#   rmail.log   one line per run of the instance's rmail wrapper
#
# Nothing of the machine's own Postfix is used or changed: the instance
# reads only its own config_directory, never /etc/aliases (no alias maps,
# no local(8) delivery: mydestination is empty and the node's domain is a
# virtual mailbox domain), and it has no TCP listener (no smtpd in
# master.cf). Mail enters through the instance's own sendmail (-C DIR, or
# MAIL_CONFIG=DIR in the environment) and its pickup service. Two or more
# instances run at once without sharing anything but the programs.
#
# Mail for the node's users is delivered to mail/USER (virtual(8) takes
# no pattern for mailbox names, so users are listed: mta_user); mail for
# other users of the domain bounces as "unknown user". Other mail goes to
# the transport "uucp" of the Debian documented form
#   uucp unix - n n - - pipe flags=Fqhu user=uucp
#     argv=UUX -r -n -z -a$sender - $nexthop!rmail ($recipient)
# with the neighbour as next hop: everything that is not local, or, when
# domains to route are named, only those (and their subdomains) through
# transport_maps; the rest then bounces ("no route").
#
# The master runs in the background of the test (master -s) below
# reaper.py, a child subreaper: the master leaves its daemons to end by
# themselves when it stops, and an init that reaps nothing would keep them
# as zombies. The master makes a session of its own; every process of the
# instance (its daemons and what the pipe transport runs) is found below
# the reaper, in that session, or by the MAIL_CONFIG it carries in its
# environment. mta_stop stops the master by its process id and checks that
# nothing of the instance is left.
#
# rmail: Debian's postfix package ships /usr/sbin/rmail (the classic
# program: it folds the "From user date remote from host" lines into
# host!user and runs /usr/lib/sendmail -G -oee -odq -oi -pUUCP:host.UUCP
# -fhost!user recipient...). With MAIL_CONFIG set it feeds the private
# instance; Postfix rewrites host!user to user@host. postdrop accepts a
# private configuration directory only from root (others get "unauthorized
# configuration directory name" and rmail exits 75), so the wrapper of
# mta_rmail_wrapper must run as root.
#
# Exit codes of the pipe transport's program (Postfix 3.7, as
# mta_selftest.sh checks): 0 delivered; 75 (EX_TEMPFAIL), 71 (EX_OSERR) and death
# by a signal defer (the message stays queued and is retried); every other
# code bounces, the sysexits codes 64-78 (74 EX_IOERR and 78 EX_CONFIG
# too) as well as codes outside them (1, 2, 100, 126).
#
# Needs root, Postfix (package postfix), the users postfix, uucp and
# nobody and the group postdrop; mta_setup exits with 77 (skipped)
# without them. Functions:
#   mta_setup [DIR]                      checks; makes $MTA_ROOT (DIR or a
#                                        new directory, removed at exit)
#   mta_node NAME DOMAIN UUX NEIGHBOUR [ROUTED-DOMAIN...]
#   mta_user NAME USER...                mailboxes (before mta_start)
#   mta_conf NAME 'PARAMETER = VALUE'... changes main.cf (a running
#                                        instance is told to reread it)
#   mta_start NAME [SECONDS]             starts the master, waits until ready
#   mta_stop NAME                        stops it, checks nothing is left
#   mta_procs NAME                       prints the processes of an instance
#   mta_env NAME                         prints MAIL_CONFIG=... for env(1)
#   mta_config_dir NAME                  prints the configuration directory
#   mta_sendmail NAME ARGS...            runs the instance's sendmail
#   mta_send NAME FROM TO SUBJECT BODY   injects a message (TO: one address
#                                        or several separated by commas)
#   mta_mailbox NAME USER                prints the mailbox's path
#   mta_wait_mailbox NAME USER TEXT SECONDS
#   mta_check_message NAME USER TEXT SENDER ['Header: value'...]
#                                        exactly one message holding TEXT,
#                                        envelope sender SENDER, headers
#   mta_count_messages NAME USER TEXT    messages in the mailbox with TEXT
#   mta_queue_count NAME / mta_queue_empty NAME / mta_wait_queue_empty
#   NAME SECONDS / mta_flush NAME        the queue
#   mta_log NAME / mta_wait_log NAME REGEX SECONDS
#   mta_rmail_wrapper NAME PATH          an rmail for a clean environment
#   mta_uux_wrapper PATH PROGRAM [NAME=VALUE...]
#                                        a transport program that runs
#                                        PROGRAM with these variables set
#   mta_recorder PATH DIR                a stand-in transport program that
#                                        records each call in DIR
#   mta_recorded DIR TEXT                the calls whose input holds TEXT
#   mta_cleanup                          stops every instance (run at exit)
#
# Settings: MTA_UUCP_USER (user the pipe runs as, default uucp),
# MTA_UUCP_ARGS (the argv after the program, default the Debian form),
# MTA_KEEP (keep $MTA_ROOT: "always", or any value to keep it on failure).

MTA_SKIP=77
MTA_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MTA_POSTFIX=${MTA_POSTFIX:-/usr/sbin/postfix}
MTA_POSTCONF=${MTA_POSTCONF:-/usr/sbin/postconf}
MTA_SENDMAIL=${MTA_SENDMAIL:-/usr/sbin/sendmail}
MTA_POSTQUEUE=${MTA_POSTQUEUE:-/usr/sbin/postqueue}
MTA_RMAIL=${MTA_RMAIL:-/usr/sbin/rmail}
MTA_DAEMONS=${MTA_DAEMONS:-/usr/lib/postfix/sbin}
MTA_UUCP_USER=${MTA_UUCP_USER:-uucp}
MTA_UUCP_ARGS=${MTA_UUCP_ARGS:-'-r -n -z -a$sender - $nexthop!rmail ($recipient)'}
MTA_ROOT=
MTA_OWN_ROOT=
declare -A MTA_MASTER=()
declare -A MTA_REAPER=()
declare -A MTA_DOMAIN=()

_mta_say() { echo "[mta $(date +%H:%M:%S)] $*" >&2; }

_mta_skip() {
  echo "skipped: $*"
  exit "$MTA_SKIP"
}

# mta_setup [DIR]: checks what an instance needs (exits with 77 when
# something is missing) and sets MTA_ROOT to DIR, or to a new directory
# that mta_cleanup removes. The users postfix, nobody and uucp must be
# able to enter it. Puts mta_cleanup in front of the EXIT trap set so far.
mta_setup() {
  [ "$(id -u)" -eq 0 ] || _mta_skip "private Postfix instances need root"
  local f
  for f in "$MTA_POSTFIX" "$MTA_POSTCONF" "$MTA_SENDMAIL" "$MTA_POSTQUEUE" "$MTA_DAEMONS/master" \
    "$MTA_DAEMONS/pipe" "$MTA_DAEMONS/virtual"; do
    [ -x "$f" ] || _mta_skip "Postfix is not installed ($f is missing)"
  done
  [ -f /etc/postfix/postfix-files ] || _mta_skip "Postfix's /etc/postfix/postfix-files is missing"
  id postfix >/dev/null 2>&1 || _mta_skip "there is no user postfix"
  getent group postdrop >/dev/null || _mta_skip "there is no group postdrop"
  id nobody >/dev/null 2>&1 || _mta_skip "there is no user nobody"
  id "$MTA_UUCP_USER" >/dev/null 2>&1 || _mta_skip "there is no user $MTA_UUCP_USER"
  command -v python3 >/dev/null || _mta_skip "python3 is not installed"
  if [ -n "${1:-}" ]; then
    MTA_ROOT=$1
    mkdir -p "$MTA_ROOT" || return 1
  else
    # /tmp rather than TMPDIR: postfix, nobody and uucp must reach it.
    MTA_ROOT=$(mktemp -d /tmp/vorn-mail.XXXXXX) || return 1
    MTA_OWN_ROOT=1
  fi
  chmod 0755 "$MTA_ROOT"
  if ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$MTA_ROOT"; then
    echo "mta_setup: user nobody cannot enter $MTA_ROOT (a parent directory is closed)" >&2
    return 1
  fi
  local prev
  prev=$(trap -p EXIT)
  if [ -n "$prev" ]; then
    eval "set -- $prev"
    trap "mta_cleanup; $3" EXIT
  else
    trap mta_cleanup EXIT
  fi
}

_mta_dir() { echo "$MTA_ROOT/$1"; }

# mta_node NAME DOMAIN UUX NEIGHBOUR [ROUTED-DOMAIN...]: writes the
# instance of node NAME, whose mail domain is DOMAIN (postmaster@DOMAIN,
# and USER@DOMAIN for the users of mta_user, are delivered to mail/USER). The transport uucp runs UUX (an absolute path
# without blanks) as $MTA_UUCP_USER, with NEIGHBOUR as next hop. Without
# ROUTED-DOMAINs every other domain goes to uucp:NEIGHBOUR; with them only
# those and their subdomains, and the rest bounces. An empty NEIGHBOUR
# routes nothing.
mta_node() {
  local name=$1 domain=$2 uux=$3 neighbour=$4
  shift 4
  local d
  d=$(_mta_dir "$name")
  case $name in "" | */* | .*) echo "mta_node: bad node name '$name'" >&2; return 1 ;; esac
  case $uux in /*) ;; *) echo "mta_node: '$uux' is not an absolute path" >&2; return 1 ;; esac
  case $uux in *[[:space:]]*) echo "mta_node: '$uux' has blanks" >&2; return 1 ;; esac
  [ -e "$d" ] && { echo "mta_node: $d exists" >&2; return 1; }
  mkdir -p "$d/etc/postfix-files.d" "$d/etc/dynamicmaps.cf.d" "$d/queue" "$d/data" "$d/mail" || return 1
  chmod 0755 "$d" "$d/etc" "$d/queue"
  cp /etc/postfix/postfix-files "$d/etc/" || return 1
  [ -f /etc/postfix/dynamicmaps.cf ] && cp /etc/postfix/dynamicmaps.cf "$d/etc/"
  chown postfix "$d/data"
  chmod 0700 "$d/data"
  chown nobody:nogroup "$d/mail"
  chmod 0755 "$d/mail"
  : >"$d/rmail.log"
  chmod 0644 "$d/rmail.log"
  MTA_DOMAIN[$name]=$domain
  local default_transport="error:5.1.2 no UUCP route to this domain" r
  : >"$d/etc/transport"
  if [ -n "$neighbour" ]; then
    if [ $# -eq 0 ]; then
      default_transport="uucp:$neighbour"
    else
      for r in "$@"; do
        printf '%s uucp:%s\n.%s uucp:%s\n' "$r" "$neighbour" "$r" "$neighbour" >>"$d/etc/transport"
      done
    fi
  fi
  # The users of the domain and their mailboxes (mta_user adds more).
  printf 'postmaster@%s postmaster\n' "$domain" >"$d/etc/mailboxes"
  local uid gid
  uid=$(id -u nobody)
  gid=$(getent group nogroup | cut -d: -f3)
  [ -n "$gid" ] || gid=$(id -g nobody)
  cat >"$d/etc/main.cf" <<EOF
# Private instance of node $name (mail domain $domain) for the mail tests.
compatibility_level = 3.6
config_directory = $d/etc
meta_directory = $d/etc
queue_directory = $d/queue
data_directory = $d/data
mail_owner = postfix
setgid_group = postdrop
syslog_name = postfix-$name
maillog_file = $d/maillog
maillog_file_prefixes = $d
myhostname = $domain
mydomain = $domain
myorigin = $domain
mydestination =
append_dot_mydomain = no
inet_interfaces = loopback-only
inet_protocols = ipv4
alias_maps =
alias_database =
local_recipient_maps =
relay_domains =
virtual_alias_maps =
virtual_mailbox_domains = $domain
virtual_mailbox_base = $d/mail
virtual_mailbox_maps = texthash:$d/etc/mailboxes
virtual_uid_maps = static:$uid
virtual_gid_maps = static:$gid
transport_maps = texthash:$d/etc/transport
default_transport = $default_transport
in_flow_delay = 0
biff = no
readme_directory = no
EOF
  cat >"$d/etc/master.cf" <<EOF
# service type  private unpriv  chroot  wakeup  maxproc command
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
uucp      unix  -       n       n       -       -       pipe
  flags=Fqhu user=$MTA_UUCP_USER argv=$uux $MTA_UUCP_ARGS
EOF
}

# mta_user NAME USER...: gives each USER@DOMAIN of node NAME the mailbox
# mail/USER. Before mta_start: the delivery agent reads the table when it
# starts. Mail for other users of the domain bounces ("unknown user").
mta_user() {
  local name=$1 u d
  shift
  d=$(_mta_dir "$name")
  if [ -z "${MTA_DOMAIN[$name]:-}" ]; then
    echo "mta_user: no node $name (mta_node first)" >&2
    return 1
  fi
  if [ -n "${MTA_REAPER[$name]:-}" ]; then
    echo "mta_user: $name is running" >&2
    return 1
  fi
  for u in "$@"; do
    case $u in "" | .* | */* | *@* | *[[:space:]]*)
      echo "mta_user: bad user name '$u'" >&2
      return 1
      ;;
    esac
    printf '%s@%s %s\n' "$u" "${MTA_DOMAIN[$name]}" "$u" >>"$d/etc/mailboxes"
  done
}

# mta_conf NAME 'PARAMETER = VALUE'...: sets main.cf parameters; a
# running master is sent a HUP, so that new daemons read them (those at
# work finish with the old ones).
mta_conf() {
  local name=$1
  shift
  "$MTA_POSTCONF" -c "$(_mta_dir "$name")/etc" -e "$@" || return 1
  local pid=${MTA_MASTER[$name]:-}
  if [ -n "$pid" ] && _mta_alive "$pid"; then kill -HUP "$pid"; fi
  return 0
}

mta_config_dir() { echo "$(_mta_dir "$1")/etc"; }
mta_env() { echo "MAIL_CONFIG=$(_mta_dir "$1")/etc"; }
mta_log() { echo "$(_mta_dir "$1")/maillog"; }

# _mta_alive PID: the process exists and is not a zombie.
_mta_alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  case $state in Z*) return 1 ;; esac
  return 0
}

# _mta_tree PID: PID and the processes below it.
_mta_tree() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1" 2>/dev/null); do _mta_tree "$child"; done
}

# mta_procs NAME: the live processes of the instance, one id a line: the
# reaper and what is below it, the master's session, and whatever carries
# the instance's MAIL_CONFIG in its environment.
mta_procs() {
  local name=$1 etc pid f
  etc=$(mta_config_dir "$name")
  {
    [ -n "${MTA_REAPER[$name]:-}" ] && _mta_tree "${MTA_REAPER[$name]}"
    pid=${MTA_MASTER[$name]:-}
    [ -n "$pid" ] && pgrep -s "$pid" 2>/dev/null
    for f in $(grep -lzxF -- "MAIL_CONFIG=$etc" /proc/[0-9]*/environ 2>/dev/null); do
      f=${f#/proc/}
      echo "${f%/environ}"
    done
  } | sort -un | while read -r pid; do
    [ "$pid" != "$$" ] && _mta_alive "$pid" && echo "$pid"
  done
}

# mta_start NAME [SECONDS]: creates what is missing of the queue ("postfix
# check"), starts the master in the background below reaper.py (which
# reaps the daemons the master leaves when it stops) and waits until the
# queue manager and the pickup service run.
mta_start() {
  local name=$1 limit=${2:-30} d
  d=$(_mta_dir "$name")
  if [ -n "${MTA_REAPER[$name]:-}" ]; then
    echo "mta_start: $name is running" >&2
    return 1
  fi
  if ! "$MTA_POSTFIX" -c "$d/etc" check >>"$d/check.out" 2>&1; then
    _mta_say "$name: postfix check failed"
    tail -n 20 "$d/check.out" "$d/maillog" >&2 2>/dev/null
    return 1
  fi
  python3 "$MTA_LIB_DIR/reaper.py" "$MTA_DAEMONS/master" -c "$d/etc" -s </dev/null >>"$d/master.out" 2>&1 &
  local reaper=$! pid i
  MTA_REAPER[$name]=$reaper
  for ((i = 0; i < limit * 20; i++)); do
    if ! _mta_alive "$reaper"; then
      wait "$reaper" 2>/dev/null
      _mta_say "$name: the master ended at start-up"
      tail -n 20 "$d/master.out" "$d/maillog" >&2 2>/dev/null
      unset "MTA_REAPER[$name]"
      return 1
    fi
    pid=$(tr -d ' ' 2>/dev/null <"$d/queue/pid/master.pid")
    if [ -n "$pid" ] && [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$reaper" ] &&
      pgrep -s "$pid" -x qmgr >/dev/null && pgrep -s "$pid" -x pickup >/dev/null; then
      MTA_MASTER[$name]=$pid
      return 0
    fi
    sleep 0.05
  done
  _mta_say "$name: the master is not ready after $limit s"
  tail -n 20 "$d/maillog" >&2 2>/dev/null
  return 1
}

# mta_stop NAME: stops the master by its process id (it passes the TERM to
# its daemons) and waits until no process of the instance is left (and
# the reaper has ended); what stays longer than 10 s is killed, with a
# warning. False when a process of the instance survives.
mta_stop() {
  local name=$1 pid reaper i left
  reaper=${MTA_REAPER[$name]:-}
  [ -n "$reaper" ] || return 0
  pid=${MTA_MASTER[$name]:-}
  if [ -n "$pid" ] && _mta_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
  else
    kill -TERM "$reaper" 2>/dev/null
  fi
  for ((i = 0; i < 200; i++)); do
    left=$(mta_procs "$name")
    [ -z "$left" ] && break
    sleep 0.05
  done
  if [ -n "$left" ]; then
    _mta_say "$name: processes left 10 s after the stop, killed: $(echo $left)"
    ps -o pid,user,args -p "$(echo $left | tr ' ' ,)" >&2 2>/dev/null
    for i in $left; do kill -KILL "$i" 2>/dev/null; done
    for ((i = 0; i < 100; i++)); do
      left=$(mta_procs "$name")
      [ -z "$left" ] && break
      sleep 0.05
    done
  fi
  wait "$reaper" 2>/dev/null
  unset "MTA_REAPER[$name]" "MTA_MASTER[$name]"
  if [ -n "$left" ]; then
    _mta_say "$name: processes survive: $(echo $left)"
    return 1
  fi
  return 0
}

# mta_sendmail NAME ARGS...: the instance's sendmail.
mta_sendmail() {
  local name=$1
  shift
  "$MTA_SENDMAIL" -C "$(mta_config_dir "$name")" "$@"
}

# mta_send NAME FROM TO SUBJECT BODY: injects a message with envelope
# sender FROM for the recipients TO (separated by commas).
mta_send() {
  local name=$1 from=$2 to=$3 subject=$4 body=$5
  local -a rcpt
  IFS=, read -r -a rcpt <<<"$to"
  printf 'From: %s\nTo: %s\nSubject: %s\n\n%s\n' "$from" "$to" "$subject" "$body" |
    mta_sendmail "$name" -oi -f "$from" -- "${rcpt[@]}"
}

mta_mailbox() { echo "$(_mta_dir "$1")/mail/$2"; }

# mta_wait_mailbox NAME USER TEXT SECONDS: waits until USER's mailbox
# holds TEXT (a fixed string).
mta_wait_mailbox() {
  local box i
  box=$(mta_mailbox "$1" "$2")
  for ((i = 0; i < $4 * 20; i++)); do
    grep -qF -- "$3" "$box" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# mta_check_message NAME USER TEXT SENDER ['Header: value'...]: USER's
# mailbox holds exactly one message with TEXT, whose envelope sender
# (Return-Path and From_ line) is SENDER ("" for the null sender) and that
# has each header given, once and with that value. Says why not on
# standard error.
mta_check_message() {
  local box
  box=$(mta_mailbox "$1" "$2")
  local text=$3 sender=$4
  shift 4
  local -a args=("$box" --text "$text" --sender "$sender")
  local h
  for h in "$@"; do args+=(--header "$h"); done
  python3 "$MTA_LIB_DIR/mbox_check.py" "${args[@]}"
}

# mta_count_messages NAME USER TEXT: prints how many messages of USER's
# mailbox hold TEXT (0 without a mailbox).
mta_count_messages() {
  python3 "$MTA_LIB_DIR/mbox_check.py" "$(mta_mailbox "$1" "$2")" --text "$3" --count-only
}

# mta_queue_count NAME: messages in the instance's queue (waiting for
# pickup, being received, active, deferred or held).
mta_queue_count() {
  local q
  q=$(_mta_dir "$1")/queue
  find "$q/maildrop" "$q/incoming" "$q/active" "$q/deferred" "$q/hold" -type f 2>/dev/null | wc -l
}
mta_queue_empty() { [ "$(mta_queue_count "$1")" -eq 0 ]; }
mta_wait_queue_empty() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    mta_queue_empty "$1" && return 0
    sleep 0.05
  done
  return 1
}

# mta_flush NAME: tries every deferred message again now.
mta_flush() { "$MTA_POSTQUEUE" -c "$(mta_config_dir "$1")" -f; }

# mta_wait_log NAME REGEX SECONDS: waits until the instance's log has a
# line matching REGEX (extended).
mta_wait_log() {
  local log i
  log=$(mta_log "$1")
  for ((i = 0; i < $3 * 20; i++)); do
    grep -Eq -- "$2" "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# mta_rmail_wrapper NAME PATH: writes at PATH an rmail that hands mail to
# instance NAME from any environment (vornexec runs its commands with only
# PATH, UU_MACHINE, UU_USER, HOME and LANG): it sets MAIL_CONFIG, notes the
# call in NAME's rmail.log and runs Debian's rmail with its arguments.
mta_rmail_wrapper() {
  local name=$1 path=$2 etc log
  etc=$(mta_config_dir "$name")
  log=$(_mta_dir "$name")/rmail.log
  cat >"$path" <<EOF || return 1
#!/bin/sh
# rmail of the private Postfix instance of node $name (mail tests).
MAIL_CONFIG='$etc'
export MAIL_CONFIG
echo "\$(date '+%F %T') uid=\$(id -u) machine=\${UU_MACHINE:--} user=\${UU_USER:--} args=\$*" >>'$log' 2>/dev/null
if [ "\$(id -u)" -ne 0 ]; then
  echo "rmail: the private instance takes mail only from root (postdrop refuses its configuration)" >&2
  exit 75
fi
exec '$MTA_RMAIL' "\$@"
EOF
  chmod 0755 "$path"
}

# mta_uux_wrapper PATH PROGRAM [NAME=VALUE...]: writes at PATH a program
# for mta_node's UUX that sets the variables and runs PROGRAM with the
# transport's arguments unchanged. The pipe transport passes on only TZ,
# MAIL_CONFIG and LANG of its environment, so that a program that needs
# more (the node's configuration, say) gets it this way.
mta_uux_wrapper() {
  local path=$1 program=$2 v
  shift 2
  {
    echo "#!/bin/bash"
    echo "# The uucp transport's program, with its environment (mail tests)."
    for v in "$@"; do
      case $v in [A-Za-z_]*=*) ;; *) echo "mta_uux_wrapper: bad setting '$v'" >&2; return 1 ;; esac
      printf 'export %s
' "$(printf '%s=%q' "${v%%=*}" "${v#*=}")"
    done
    printf 'exec %q "$@"
' "$program"
  } >"$path" || return 1
  chmod 0755 "$path"
}

# mta_recorder PATH DIR: writes at PATH a stand-in for the uucp
# transport's program. Each call makes a directory DIR/call.XXXXXX with
# "argv" (one argument a line), "input" (standard input), "user" (who ran
# it), "env" (its environment) and, last, "done". It exits with the
# number in DIR/exit (0 without it), or dies by SIGKILL when that file
# says "kill". DIR is handed to $MTA_UUCP_USER.
mta_recorder() {
  local path=$1 dir=$2
  mkdir -p "$dir" || return 1
  chown "$MTA_UUCP_USER" "$dir"
  chmod 0755 "$dir"
  cat >"$path" <<EOF || return 1
#!/bin/sh
# Stand-in for the uucp transport's program: records the call.
call=\$(mktemp -d '$dir/call.XXXXXX') || exit 75
for a in "\$@"; do printf '%s\n' "\$a"; done >"\$call/argv"
cat >"\$call/input"
id -un >"\$call/user"
env >"\$call/env"
: >"\$call/done"
code=0
[ -f '$dir/exit' ] && code=\$(cat '$dir/exit')
[ "\$code" = kill ] && kill -KILL \$\$
exit "\$code"
EOF
  chmod 0755 "$path"
}

# mta_recorded DIR TEXT: the finished calls of a recorder whose input
# holds TEXT, one directory a line.
mta_recorded() {
  local c
  for c in "$1"/call.*; do
    [ -f "$c/done" ] && grep -qF -- "$2" "$c/input" && echo "$c"
  done
  return 0
}

# mta_cleanup: stops every instance still running and removes $MTA_ROOT
# when mta_setup made it.
mta_cleanup() {
  local rc=$? name
  for name in "${!MTA_REAPER[@]}"; do mta_stop "$name"; done
  if [ -n "$MTA_OWN_ROOT" ] && [ -d "$MTA_ROOT" ]; then
    if [ -n "${MTA_KEEP:-}" ] && { [ "$rc" -ne 0 ] || [ "$MTA_KEEP" = always ]; }; then
      echo "kept $MTA_ROOT"
    else
      rm -rf "$MTA_ROOT"
    fi
  fi
  return "$rc"
}
