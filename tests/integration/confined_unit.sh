#!/usr/bin/env bash
# The answering unit's confinement against what the daemon does: a call is
# answered by the unit's ExecStart as the socket unit runs it, as the unit's
# user, with no capabilities and no_new_privs, in an empty network
# namespace and with the file system read-only but the node's directory;
# the call completes. Its trace (strace) then shows that, with the node's
# directories mapped to the packaged ones, the daemon writes only under the
# unit's ReadWritePaths=, makes only system calls its SystemCallFilter=
# allows, opens only sockets of the RestrictAddressFamilies=, starts no
# program, maps no memory writable and executable, and stays within
# TasksMax=. What systemd does itself (seccomp, the namespaces of
# ProtectSystem=/PrivateTmp=/ProtectProc=) is not applied here.
# Needs VORNLINK, VORN_BIN, VORN_SOURCE; root (it changes user and
# unshares), strace, setpriv, unshare, systemd-socket-activate and
# systemd-analyze.
. "${VORN_SOURCE:?}/tests/e2e/lib.sh"
for tool in systemd-socket-activate systemd-analyze strace setpriv unshare python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed"
    exit 0
  fi
done
if [ "$(id -u)" -ne 0 ] || ! getent passwd uucp >/dev/null || ! unshare -n -m true 2>/dev/null; then
  echo "SKIPPED: needs root, the account uucp and new namespaces"
  exit 0
fi
UNIT=$VORN_SOURCE/systemd/vornlink@.service
B=$E2E/beta

make_node alpha beta
make_node beta alpha
link tcp
# The answering node keeps its state apart, as the package's vorn.rc does
# (statedir=/var/lib/vorn). It belongs to the unit's user, as the spool and
# the state directory do; the test directory is traversable for it.
mkdir "$B/state"
echo "statedir=$B/state" >>"$B/vorn.rc"
chmod 755 "$E2E"
chown -R uucp:uucp "$B"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
exec_start=$(sed -n 's/^ExecStart=//p' "$UNIT")
read -r -a command <<<"$exec_start"
command[0]=$VORNLINK
mkdir "$E2E/trace"
chmod 777 "$E2E/trace"
# Each connection: a private mount namespace with every mount read-only
# but the node's directory (and the trace's), no network but the connection, then the
# unit's user without capabilities.
cat >"$E2E/confine" <<CONFINE
#!/bin/sh
set -e
mount --make-rprivate /
mount --bind "$B" "$B"
mount --bind "$E2E/trace" "$E2E/trace"
for mp in \$(awk '{print \$5}' /proc/self/mountinfo | sort -u); do
  case \$mp in /proc* | /sys* | /dev* | "$B" | "$E2E/trace") continue ;; esac
  mount -o remount,bind,ro "\$mp" 2>/dev/null || true
done
exec setpriv --reuid=uucp --regid=uucp --init-groups --bounding-set=-all --inh-caps=-all --no-new-privs \
  strace -f -qq -s 300 -ff -o "$E2E/trace/answer" "\$@"
CONFINE
chmod 755 "$E2E/confine"
start_bg activate beta systemd-socket-activate --inetd --accept -l "127.0.0.1:$port" \
  -E VORNSYSRC="$B/vorn.rc" -E VORNUSRRC=uucp.rc -E VORNDEBUG=4 \
  unshare -n -m "$E2E/confine" "${command[@]}"
activator=$BG_PID
wait_until 10 log_has "$E2E/activate.out" "Listening on" || fail "systemd-socket-activate does not listen"

mkdir -p "$E2E/alpha/public/src"
head -c 300000 /dev/urandom >"$E2E/alpha/public/src/a.bin"
queue alpha -u tester beta send "$E2E/alpha/public/src/a.bin" '~/in/'
echo "beta Any out 38400 127.0.0.1:$port t ogin: Ualpha ssword: $PW_ALPHA_AT_BETA" >"$E2E/alpha/systems"
start_bg call alpha "$VORNLINK" -r 1 -x 4 -l call.log -s beta
wait_exit "$BG_PID" 90 || fail "alpha's call did not end"
check_code "$EXIT_CODE" 0 "alpha's call to the confined daemon"
check_same "$E2E/alpha/public/src/a.bin" "$B/public/in/a.bin" "the file received by the confined daemon"
check_log "$B/spool/syslog" "^alpha!tester S .* <- 300000 " "the confined daemon's transfer log"
check_log "$B/spool/vornlink.log" "vornlink: VORN/relay" "the confined daemon's log"
# The answering daemon writes the host status as it ends, after the
# caller may have gone.
wait_until 20 test -s "$B/state/hostatus" && pass || fail "the confined daemon kept no hostatus in its state directory"
if grep -q "Permission denied\|Read-only file system" "$B/spool/vornlink.log"; then
  fail "the confined daemon was refused a write: $(grep "Permission denied\|Read-only file system" "$B/spool/vornlink.log")"
