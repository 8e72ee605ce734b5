#!/usr/bin/env python3
"""program_relay -- stands in for ssh on a program line: starts a command
and relays its own standard input to the command's and the command's
standard output to its own, and stops passing the input after a number of
bytes, so that a test can kill it (a dying ssh) at a known point in the
middle of a file.

Usage: program_relay.py STATEFILE HOLD COMMAND [ARGS...]
  STATEFILE gets this process's PID when it starts; STATEFILE.held is
  created when the hold begins (HOLD 0: never hold). The relay ends when
  either side closes, after ending the command's input.
"""
import os
import select
import subprocess
import sys


def main():
    state, hold, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    with open(state + ".tmp", "w") as f:
        f.write(f"{os.getpid()}\n")
    os.rename(state + ".tmp", state)
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    ours_in, ours_out = sys.stdin.fileno(), sys.stdout.fileno()
    passed = 0
    held = False
    try:
        while True:
            watch = [child.stdout.fileno()]
            if not held:
                watch.append(ours_in)
            ready, _, _ = select.select(watch, [], [])
            if child.stdout.fileno() in ready:
                data = os.read(child.stdout.fileno(), 65536)
                if not data:
                    break
                os.write(ours_out, data)
            if ours_in in ready:
                want = 65536 if hold == 0 else min(65536, hold - passed)
                data = os.read(ours_in, want)
                if not data:
                    break
                child.stdin.write(data)
                passed += len(data)
                if hold and passed >= hold:
                    held = True
                    open(state + ".held", "w").close()
    except (BrokenPipeError, ConnectionResetError):
        pass
    child.stdin.close()
    child.wait()


if __name__ == "__main__":
    main()
