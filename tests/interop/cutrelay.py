#!/usr/bin/env python3
"""cutrelay -- one TCP connection on 127.0.0.1 passed on to a port, counted
in both directions, and cut where a test wants the line to fail.

Usage: cutrelay.py STATEFILE TARGET MODE
  The relay listens on a port of 127.0.0.1 the system chooses and writes
  "port P" to STATEFILE; it takes one caller, connects it to 127.0.0.1:TARGET
  and passes bytes both ways until either side closes, or the cut. MODE:
    pass      nothing is cut
    cut=N     after N bytes from the caller both connections are closed:
              the answering side gets exactly N bytes
    drop-cy   the first "CY" command from the answering side (a
              receiver's acknowledgement of a whole file) is dropped with
              everything after it, and both connections are closed: the
              receiver has sent it, the sender never sees it
    drop-cy-up  the same for a "CY" from the caller
  At the end STATEFILE.done gets "up U down D" (bytes passed from the caller
  and from the answering side) and a line saying how it ended: "cut at U",
  "cy at N" (the bytes passed from the receiver before its "CY"), "closed"
  (by either side) or "reset".
"""
import os
import select
import socket
import sys

# A command "CY" as both protocols carry it: t pads it with NULs, g ends it
# with a NUL in its packet. From the receiver only commands and g headers
# come, and no g header holds these three bytes (its control byte would be
# "Y", "C" or NUL, which no packet uses).
CY_ENDS = (b"CY\0", b"CY ", b"CYM")
ACCEPT_LIMIT = 60  # seconds to wait for the caller


def write_atomic(name, text):
    with open(name + ".tmp", "w") as f:
        f.write(text)
    os.rename(name + ".tmp", name)


def main():
    state, target, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    cut = int(mode[4:]) if mode.startswith("cut=") else 0
    # The side whose "CY" is dropped: 1 the answering side, 0 the caller.
    cy_from = {"drop-cy": 1, "drop-cy-up": 0}.get(mode, -1)
    if not (mode == "pass" or cut > 0 or cy_from >= 0):
        sys.exit("cutrelay: unknown mode " + mode)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(ACCEPT_LIMIT)
    write_atomic(state, "port %d\n" % listener.getsockname()[1])
    caller, _ = listener.accept()
    listener.close()
    caller.settimeout(None)
    answerer = socket.create_connection(("127.0.0.1", target))
    ends = (caller, answerer)
    passed = [0, 0]  # bytes from the caller, from the answering side
    tail = b""  # the last bytes passed on from cy_from, for a "CY" split between reads
    note = ""
    try:
        while not note:
            ready, _, _ = select.select(ends, [], [])
            for i in (0, 1):
                if ends[i] not in ready or note:
                    continue
                want = 65536
                if i == 0 and cut:
                    want = min(want, cut - passed[0])
                data = ends[i].recv(want)
                if not data:
                    note = "closed"
                    break
                if i == cy_from:
                    seen = tail + data
                    found = [at for at in (seen.find(end) for end in CY_ENDS) if at >= 0]
                    if found:
                        keep = max(0, min(found) - len(tail))
                        ends[1 - i].sendall(data[:keep])
                        passed[i] += keep
                        note = "cy at %d" % passed[i]
                        break
                    tail = seen[-2:]
                ends[1 - i].sendall(data)
                passed[i] += len(data)
                if i == 0 and cut and passed[0] >= cut:
                    note = "cut at %d" % passed[0]
    except (BrokenPipeError, ConnectionResetError):
        note = "reset"
    for end in ends:
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        end.close()
    write_atomic(state + ".done", "up %d down %d\n%s\n" % (passed[0], passed[1], note))


if __name__ == "__main__":
    main()
