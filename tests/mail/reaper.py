#!/usr/bin/env python3
"""reaper.py COMMAND [ARG...]: runs COMMAND as a child subreaper.

A Postfix master that stops passes the signal to its daemons and ends
without waiting for them; they then belong to the machine's init, and an
init that reaps nothing (as in some containers) keeps them as zombies for
good. Run under this program, such orphans (and whatever the pipe
transport's program leaves) become children of the reaper, which reaps
them. It ends, with COMMAND's exit code (128+N for a signal), once no
process below it is left. TERM, INT and HUP are passed to COMMAND.
"""

import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def main():
    if len(sys.argv) < 2:
        print("usage: reaper.py COMMAND [ARG...]", file=sys.stderr)
        return 64
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print(f"reaper: prctl: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 70
    child = os.fork()
    if child == 0:
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, signal.SIG_DFL)
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        except OSError as e:
            print(f"reaper: {sys.argv[1]}: {e}", file=sys.stderr)
            os._exit(127)

    running = [True]

    def forward(signum, _frame):
        # Once reaped, the child's id may belong to another process.
        if running[0]:
            try:
                os.kill(child, signum)
            except ProcessLookupError:
                pass

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, forward)
    code = 0
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid == child:
            running[0] = False
            code = os.waitstatus_to_exitcode(status)
            if code < 0:
                code = 128 - code
    return code


if __name__ == "__main__":
    sys.exit(main())