else
  pass
fi
signal TERM "$activator"
wait_exit "$activator" 10

# The trace against the unit. The test's node maps to the packaged paths:
# its spool and public directory to /var/spool/vorn, its state directory to
# /var/lib/vorn, the rest to /etc/vorn. Writable are the ReadWritePaths=
# and the StateDirectory= (below /var/lib).
filter=$(sed -n 's/^SystemCallFilter=//p' "$UNIT")
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$UNIT")
writable="$(sed -n 's/^ReadWritePaths=//p' "$UNIT") $(sed -n 's/^StateDirectory=//p' "$UNIT" | sed 's#[^ ][^ ]*#/var/lib/&#g')"
tasks=$(sed -n 's/^TasksMax=//p' "$UNIT")
report=$(python3 - "$E2E/trace" "$B" "$VORNLINK" "$filter" "$families" "$writable" "$tasks" <<'PY'
import glob, re, subprocess, sys
trace, node, daemon, filt, fams, writable, tasks = sys.argv[1:]
out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True).stdout
groups, cur = {}, None
for line in out.splitlines():
    if line.startswith("@"):
        cur = line.strip()
        groups[cur] = []
    elif cur and line.strip() and not line.strip().startswith("#"):
        groups[cur].append(line.strip())
def expand(names):
    r = set()
    for n in names:
        r |= expand(groups.get(n, [])) if n.startswith("@") else {n}
    return r
allowed = set()
for line in filt.splitlines():
    words = line.split()
    if words and words[0].startswith("~"):
        allowed -= expand([words[0][1:]] + words[1:])
    else:
        allowed |= expand(words)
roots = [w.lstrip("-") for w in writable.split()]
def packaged(path):
    for mine, theirs in ((node + "/spool", "/var/spool/vorn"), (node + "/public", "/var/spool/vorn/public"),
                         (node + "/state", "/var/lib/vorn"), (node, "/etc/vorn")):
        if path == mine or path.startswith(mine + "/"):
            return theirs + path[len(mine):]
    return path
problems = []
files = glob.glob(trace + "/answer.*")
runs = 0
for f in files:
    for line in open(f, errors="replace"):
        m = re.match(r"([a-z0-9_]+)\((.*)", line)
        if not m:
            continue
        call, rest = m.groups()
        if call == "execve":
            if daemon in rest.split(",")[0]:
                runs += 1
            else:
                problems.append("starts a program: " + line.strip())
            continue
        if call not in allowed:
            problems.append("system call outside SystemCallFilter=: " + call)
        if call == "socket" and rest.split(",")[0] not in fams.split():
            problems.append("socket family outside RestrictAddressFamilies=: " + rest.split(",")[0])
        if call in ("mmap", "mprotect") and "PROT_WRITE" in rest and "PROT_EXEC" in rest:
            problems.append("writable and executable memory: " + line.strip())
        if " = -1 " in rest:
            continue
        writes = call in ("mkdir", "mkdirat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "chmod",
                          "link", "linkat", "symlink", "truncate", "creat")
        if call in ("open", "openat", "openat2") and re.search(r"O_WRONLY|O_RDWR|O_CREAT", rest):
            writes = True
        if writes:
            for path in re.findall(r'"(/[^"]*)"', rest):
                p = packaged(path)
                if p != "/dev/null" and not any(p == r or p.startswith(r + "/") for r in roots):
                    problems.append("writes outside ReadWritePaths=: %s %s" % (call, p))
if len(files) > int(tasks):
    problems.append("%d tasks, more than TasksMax=%s" % (len(files), tasks))
if runs != 1:
    problems.append("%d runs of the daemon traced, expected 1" % runs)
print("\n".join(sorted(set(problems))))
PY
)
if [ -z "$report" ]; then pass; else fail "the answering daemon against $UNIT:"$'\n'"$report"; fi
finish
