#!/usr/bin/env python3
"""Callers that never log in, for tests/integration/login_flood.sh.

  slow HOST PORT SOURCE COUNT STOPFILE
      COUNT connections from SOURCE (an address of 127.0.0.0/8) that each
      send a byte every 5 seconds and never log in; a connection that is
      closed is made again half a second later, until STOPFILE exists. Writes
      "connections N closed-before-prompt M" at the end.
  guess HOST PORT SOURCE USER CONNECTIONS
      CONNECTIONS connections one after the other from SOURCE, each
      answering every login prompt with USER and a wrong password until the
      line closes. One line per connection: "prompted N" (login prompts
      seen) or "closed-before-prompt" (the line closed and nothing came).
  login HOST PORT SOURCE USER PASSWORD
      One login; "in" when the start-up message follows the password,
      "closed-before-prompt" or "no-login" otherwise.
"""
import os
import select
import socket
import sys
import time


def connect(host, port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(10)
    s.connect((host, port))
    return s


def read_until(s, wanted, limit):
    """Bytes read until one of wanted shows, the line closes or limit seconds."""
    data = b""
    end = time.monotonic() + limit
    while not any(w in data for w in wanted):
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([s], [], [], left)
        if not r:
            break
        try:
            chunk = s.recv(4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def slow(host, port, source, count, stopfile):
    live = {}
    made = 0
    early = 0
    last_byte = {}
    reopen_at = []
    while not os.path.exists(stopfile):
        now = time.monotonic()
        reopen_at = [t for t in reopen_at if t > now]
        while len(live) + len(reopen_at) < count and not os.path.exists(stopfile):
            try:
                s = connect(host, port, source)
            except OSError:
                time.sleep(0.1)
                break
            s.setblocking(False)
            live[s.fileno()] = [s, b""]
            last_byte[s.fileno()] = time.monotonic()
            made += 1
        r, _, _ = select.select([v[0] for v in live.values()], [], [], 0.2)
        for s in r:
            entry = live[s.fileno()]
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            if chunk:
                entry[1] += chunk
                continue
            if not entry[1]:
                early += 1
            # The place is taken again after a moment.
            reopen_at.append(time.monotonic() + 0.5)
            del live[s.fileno()]
            del last_byte[s.fileno()]
            s.close()
        now = time.monotonic()
        for fd, (s, _) in list(live.items()):
            if now - last_byte[fd] >= 5:
                last_byte[fd] = now
                try:
                    s.send(b"x")
                except OSError:
                    pass
        if len(live) >= count:
            time.sleep(0.05)
    for s, _ in live.values():
        s.close()
    print(f"connections {made} closed-before-prompt {early}", flush=True)


def guess(host, port, source, user, connections):
    for n in range(connections):
        try:
            s = connect(host, port, source)
        except OSError as e:
            print(f"connect-failed {e.errno}", flush=True)
            continue
        prompts = 0
        seen = read_until(s, [b"ogin: "], 30)
        if not seen:
            print("closed-before-prompt", flush=True)
            s.close()
            continue
        while b"ogin: " in seen:
            prompts += 1
            s.sendall(user.encode() + b"\r")
            if b"ssword: " not in read_until(s, [b"ssword: "], 30):
                break
            s.sendall(b"wrong-%d-%d\r" % (n, prompts))
            seen = read_until(s, [b"ogin: "], 40)
        print(f"prompted {prompts}", flush=True)
        s.close()


def login(host, port, source, user, password):
    try:
        s = connect(host, port, source)
    except OSError:
        print("closed-before-prompt")
        return
    seen = read_until(s, [b"ogin: "], 30)
    if b"ogin: " not in seen:
        print("closed-before-prompt" if not seen else "no-login")
        return
    s.sendall(user.encode() + b"\r")
    read_until(s, [b"ssword: "], 30)
    s.sendall(password.encode() + b"\r")
    print("in" if b"Shere" in read_until(s, [b"Shere"], 30) else "no-login", flush=True)
    s.close()


def main():
    what, host, port, source = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if what == "slow":
        slow(host, port, source, int(sys.argv[5]), sys.argv[6])
    elif what == "guess":
        guess(host, port, source, sys.argv[5], int(sys.argv[6]))
    elif what == "login":
        login(host, port, source, sys.argv[5], sys.argv[6])


if __name__ == "__main__":
    main()
