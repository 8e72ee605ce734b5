#!/usr/bin/env python3
"""Floods from a peer that logged in, against a real answering vornlink.

Each case starts beta answering on a TCP port of 127.0.0.1, logs in as
alpha over t or g and then sends, as fast as beta answers, thousands of
refused S requests (the same one, or each with a name of its own), or
thousands of unknown commands; or a refused command every second with a
short "idletime". Beta must end each call by itself with the one line that
says why, and its log must stay a few lines long however long the flood
would go on. A legitimate call with a few refused files among many good
ones still moves all the good ones.

FLOOD_SECONDS=N measures instead: each flood runs for N seconds (or until
beta hangs up) and the figures are printed (log lines and bytes, beta's CPU
time), nothing checked. VORNLINK names the daemon, so that an older build
can be measured the same way.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402  (the nodes, the wire and the protocols)
from hostile import check, fail, RESULTS  # noqa: E402

MEASURE = float(os.environ.get("FLOOD_SECONDS", "0"))
FLOOD = 5000  # requests a flood sends at most
LOG_LINES = 50  # what a flood may leave in beta's log, all told


def answerer(name, letter, config=""):
    """A fresh beta with these lines added to its vorn.rc, at the debug
    level a node runs with (no -x), and a line to it, logged in and the
    protocol started."""
    a = hostile.Answerer.__new__(hostile.Answerer)
    a.name, a.base, a.offer, a.rok, a.proto = name, os.path.join(hostile.TOP, name), None, None, None
    a.beta = hostile.make_node(a.base, "beta", "alpha")
    with open(os.path.join(a.beta, "vorn.rc"), "a") as f:
        f.write(config)
    # At the level a node runs with beta does not say which port it
    # took: it is given a free one. Another process may take that port
    # before beta binds it (beta then ends at once): a new port then.
    modem = os.path.join(a.beta, "in.MDM")
    with open(modem) as f:
        template = f.read()
    a.out = os.path.join(a.base, "beta.out")
    sock = None
    for _ in range(5):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        a.port = probe.getsockname()[1]
        probe.close()
        with open(modem, "w") as f:
            f.write(template.replace("device=127.0.0.1:0", f"device=127.0.0.1:{a.port}"))
        a.proc = hostile.start(a.beta, [hostile.VORNLINK, "-r", "0", "-l", "beta.log"], a.out)
        for _ in range(400):
            try:
                sock = socket.create_connection(("127.0.0.1", a.port), timeout=hostile.STEP_TIMEOUT)
                break
            except OSError:
                if a.proc.poll() is not None:
                    break
                time.sleep(0.05)
        if sock is not None:
            break
        if a.proc.poll() is None:
            break  # running but not listening: no new port helps
    if sock is None:
        raise EOFError("the answering daemon does not listen")
    a.wire = hostile.Wire(sock)
    a.start_protocol(letter)
    if letter == "g":
        a.proto.open()
    return a


def end_daemon(a):
    """Waits for beta to end (or stops it, measuring); its CPU time."""
    a.wire.close()
    if MEASURE and a.proc.poll() is None:
        a.proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + hostile.DAEMON_LIMIT
    while time.monotonic() < deadline:
        pid, status, usage = os.wait4(a.proc.pid, os.WNOHANG)
        if pid == a.proc.pid:
            a.proc.returncode = os.waitstatus_to_exitcode(status)
            check(MEASURE or a.proc.returncode in (0, 5, 6), f"{a.name}: beta ended with {a.proc.returncode}")
            return usage.ru_utime + usage.ru_stime
        time.sleep(0.05)
    fail(f"{a.name}: beta did not end within {hostile.DAEMON_LIMIT} s")
    a.proc.kill()
    a.proc.wait()
    return 0.0


def flood(a, commands, limit):
    """Sends the commands one by one, each answered, until beta hangs up
    (or the measuring time is up); how many were answered, and whether
    beta hung up. Beta must hang up after the limit: then its closing
    message is read and answered, so that it need not wait for it."""
    answered = 0
    started = time.monotonic()
    for i in range(10 ** 9 if MEASURE else FLOOD):
        if MEASURE and time.monotonic() - started > MEASURE:
            return answered, False
        try:
            if not a.proto.command(commands(i)):
                return answered, True
            a.proto.reply()
        except (EOFError, OSError):
            return answered, True
        answered += 1
        if answered == limit and not MEASURE:
            try:
                a.wire.until(rb"\x10OOOOOO")
                a.wire.send(b"\x10OOOOOO\x00")
                return answered, True
            except (EOFError, OSError):
                return answered, True
    return answered, False


def report(name, a, answered, cpu):
    log = a.log()
    print(f"    {name}: {answered} requests answered, beta's log {len(log.splitlines())} lines "
          f"{len(log)} bytes, beta's CPU {cpu:.2f} s", flush=True)
    return log


def flood_case(name, letter, commands, limit, config=""):
    a = answerer(name, letter, config)
    answered, hung_up = flood(a, commands, limit)
    reason = rf"rheader: {limit} refused or invalid requests in a row from alpha, ending the call"
    cpu = end_daemon(a)
    log = report(name, a, answered, cpu)
    if MEASURE:
        return
    check(hung_up and answered == limit, f"{name}: beta answered {answered} requests, expected {limit}")
    check(len(log.splitlines()) < LOG_LINES, f"{name}: {len(log.splitlines())} log lines, expected < {LOG_LINES}")
    check(len(re.findall(reason, log)) == 1, f"{name}: not one line matching {reason!r}:\n{log}")
    check("Aborting connection" not in log, f"{name}: the call was aborted, not ended in order")
    hostile.log_clean(log, name)
    hostile.sanitizer_clean(a.out, name)


def case_refused_same(name):
    for letter in ("t", "g"):
        flood_case(f"{name}_{letter}", letter, lambda i: b"S /etc/passwd /etc/x uucp -C D.0 0644",
                   50)


def case_refused_named(name):
    # Each refusal names its own file: no line repeats, the bound of
    # refusals alone holds the log.
    for letter in ("t", "g"):
        flood_case(f"{name}_{letter}", letter, lambda i: b"S /etc/passwd /etc/x%d uucp -C D.0 0644" % i,
                   20, config="maxrefusals=20\n")


def case_unknown(name):
    for letter in ("t", "g"):
        flood_case(f"{name}_{letter}", letter, lambda i: b"Q what", 50)


def case_idle(name):
    """A refused command every second, with no limit of refusals: the idle
    limit ends the call."""
    a = answerer(name, "t", "maxrefusals=0\nidletime=3\n")
    sent = 0
    try:
        for _ in range(60):
            if not a.proto.command(b"R /etc/shadow /x uucp -"):
                break
            a.proto.reply()
            sent += 1
            time.sleep(1)
    except (EOFError, OSError):
        pass
    log = report(name, a, sent, end_daemon(a))
    check(sent < 60, f"{name}: beta answered every command")
    check(len(re.findall(r"process: Nothing moved with alpha for \d+ seconds \(idletime 3\), ending the call",
                         log)) == 1, f"{name}: no idle line:\n{log}")
    check(len(log.splitlines()) < LOG_LINES, f"{name}: {len(log.splitlines())} log lines")


def case_legitimate(name):
    """A few refused files among many good ones: every good one arrives."""
    for letter in ("t", "e"):
        a = answerer(f"{name}_{letter}", letter)
        good = 0
        for i in range(120):
            if i % 12 == 5:
                for _ in range(3):
                    reply, _ = hostile.sent(a, b"S /etc/passwd /etc/x uucp -C D.0 0644")
                    check(reply == "SN2", f"{name}: a refused file answered {reply!r}")
            reply, done = hostile.sent(a, b"S x ~/in/f%d uucp -C D.0 0644" % i, b"file %d\n" % i)
            good += reply == "SY" and done == "CY"
        a.finish()
        check(good == 120, f"{name}_{letter}: {good} of 120 good files taken")
        stored = [f for f in os.listdir(a.pub("in")) if f.startswith("f")]
        check(len(stored) == 120, f"{name}_{letter}: {len(stored)} of 120 files stored")
        check("ending the call" not in a.log(), f"{name}_{letter}: the call was ended early")


CASES = (case_refused_same, case_refused_named, case_unknown, case_idle, case_legitimate)


def main():
    only = os.environ.get("FLOOD_ONLY")
    if only:
        for case in CASES:
            if case.__name__ == only:
                hostile.run_case(case)
        print(f"{RESULTS['passed']} passed, {RESULTS['failed']} failed", flush=True)
        return 1 if RESULTS["failed"] else 0
    # Each case in a process of its own, all at once: most of a case is
    # waiting for beta.
    cases = CASES[:3] if MEASURE else CASES
    runs = [(case.__name__, subprocess.Popen([sys.executable, os.path.abspath(__file__)],
                                             env=dict(os.environ, FLOOD_ONLY=case.__name__),
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
            for case in cases]
    failed = 0
    for name, run in runs:
        output, _ = run.communicate()
        sys.stdout.write(output.decode("latin-1"))
        if run.returncode != 0:
            failed += 1
            print(f"FAIL: {name} ended with {run.returncode}", flush=True)
    print(f"{len(runs) - failed} cases passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    hostile.run_main(main)
