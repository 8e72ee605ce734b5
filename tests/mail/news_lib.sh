# tests/mail/news_lib.sh -- the news fixture of the mail tests: an rnews
# that checks what it receives and records it.
#
# Source it from a test script and call news_setup first.
#
# Why no INN: Debian's inn2 cannot be installed on a machine whose host
# name has no domain (as on the test machines): its post-installation
# script stops with "innconfval: hostname does not resolve or domain not
# set in inn.conf", which leaves the package half-configured and every
# later apt-get run failing, and the cure (a domain in /etc/news/inn.conf)
# would change the machine's own news configuration. INN's rnews, besides,
# hands each article to a running server (innd) and, when none answers,
# spools the input to its incoming directory for a later "rnews -U": a
# test would need a private innd with its history, active file and
# storage as well.
#
# The fixture therefore uses rnews_check.py (beside this file), a stand-in
# that reads standard input as rnews does and checks the batch strictly: a
# plain article, "#! rnews N" lines each followed by exactly N bytes of
# article, or "#! gunbatch" / "#! cunbatch" with a gzip / compress stream
# holding a batch again; each article must have the mandatory news headers
# (Path, From, Newsgroups, Subject, Message-ID, Date) once. It appends an
# accepted batch, with UU_MACHINE and UU_USER, to the node's log; a
# malformed batch is refused whole (exit 1, a message on standard error, a
# "#refused" line in the log).
#
# Functions:
#   news_setup [DIR]                 checks; makes $NEWS_ROOT (DIR or a new
#                                    directory, removed at exit)
#   news_node NAME                   a receiving node: $NEWS_ROOT/NAME/news.log
#   news_log NAME                    prints the path of the node's log
#   news_rnews_wrapper NAME PATH     an rnews for a clean environment
#   news_article FILE MESSAGE-ID GROUP SUBJECT BODY
#                                    writes a well-formed article
#   news_batch FORMAT OUT ARTICLE... writes a batch (plain, rnews, gunbatch,
#                                    cunbatch) of the article files to OUT
#                                    (standard output for "-")
#   news_articles NAME               "MACHINE FORMAT MESSAGE-ID" per article
#   news_count NAME MESSAGE-ID       how often the article arrived
#   news_check_article NAME MESSAGE-ID [MACHINE] [FILE]
#                                    arrived exactly once (from MACHINE,
#                                    byte for byte the same as FILE)
#   news_wait_article NAME MESSAGE-ID SECONDS
#   news_refusals NAME               number of refused batches
#   news_cleanup                     removes $NEWS_ROOT (run at exit)
#
# NEWS_KEEP keeps $NEWS_ROOT ("always", or any value to keep it on failure).

NEWS_SKIP=77
NEWS_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
NEWS_CHECK=$NEWS_LIB_DIR/rnews_check.py
NEWS_ROOT=
NEWS_OWN_ROOT=

# news_setup [DIR]: checks for python3, gzip and compress (exits with 77
# without them) and sets NEWS_ROOT. Puts news_cleanup in front of the
# EXIT trap set so far.
news_setup() {
  local p
  for p in python3 gzip compress; do
    command -v "$p" >/dev/null || {
      echo "skipped: $p is not installed"
      exit "$NEWS_SKIP"
    }
  done
  if [ -n "${1:-}" ]; then
    NEWS_ROOT=$1
    mkdir -p "$NEWS_ROOT" || return 1
  else
    NEWS_ROOT=$(mktemp -d /tmp/vorn-news.XXXXXX) || return 1
    NEWS_OWN_ROOT=1
  fi
  # Whoever runs rnews (root or uucp) reaches the logs.
  chmod 0755 "$NEWS_ROOT"
  local prev
  prev=$(trap -p EXIT)
  if [ -n "$prev" ]; then
    eval "set -- $prev"
    trap "news_cleanup; $3" EXIT
  else
    trap news_cleanup EXIT
  fi
}

news_log() { echo "$NEWS_ROOT/$1/news.log"; }

# news_node NAME: the directory and (empty, writable by everybody) log of
# a receiving node.
news_node() {
  mkdir -p "$NEWS_ROOT/$1" || return 1
  chmod 0755 "$NEWS_ROOT/$1"
  : >"$(news_log "$1")"
  chmod 0666 "$(news_log "$1")"
}

# news_rnews_wrapper NAME PATH: writes at PATH an rnews for node NAME that
# works in the clean environment vornexec gives its commands (PATH,
# UU_MACHINE, UU_USER, HOME, LANG): the log is named in the script.
news_rnews_wrapper() {
  cat >"$2" <<EOF || return 1
#!/bin/sh
# rnews of node $1 (news fixture of the mail tests): checks and records.
exec python3 '$NEWS_CHECK' --log '$(news_log "$1")' "\$@"
EOF
  chmod 0755 "$2"
}

# news_article FILE MESSAGE-ID GROUP SUBJECT BODY: a well-formed article.
news_article() {
  printf 'Path: not-for-mail\nFrom: tester@alpha.test\nNewsgroups: %s\nSubject: %s\nMessage-ID: %s\nDate: %s\n\n%s\n' \
    "$3" "$4" "$2" "$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S +0000')" "$5" >"$1"
}

# news_batch FORMAT OUT ARTICLE...: a batch of the articles in OUT (on
# standard output for "-").
news_batch() {
  local fmt=$1 out=$2
  shift 2
  if [ "$out" = - ]; then
    python3 "$NEWS_CHECK" --make "$fmt" "$@"
  else
    python3 "$NEWS_CHECK" --make "$fmt" "$@" >"$out"
  fi
}

news_articles() { python3 "$NEWS_CHECK" --list "$(news_log "$1")"; }

news_count() { news_articles "$1" | awk -v id="$2" '$3 == id { n++ } END { print n + 0 }'; }

news_refusals() { grep -c '^#refused ' "$(news_log "$1")" 2>/dev/null || true; }

# news_check_article NAME MESSAGE-ID [MACHINE] [FILE]: the article arrived
# exactly once, from MACHINE when given, and is the same as FILE when
# given. Says why not on standard error.
news_check_article() {
  local name=$1 id=$2 machine=${3:-} file=${4:-} n
  n=$(news_count "$name" "$id")
  if [ "$n" -ne 1 ]; then
    echo "news: $id arrived $n times on $name" >&2
    return 1
  fi
  if [ -n "$machine" ]; then
    local got
    got=$(news_articles "$name" | awk -v id="$id" '$3 == id { print $1 }')
    if [ "$got" != "$machine" ]; then
      echo "news: $id came from '$got', expected '$machine'" >&2
      return 1
    fi
  fi
  if [ -n "$file" ]; then
    if ! python3 "$NEWS_CHECK" --get "$(news_log "$name")" "$id" | cmp -s - "$file"; then
      echo "news: $id differs from $file" >&2
      return 1
    fi
  fi
  return 0
}

news_wait_article() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    [ "$(news_count "$1" "$2")" -ge 1 ] && return 0
    sleep 0.05
  done
  return 1
}

news_cleanup() {
  local rc=$?
  if [ -n "$NEWS_OWN_ROOT" ] && [ -d "$NEWS_ROOT" ]; then
    if [ -n "${NEWS_KEEP:-}" ] && { [ "$rc" -ne 0 ] || [ "$NEWS_KEEP" = always ]; }; then
      echo "kept $NEWS_ROOT"
    else
      rm -rf "$NEWS_ROOT"
    fi
  fi
  return "$rc"
}
