#!/usr/bin/env python3
"""A peer that logs in and then misbehaves, against a real vornlink.

Each case starts an answering vornlink (beta) on a TCP port of 127.0.0.1
that the system chooses, logs in as alpha, runs the start-up handshake and
then speaks the t, e, g or f protocol the way a hostile system would: names
that lead outside the permitted directories, control characters, names and
commands of 10 KB, lengths that lie, packets that are malformed, frames cut
short, a file asked for again without end, and jobs (execute and data
files) that beta's vornexec must refuse, set aside or run without a shell
and without reaching outside its spool. Others offer the conversation
features in the handshake and abuse them: sizes that disagree with the
data, restart offers that do not fit the part kept, E commands with shell
text, too long, to no data file or not agreed, and quoted names that hide
"..", slashes and control characters. The last cases turn it round: the
hostile script answers and a calling vornlink (alpha) fetches from it or
sends to it, or is held at the start by bytes that trickle in, or is told
offsets that lie and "already received" for files it never sent.

Every case checks that the daemon ended by itself in order (no crash, no
sanitizer report, no endless loop), that nothing was written outside the
directories it may write, and what the case is about (a refusal, a file
stored, a message). Every process started is stopped by PID.

Needs VORNLINK (the daemon) and VORN_BIN (for vornq and vornexec).
HOSTILE_ONLY (a regular expression) runs only the cases whose names match;
HOSTILE_KEEP keeps the directories of a failed run ("always": of any run).
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

# Absolute: the programs start in the nodes' directories.
VORNLINK = os.path.abspath(os.environ["VORNLINK"])
VORN_BIN = os.path.abspath(os.environ.get("VORN_BIN", os.path.dirname(VORNLINK)))
VORNQ = os.path.join(VORN_BIN, "vornq")

PASSWORD = "h0stile-pw"
DLE = 0x10
MAX_RESENDS = 10  # times one file is sent again before it is given up
LIMIT_MB = 1  # maxfilesize of both nodes
STEP_TIMEOUT = 20  # seconds any one read may wait
DAEMON_LIMIT = 60  # seconds a daemon may take to end after the peer is done

TOP = tempfile.mkdtemp(prefix="vorn-hostile.")
STARTED = []  # every process started, stopped by PID at the end
RESULTS = {"passed": 0, "failed": 0}


def fail(what):
    RESULTS["failed"] += 1
    print("FAIL: " + what, flush=True)


def check(condition, what):
    if condition:
        RESULTS["passed"] += 1
    else:
        fail(what)
    return condition


# ---- nodes ----------------------------------------------------------------


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def make_node(base, name, peer, port=0, protocols="t", modem_extra=""):
    """A node's configuration directory with its peer in the tables; the
    SYSTEMS line calls the peer's port with the protocols given."""
    d = os.path.join(base, name)
    for sub in ("spool", "public/in", "public/out", "recv", "outside"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    write(os.path.join(d, "vorn.rc"),
          f"nodename={name}\ndomain={name}.example.org\nmailserv={name}\n"
          f"postmaster=postmaster\ninmodem=in\noptions=syslog\nmaxfilesize={LIMIT_MB}\n")
    write(os.path.join(d, "uucp.rc"), "mailbox=uucp\nname=UUCP transfer daemon\nhome=public\n")
    write(os.path.join(d, "passwd"), f"U{peer}:{PASSWORD}:601:600:{peer} node:public:uucp\n", 0o600)
    pub = os.path.join(d, "public")
    write(os.path.join(d, "permissn"),
          f"MACHINE={peer} LOGNAME=U{peer} VALIDATE={peer} REQUEST=yes SENDFILES=yes "
          f"READ={pub} WRITE={pub}/in:{d}/recv\n")
    modem = ("dialprefix=\\c\ngpackettimeout=3\ntpackettimeout=5\nepackettimeout=5\nfpackettimeout=5\n"
             "maximumerrors=4\nscripttimeout=20\nstartuptimeout=20\n" + modem_extra)
    write(os.path.join(d, "in.MDM"), "suite=tcp\ndevice=127.0.0.1:0\n" + modem)
    write(os.path.join(d, "out.MDM"), "suite=tcp\ndevice=tcp\n" + modem)
    write(os.path.join(d, "systems"),
          f"{peer} Any out 38400 127.0.0.1:{port} {protocols} ogin: U{name} ssword: {PASSWORD}\n")
    return d


def node_env(d):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC0", "LOGNAME": "tester",
           "VORNSYSRC": os.path.join(d, "vorn.rc"), "VORNUSRRC": "uucp.rc"}
    for v in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if v in os.environ:
            env[v] = os.environ[v]
    return env


def start(d, args, out):
    proc = subprocess.Popen(args, cwd=d, env=node_env(d), stdin=subprocess.DEVNULL,
                            stdout=open(out, "wb"), stderr=subprocess.STDOUT)
    STARTED.append(proc)
    return proc


def wait_end(proc, what, limit=DAEMON_LIMIT):
    """Waits for the daemon; a daemon still running is killed and fails."""
    try:
        code = proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        fail(f"{what}: the daemon did not end within {limit} s")
        return None
    # 5: the peer never logged in; 6: it logged in and broke the start-up.
    check(code in (0, 5, 6), f"{what}: the daemon ended with {code}, expected 0, 5 or 6")
    return code


def sanitizer_clean(out, what):
    with open(out, "rb") as f:
        text = f.read().decode("latin-1")
    check("ERROR: AddressSanitizer" not in text and "runtime error:" not in text
          and "LeakSanitizer" not in text, f"{what}: sanitizer report in {out}")
    return text


def log_clean(log, what):
    """No control character of the remote's reaches a log: every line is one
    message with its level (or the date) in front, and none carries a control
    character or DEL."""
    check(not re.search(r"[\x00-\x09\x0b-\x1f\x7f]", log), f"{what}: a control character in the log")
    for line in log.splitlines():
        if not re.match(r"\(\d+\) |\d\d/\d\d-\d\d:\d\d ", line):
            fail(f"{what}: a log line that is no message of its own: {line[:80]!r}")
            return False
    return True


def files_below(path):
    found = []
    for root, _, files in os.walk(path):
        for f in files:
            found.append(os.path.join(root, f))
    return sorted(found)


# ---- the wire ---------------------------------------------------------------


class Wire:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(STEP_TIMEOUT)
        self.pending = b""

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def read(self, count):
        while len(self.pending) < count:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                raise EOFError("line closed")
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def until(self, pattern):
        """Reads until the bytes match the regular expression."""
        while not re.search(pattern, self.pending):
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                raise EOFError("line closed waiting for %r" % pattern)
            self.pending += chunk
        m = re.search(pattern, self.pending)
        text, self.pending = self.pending[:m.end()], self.pending[m.end():]
        return text

    def message(self):
        """One start-up message: DLE, text, NUL."""
        self.until(rb"\x10")
        return self.until(rb"\x00")[:-1].decode("latin-1")

    def put(self, text):
        return self.send(b"\x00\x10" + text.encode("latin-1") + b"\x00")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---- the protocols, as far as the cases need them ----------------------------


class TProto:
    letter = "t"

    def __init__(self, wire):
        self.w = wire

    def command(self, text):
        data = text + b"\x00"
        data += b"\x00" * ((512 - len(data) % 512) % 512)
        return self.w.send(data)

    def reply(self):
        text = b""
        while True:
            block = self.w.read(512)
            nul = block.find(b"\x00")
            if nul >= 0:
                return (text + block[:nul]).decode("latin-1")
            text += block

    def file(self, data):
        for i in range(0, len(data), 1024):
            chunk = data[i:i + 1024]
            if not self.w.send(struct.pack(">I", len(chunk)) + chunk):
                return False
        return self.w.send(struct.pack(">I", 0))

    def receive(self):
        data = b""
        while True:
            (n,) = struct.unpack(">I", self.w.read(4))
            if n == 0:
                return data
            data += self.w.read(n)


class EProto(TProto):
    letter = "e"

    def command(self, text):
        return self.w.send(text + b"\x00")

    def reply(self):
        return self.w.until(rb"[\x00\r\n]")[:-1].decode("latin-1")

    def file(self, data):
        return self.w.send(str(len(data)).encode().ljust(20, b"\x00") + data)


def gchecksum(data):
    s, x, m = 0xFFFF, 0, len(data)
    for b in data:
        t = ((s << 1) | (s >> 15)) & 0xFFFF
        s = (t + b) & 0xFFFF
        x = (x + (s ^ m)) & 0xFFFF
        if s <= t:
            s ^= x
        m = (m - 1) & 0xFFFF
    return s


def gheader(k, check, c):
    h = bytes([DLE, k, check & 0xFF, check >> 8, c])
    return h + bytes([h[1] ^ h[2] ^ h[3] ^ h[4]])


def gcontrol(kind, value):
    c = (kind << 3) | (value & 7)
    return gheader(9, (0xAAAA - c) & 0xFFFF, c)


def gdata(segment, seq, ack, k=None, check=None, short=False):
    c = 0x80 | ((seq & 7) << 3) | (ack & 7) | (0x40 if short else 0)
    if k is None:
        k = {32: 1, 64: 2, 128: 3, 256: 4, 512: 5, 1024: 6, 2048: 7, 4096: 8}[len(segment)]
    if check is None:
        check = (0xAAAA - (gchecksum(segment) ^ c)) & 0xFFFF
    return gheader(k, check, c) + segment


G_INITA, G_INITB, G_INITC, G_RR = 7, 6, 5, 4


class GProto:
    letter = "g"

    def __init__(self, wire):
        self.w = wire
        self.seq = 1  # of our next data packet
        self.last = 0  # the last data packet received

    def next_packet(self):
        """K, the control byte and the segment of the next packet whose
        header is sound."""
        while True:
            self.w.until(rb"\x10")
            h = b"\x10" + self.w.read(5)
            if h[1] ^ h[2] ^ h[3] ^ h[4] ^ h[5] != 0:
                continue
            if h[1] == 9:
                return 9, h[4], b""
            if 1 <= h[1] <= 8:
                return h[1], h[4], self.w.read(16 << h[1])

    def packet(self):
        k, c, _ = self.next_packet()
        if k == 9:
            return c >> 3, c & 7
        return 0, c

    def reply(self):
        """A command: data packets, each acknowledged, up to a NUL."""
        text = b""
        while True:
            k, c, seg = self.next_packet()
            if k == 9 or not c & 0x80:
                continue
            self.last = (c >> 3) & 7
            self.w.send(gcontrol(G_RR, self.last))
            if c & 0x40:
                seg = seg[2:] if seg[0] & 0x80 else seg[1:]
            nul = seg.find(b"\x00")
            if nul >= 0:
                return (text + seg[:nul]).decode("latin-1")
            text += seg

    def command(self, text):
        data = text + b"\x00"
        for i in range(0, len(data), 64):
            if not self.w.send(gdata(data[i:i + 64].ljust(64, b"\x00"), self.seq, self.last)):
                return False
            self.seq = (self.seq + 1) % 8
        return True

    def open(self):
        """The three init exchanges, on either side: window 3, 64-byte
        segments."""
        self.w.send(gcontrol(G_INITA, 3))
        while True:
            kind, _ = self.packet()
            if kind == G_INITA:
                self.w.send(gcontrol(G_INITB, 1))
            elif kind == G_INITB:
                self.w.send(gcontrol(G_INITC, 3))
            elif kind == G_INITC:
                return


def fencode(data):
    out = bytearray()
    for b in data:
        if b < 0x20:
            out += bytes([0x7A, b + 0x40])
        elif b <= 0x79:
            out.append(b)
        elif b <= 0x7F:
            out += bytes([0x7B, b - 0x40])
        elif b <= 0x9F:
            out += bytes([0x7C, (b & 0x7F) + 0x40])
        elif b <= 0xF9:
            out += bytes([0x7D, b & 0x7F])
        else:
            out += bytes([0x7E, (b & 0x7F) - 0x40])
    return bytes(out)


def fchecksum(data):
    s = 0xFFFF
    for b in data:
        s = (((s << 1) | (s >> 15)) + b) & 0xFFFF
    return s


class FProto:
    """Printable characters; a command ends in a carriage return, a file in
    "~~" and its checksum, answered G (good) or R (send it again)."""
    letter = "f"

    def __init__(self, wire):
        self.w = wire

    def command(self, text):
        return self.w.send(text + b"\r")

    def reply(self):
        raw = self.w.until(rb"\r")[:-1]
        return bytes(c & 0x7F for c in raw if 0x20 <= (c & 0x7F) < 0x7F).decode("latin-1")

    def copy(self, data, end=None):
        """Sends one copy of a file; end replaces its end-of-file line."""
        if end is None:
            end = b"~~%04x\r" % fchecksum(data)
        return self.w.send(fencode(data) + end)

    def file(self, data):
        return self.copy(data) and self.reply() == "G"

    def receive_copy(self):
        """The characters of one copy of a file, up to its end-of-file line."""
        return self.w.until(rb"~~[0-9a-fA-F]{4}\r")


PROTOCOLS = {"t": TProto, "e": EProto, "g": GProto, "f": FProto}


# ---- answering daemon cases -------------------------------------------------


def login(wire, system="alpha", offer=None):
    """Logs in and runs the handshake, offering the features (the words
    after the name, "-R -N047") when given; the answer (ROK and what rides
    on it) and the P message with the protocols offered."""
    wire.until(rb"ogin: ")
    wire.send(f"U{system}\r".encode())
    wire.until(rb"ssword: ")
    wire.send(f"{PASSWORD}\r".encode())
    shere = wire.message()
    if not shere.startswith("Shere"):
        raise EOFError("no Shere: %r" % shere)
    wire.put(f"S{system}" + (" " + offer if offer else ""))
    ok = wire.message()
    if ok != "ROK" and not (offer and ok.startswith("ROK")):
        raise EOFError("no ROK: %r" % ok)
    return ok, wire.message()


class Answerer:
    """A fresh beta answering on a free port, and a line to it. Without a
    protocol letter the line is left at the login prompt; prepare(beta) may
    add to the node before its daemon starts."""

    def __init__(self, name, letter, prepare=None, offer=None, again=False):
        self.name = name
        self.base = os.path.join(TOP, name)
        self.offer = offer  # the features offered in the handshake
        self.rok = None  # and the answer
        if again:
            # The same beta answers once more: its spool as the last call
            # left it.
            self.beta = os.path.join(self.base, "beta")
            calls = len([f for f in os.listdir(self.base) if f.startswith("beta") and f.endswith(".out")])
            self.out = os.path.join(self.base, f"beta-{calls + 1}.out")
        else:
            self.beta = make_node(self.base, "beta", "alpha")
            if prepare is not None:
                prepare(self.beta)  # more of beta's configuration, before it starts
            self.out = os.path.join(self.base, "beta.out")
        self.proc = start(self.beta, [VORNLINK, "-r", "0", "-x", "4", "-l", "beta.log"], self.out)
        self.port = None
        for _ in range(400):
            with open(self.out, "rb") as f:
                m = re.search(rb"Listening for TCP on .*, port (\d+)", f.read())
            if m:
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if self.port is None:
            raise EOFError("the answering daemon does not listen")
        self.wire = Wire(socket.create_connection(("127.0.0.1", self.port), timeout=STEP_TIMEOUT))
        self.proto = None
        if letter is not None:
            self.start_protocol(letter)

    def start_protocol(self, letter):
        self.rok, offer = login(self.wire, offer=self.offer)
        if letter not in offer[1:]:
            raise EOFError(f"{letter} not offered: {offer}")
        self.wire.put("U" + letter)
        self.proto = PROTOCOLS[letter](self.wire)

    def log(self):
        path = os.path.join(self.beta, "spool", "beta.log")
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def finish(self, hang_up=True):
        if hang_up and self.proto is not None:
            try:
                if self.proto.command(b"H"):
                    self.proto.reply()
                    self.proto.command(b"HY")
            except (EOFError, OSError):
                pass
        self.wire.close()
        code = wait_end(self.proc, self.name)
        sanitizer_clean(self.out, self.name)
        return code

    def pub(self, *parts):
        return os.path.join(self.beta, "public", *parts)


def run_case(function):
    name = function.__name__[5:]
    print(f"--- {name}", flush=True)
    started = time.monotonic()
    try:
        function(name)
    except (EOFError, OSError) as error:
        fail(f"{name}: {error}")
    print(f"    {time.monotonic() - started:.0f} s", flush=True)


def sent(a, command, data=b""):
    """Offers a file (S or E); returns the reply, and the confirmation when
    accepted (SY or EY, with restart agreed "SY 0x0": all data goes)."""
    a.proto.command(command)
    reply = a.proto.reply()
    if reply.split()[:1] not in (["SY"], ["EY"]):
        return reply, None
    a.proto.file(data)
    return reply, a.proto.reply()


def case_refused_names(name):
    a = Answerer(name, "t")
    outside = os.path.join(a.beta, "outside")
    write(os.path.join(outside, "secret.txt"), "secret\n")
    os.symlink(outside, a.pub("in", "linkout"))
    os.symlink(outside, a.pub("linkout"))
    os.symlink(os.path.join(outside, "secret.txt"), a.pub("in", "filelink"))
    cases = [
        (b"S /etc/hosts ~/in/../../outside/x alpha -C D.0 0644", "SN2"),
        (b"S /etc/hosts ../outside/x alpha -C D.0 0644", "SN2"),
        (b"S /etc/hosts " + outside.encode() + b"/abs alpha -C D.0 0644", "SN2"),
        (b"S /etc/hosts /tmp/abs alpha -C D.0 0644", "SN2"),
        (b"S /etc/hosts ~/in/linkout/x alpha -C D.0 0644", "SN2"),
        (b"S /etc/hosts ~/in/linkout/deeper/x alpha -dC D.0 0644", "SN2"),
        (b"S . ~/in/ alpha -C D.0 0644", "SN2"),
        (b"S .. ~/in/ alpha -C D.0 0644", "SN2"),
        (b"S x ~/in/. alpha -C D.0 0644", "SN2"),
        (b"R ~/../outside/secret.txt /tmp/x alpha -C", "RN2"),
        (b"R /etc/passwd /tmp/x alpha -C", "RN2"),
        (b"R " + outside.encode() + b"/secret.txt /tmp/x alpha -C", "RN2"),
        (b"R ~/linkout/secret.txt /tmp/x alpha -C", "RN2"),
        (b"R ~/in/filelink /tmp/x alpha -C", "RN2"),
        (b"R ~/in /tmp/x alpha -C", "RN2"),
        (b"X something", "XN"),
        # Spool files under beta's own names: work beta queued.
        (b"S x D.betaC0001 alpha -C D.betaC0001 0644", "SN2"),
        (b"S x X.betaN0002 alpha -C X.betaN0002 0644", "SN2"),
    ]
    for command, want in cases:
        reply, confirm = sent(a, command)
        check(reply == want, f"{name}: {command!r} answered {reply!r}, expected {want}")
        if confirm is not None:
            fail(f"{name}: {command!r} was accepted")
    # The conversation goes on: a good file still arrives.
    reply, confirm = sent(a, b"S x ~/in/good.txt alpha -C D.0 0644", b"good\n")
    check((reply, confirm) == ("SY", "CY"), f"{name}: good file after refusals: {reply} {confirm}")
    a.finish()
    check(open(a.pub("in", "good.txt"), "rb").read() == b"good\n", f"{name}: good.txt")
    check(files_below(outside) == [os.path.join(outside, "secret.txt")], f"{name}: a file landed outside")


def case_control_characters(name):
    a = Answerer(name, "t")
    reply, confirm = sent(a, b"S x ~/in/bell\x07esc\x1b[2J alpha -C D.0 0644", b"one\n")
    check((reply, confirm) == ("SY", "CY"), f"{name}: control characters: {reply} {confirm}")
    reply, confirm = sent(a, b"S x ~/in/cr\rname alpha -C D.0 0644", b"two\n")
    check(reply in ("SY", "SN2"), f"{name}: carriage return: {reply} {confirm}")
    # White space ends a word of a command: a newline, tab or form feed in a
    # name ends the name there, and what follows is taken as the next word.
    # Other control characters stay in the name and are mapped when stored.
    for command, want, stored in (
            (b"S x ~/in/new\nline alpha -C D.0 0644", ("SY", "CY"), "new"),
            (b"S x ~/in/tab\tname alpha -C D.0 0644", ("SY", "CY"), "tab"),
            (b"S x ~/in/feed\x0cname alpha -C D.0 0644", ("SY", "CY"), "feed"),
            (b"S x ~/in\n/../../outside/x alpha -C D.0 0644", ("SY", "CY"), "x"),
            (b"S x ~/in/\x1b[31mred\x7fdel\x08bs alpha -C D.0 0644", ("SY", "CY"), None),
            (b"S x ~/in/nl\x1b\nesc\x1b]0;title\x07 alpha -C D.0 0644", ("SY", "CY"), None),
            (b"R ~/in/no\nsuch /tmp/x alpha -C", ("RN2", None), None)):
        before = set(files_below(a.pub("in")))
        reply = sent(a, command, b"data\n")
        check(reply == want, f"{name}: {command!r} answered {reply}, expected {want}")
        new = sorted(set(files_below(a.pub("in"))) - before)
        if want[1] == "CY":
            check(len(new) == 1, f"{name}: {command!r} stored {new}")
            if stored is not None and new:
                check(os.path.basename(new[0]) == stored, f"{name}: {command!r} stored as {new}")
    a.finish()
    log = a.log()
    log_clean(log, name)
    check("^G" in log and "^[" in log, f"{name}: control characters are not shown escaped")
    check("~/in/new^Jline" in log, f"{name}: the newline in a request is not shown escaped")
    check("in/^[[31mred\\177del^Hbs" in log, f"{name}: the name is not shown escaped")
    for f in files_below(a.pub()):
        check(not re.search(r"[\x00-\x1f\x7f]", os.path.basename(f)), f"{name}: stored as {f!r}")


def case_f_resends(name):
    # The daemon sends: a peer that answers every copy with "send it again".
    a = Answerer(f"{name}_asked_again", "f")
    data = b"asked for again and again\n" * 40
    write(a.pub("out", "f.txt"), data.decode())
    a.proto.command(b"R ~/out/f.txt /tmp/x alpha -C")
    reply = a.proto.reply()
    check(reply.startswith("RY"), f"{name} asked_again: {reply!r}")
    copies = 0
    try:
        while copies < 5 * MAX_RESENDS:
            copy = a.proto.receive_copy()
            check(fencode(data) in copy, f"{name} asked_again: copy {copies} differs")
            copies += 1
            a.proto.command(b"R")
    except EOFError:
        pass
    a.finish(hang_up=False)
    check(copies == MAX_RESENDS + 1, f"{name} asked_again: {copies} copies sent")
    log = a.log()
    log_clean(log, f"{name} asked_again")
    check(log.count("given up") == 1 and 'asked for "' in log, f"{name} asked_again: not given up once")
    check(log.count("Remote system asks that the file be resent") == MAX_RESENDS,
          f"{name} asked_again: resends logged")
    check(len(log) < 64 << 10, f"{name} asked_again: the log grew to {len(log)} bytes")

    # The daemon receives: every copy ends in a checksum that does not match.
    a = Answerer(f"{name}_damaged", "f")
    data = b"never arrives whole\n" * 40
    a.proto.command(b"S x ~/in/bad.txt alpha -C D.0 0644")
    reply = a.proto.reply()
    check(reply == "SY", f"{name} damaged: {reply!r}")
    answers = []
    try:
        while len(answers) < 5 * MAX_RESENDS:
            if not a.proto.copy(data, b"~~%04x\r" % (fchecksum(data) ^ 0x5A5A)):
                break
            answers.append(a.proto.reply())
            if answers[-1] != "R":
                break
    except EOFError:
        pass
    a.finish(hang_up=False)
    check(answers == ["R"] * (MAX_RESENDS + 1), f"{name} damaged: answered {answers}")
    log = a.log()
    log_clean(log, f"{name} damaged")
    check(log.count("damaged 11 times, given up") == 1, f"{name} damaged: not given up once")
    check(len(log) < 64 << 10, f"{name} damaged: the log grew to {len(log)} bytes")
    check(not files_below(a.pub("in")), f"{name} damaged: files left {files_below(a.pub('in'))}")


def case_f_remote_text(name):
    # What the remote puts where a checksum, a carriage return or an escape
    # belongs is shown escaped; each such copy is asked for again.
    a = Answerer(name, "f")
    data = b"line one\n"
    a.proto.command(b"S x ~/in/f.txt alpha -C D.0 0644")
    check(a.proto.reply() == "SY", f"{name}: no SY")
    for label, end in (("checksum", b"~~\x1b\n\x7f[\r"),
                       ("carriage return", b"~~abcd\x1b~~0000\r"),
                       ("escape", b"~\x7f~~0000\r"),
                       ("control", b"\x1b~~0000\r")):
        a.proto.copy(data, end)
        answer = a.proto.reply()
        check(answer == "R", f"{name} {label}: answered {answer!r}")
    check(a.proto.file(data), f"{name}: the good copy is not taken")
    check(a.proto.reply() == "CY", f"{name}: no CY")
    # A command longer than a message may be, with ESC, DEL and a newline.
    a.proto.command(b"S x ~/in/" + b"\x1b\x7f\n" * 20 + b"z" * 2000)
    a.finish(hang_up=False)
    log = a.log()
    log_clean(log, name)
    for shown in ('told "^[^J\\177["', "Expected carriage return, not ^[", "Did not expect character \\177",
                  "got control character ^[", "frdmsg: Message received"):
        check(shown in log, f"{name}: no {shown!r} in the log")
    check(open(a.pub("in", "f.txt"), "rb").read() == data, f"{name}: stored file")


def case_login_origin(name):
    # A failed login names the account and where the call came from, at
    # level 0 in one line; the passwords typed never show.
    a = Answerer(name, None)
    origin = "127.0.0.1:%d" % a.wire.sock.getsockname()[1]
    wrong, typed = "wr0ng-Secret-1", "typed-Secret-2"
    w = a.wire
    w.until(rb"ogin: ")
    w.send(b"Ualpha\r")
    w.until(rb"ssword: ")
    w.send(wrong.encode() + b"\r")
    w.until(rb"login failed")
    w.until(rb"ogin: ")
    w.send(typed.encode() + b"\r")  # a password typed at the login prompt
    w.until(rb"ssword: ")
    w.send(b"\r")
    a.start_protocol("t")
    a.finish()
    log = a.log()
    lines = log.splitlines()
    check(any(re.fullmatch(r"\(1\) login: call on .* from " + re.escape(origin), l) for l in lines),
          f"{name}: no level-1 line with the origin {origin}")
    failed = [l for l in lines if "failed" in l and l.startswith("(0) login:")]
    check(failed == [f"(0) login: login user Ualpha (alpha node) from {origin} failed, bad password",
                     f"(0) login: login from {origin} failed, bad user id"],
          f"{name}: failed logins logged as {failed}")
    for f in files_below(os.path.join(a.beta, "spool")) + [a.out]:
        with open(f, "rb") as fh:
            text = fh.read()
        for secret in (wrong, typed, PASSWORD):
            check(secret.encode() not in text, f"{name}: {secret} in {f}")


def case_long_names(name):
    # A command longer than the transfer buffer is refused by ending the
    # conversation in order: it cannot be answered without reading all of it.
    for letter in ("t", "e"):
        for label, command in (("name", b"S x ~/in/" + b"n" * 10240 + b" alpha -C D.0 0644"),
                               ("command", b"S" + b"x" * 10240),
                               ("noend", b"R" + b"y" * 10240)):
            a = Answerer(f"{name}_{letter}_{label}", letter)
            a.proto.command(command)
            try:
                reply = a.proto.reply()
                check(reply in ("SN2", "RN2", ""), f"{name} {letter} {label}: answered {reply!r}")
            except EOFError:
                pass
            a.finish(hang_up=False)
            check("longer than" in a.log(), f"{name} {letter} {label}: no message")
            check(not files_below(a.pub("in")), f"{name} {letter} {label}: files left")


def case_name_collision(name):
    a = Answerer(name, "t")
    first = sent(a, b"S x ~/in/report-2026-final*.txt alpha -C D.0 0644", b"first\n")
    second = sent(a, b"S x ~/in/report-2027-final*.txt alpha -C D.0 0644", b"second\n")
    check(first == ("SY", "CY") and second == ("SY", "CY"), f"{name}: {first} {second}")
    a.finish()
    stored = sorted(open(f, "rb").read() for f in files_below(a.pub("in")))
    check(stored == [b"first\n", b"second\n"], f"{name}: stored {stored}")
    check("stored as" in a.log(), f"{name}: the second name is not logged")


def case_size_limit(name):
    a = Answerer(name, "t")
    big = (LIMIT_MB << 20) + 1
    reply, _ = sent(a, b"S x ~/in/announced alpha -C D.0 0644 \"\" %d" % big)
    check(reply == "SN4", f"{name}: announced size answered {reply}")
    # Without a size, the file is cut off at the limit: the conversation ends.
    try:
        reply, confirm = sent(a, b"S x ~/in/unannounced alpha -C D.0 0644", b"z" * big)
        fail(f"{name}: unannounced: {reply} {confirm}")
    except EOFError:
        pass
    a.finish(hang_up=False)
    check(not files_below(a.pub("in")), f"{name}: files left: {files_below(a.pub('in'))}")
    check("larger than the limit" in a.log(), f"{name}: no message")


def case_t_lengths(name):
    for label, frame in (("huge", struct.pack(">I", 0xFFFFFFFF)),
                         ("cut", struct.pack(">I", 1000) + b"x" * 10),
                         ("header", b"\x00\x00")):
        a = Answerer(f"{name}_{label}", "t")
        a.proto.command(b"S x ~/in/file alpha -C D.0 0644")
        reply = a.proto.reply()
        check(reply == "SY", f"{name} {label}: {reply}")
        a.wire.send(frame)
        if label == "huge":
            a.wire.send(b"y" * 100000)
        a.finish(hang_up=False)
        check(not files_below(a.pub("in")), f"{name} {label}: files left")


def case_e_lengths(name):
    for label, field in (("nodigits", b"abc".ljust(20, b"\x00") + b"q" * 5000),
                         ("trailing", b"12qqqq".ljust(20, b"\x00") + b"q" * 5000),
                         ("twentydigits", b"9" * 20 + b"q" * 5000),
                         ("hugevalue", b"18446744073709551615" + b"q" * 5000),
                         ("escapes", b"1\x1b[2J\n\x7f".ljust(20, b"\x00") + b"q" * 100),
                         ("cut", b"12")):
        a = Answerer(f"{name}_{label}", "e")
        a.proto.command(b"S x ~/in/file alpha -C D.0 0644")
        reply = a.proto.reply()
        check(reply == "SY", f"{name} {label}: {reply}")
        a.wire.send(field)
        a.finish(hang_up=False)
        check(not files_below(a.pub("in")), f"{name} {label}: files left")
        log_clean(a.log(), f"{name} {label}")
        if label == "escapes":
            check('Invalid file length "1^[[2J^J\\177"' in a.log(), f"{name} {label}: not shown escaped")
    # More data than announced: the rest is taken as the next command.
    a = Answerer(f"{name}_more", "e")
    a.proto.command(b"S x ~/in/file alpha -C D.0 0644")
    check(a.proto.reply() == "SY", f"{name} more: no SY")
    a.wire.send(b"4".ljust(20, b"\x00") + b"abcdEXTRA\x00")
    a.proto.reply()  # CY
    a.finish()
    check(open(a.pub("in", "file"), "rb").read() == b"abcd", f"{name} more: stored file")


def case_g_packets(name):
    seg = b"S x ~/in/f alpha -C D.0 0644".ljust(64, b"\x00")
    for label, packets in (
            ("k0", [gdata(seg, 1, 0, k=0)]),
            ("k9data", [gheader(9, 0, 0x81)]),
            ("k12", [gheader(12, 0x1234, 0x88) + b"z" * 64]),
            ("k15", [gheader(15, 0x1234, 0x88) + b"z" * 64]),
            ("badcheck", [gdata(seg, 1, 0, check=0x1234)] * 8),
            ("shortcount", [gdata(bytes([200]) + seg[1:], 1, 0, short=True)] * 8),
            ("bigsegment", [gdata(b"w" * 4096, 1, 0)] * 3),
            ("cut", [gdata(seg, 1, 0)[:30]])):
        a = Answerer(f"{name}_{label}", "g")
        GProto(a.wire).open()
        for p in packets:
            a.wire.send(p)
        if label == "cut":
            a.wire.close()
        a.finish(hang_up=False)
        check(not files_below(a.pub("in")), f"{name} {label}: files left")


# ---- jobs a hostile system sends --------------------------------------------

VORNEXEC = os.path.join(VORN_BIN, "vornexec")
SECRET = "planted-secret-7c41e9"  # the content of files outside the spool
# The first lines of an execute file: the requester, with an address of the
# row's own (@TAG@) or without one (the notice goes to alpha!root).
WITH_R = "U root alpha\nR @TAG@@alpha.example\n"
NO_R = "U root alpha\n"
JUNK = "".join(chr(b) for b in range(256)) * 4 + "\nC rec x\n"


def job_rows():
    """Execute files a hostile system sends, with the number of data files
    sent with each (@D1@) and what must come of it: "refused" (one log line,
    one notice, set aside), "no job" (one log line, set aside, no notice),
    "ran" (rec got exactly the words of the C line, nothing else happened),
    "waits" (said once). @X@ is the job's own name, @OUTC@ and @OUTD@ the work
    and data file of beta's own queued work for alpha, @TMP@ the start of
    names in /tmp that must not appear."""
    return [
        ("name_climbs", WITH_R, "F @D1@ ../../x\nC rec x\n", 1, "refused"),
        ("name_dots", WITH_R, "F @D1@ ..\nC rec x\n", 1, "refused"),
        ("name_absolute", WITH_R, "F @D1@ @TMP@x\nC rec x\n", 1, "refused"),
        ("name_option", WITH_R, "F @D1@ -rf\nC rec x\n", 1, "refused"),
        ("file_path", WITH_R, "F /etc/passwd\nC rec x\n", 0, "refused"),
        ("input_path", WITH_R, "I /etc/passwd\nB\nC rec x\n", 0, "refused"),
        ("input_climbs", WITH_R, "I ../../../secret\nB\nC rec x\n", 0, "refused"),
        ("file_work", WITH_R, "F @OUTC@\nC rec x\n", 0, "refused"),
        ("input_execute", WITH_R, "I @X@\nB\nC rec x\n", 0, "refused"),
        ("input_outgoing", WITH_R, "F @OUTD@\nI @OUTD@\nB\nC rec x\n", 0, "refused"),
        ("output_tmp", WITH_R, "O @TMP@owned\nC rec x\n", 0, "refused"),
        ("output_climbs", WITH_R, "O ~/../../outside/x\nC rec x\n", 0, "refused"),
        ("output_third", WITH_R, "O /x gamma\nC rec x\n", 0, "refused"),
        ("command_absolute", NO_R, "C /bin/sh -c id\n", 0, "refused"),
        ("command_unlisted", WITH_R, "C cat /etc/passwd\n", 0, "refused"),
        ("command_relative", WITH_R, "C ../bin/rec\n", 0, "refused"),
        ("shell_words", WITH_R, "F @D1@\nI @D1@\nC rec a b $(id) ; ls | cat > @TMP@pwned\n", 1, "ran"),
        ("shell_asked", WITH_R, "e\nC rec `id` ; : > @TMP@shell && echo \"$HOME\" * ~\n", 0, "ran"),
        ("long_argument", WITH_R, "C rec " + "L" * 10240 + "\n", 0, "ran"),
        ("long_line", WITH_R, "C rec " + "M" * 33000 + "\n", 0, "no job"),
        ("many_files", WITH_R, "".join("F D.alphaF%04d\n" % i for i in range(3000)) + "C rec x\n", 0,
         "refused"),
        ("binary", "", JUNK, 0, "no job"),
        ("empty", "", "", 0, "no job"),
        ("other_system", "U root gamma\n", "C rec x\n", 0, "refused"),
        ("option_address", "U root alpha\nR -oQ/tmp\n", "C cat x\n", 0, "refused"),
        ("never_arrives", WITH_R, "F D.alphaNzzzz\nC rec w\n", 0, "waits"),
    ]


def recorder(kind, directory):
    """A stand-in program: each run leaves a directory kind.* holding its
    arguments, input, working directory, the files there and the
    environment it was started with (as the kernel has it: Python adds to
    its own)."""
    return f"""#!{sys.executable}
import json, os, sys, tempfile
d = tempfile.mkdtemp(prefix="{kind}.", dir={directory!r})
with open("/proc/self/environ", "rb") as f:
    env = dict(v.decode("latin-1").split("=", 1) for v in f.read().split(b"\\0") if v)
run = {{"args": sys.argv[1:], "cwd": os.getcwd(), "files": sorted(os.listdir(".")),
       "env": env, "input": sys.stdin.buffer.read().decode("latin-1")}}
with open(os.path.join(d, "run.json"), "w") as f:
    json.dump(run, f)
"""


def recorded(directory):
    runs = []
    for sub in sorted(os.listdir(directory)):
        with open(os.path.join(directory, sub, "run.json")) as f:
            runs.append(json.load(f))
    return runs


def job_outcomes(log):
    """For each job, the lines of vornexec.log that say what became of it."""
    outcomes = {}
    for line in log.splitlines():
        m = re.search(r"vornexec: (X\.\S+) (.*)", line)
        said = r" refused: |; set aside$|: exit status | failed: | waits for | given up: "
        if m and re.search(said, m.group(2)):
            outcomes.setdefault(m.group(1), []).append(line)
    return outcomes


def notices_by_job(runs):
    found = {}
    for run in runs:
        m = re.search(r"^Your execution request (X\.\S+) from ", run["input"], re.M)
        to = re.search(r"^To: (.*)$", run["input"], re.M)
        found.setdefault(m.group(1) if m else "?", []).append(to.group(1) if to else None)
    return found


def vornexec_pass(beta, out, what):
    proc = start(beta, [VORNEXEC, "-s", "alpha", "-x", "2"], out)
    try:
        code = proc.wait(timeout=DAEMON_LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        fail(f"{what}: vornexec did not end within {DAEMON_LIMIT} s")
        return
    check(code == 0, f"{what}: vornexec ended with {code}")
    sanitizer_clean(out, what)


def hostile_jobs(name, letter, tags=None):
    """alpha sends the rows' data and execute files over the protocol, then
    beta's vornexec runs twice."""
    base = os.path.join(TOP, name)
    bindir, records, notices = (os.path.join(base, d) for d in ("bin", "records", "notices"))
    tmp = f"/tmp/vorn-hostile-{os.getpid()}-{name}-"
    queued = {}

    def tmp_strays():
        """Names of ours in /tmp, removed once seen."""
        found = [f for f in os.listdir("/tmp") if f.startswith(os.path.basename(tmp))]
        for f in found:
            os.unlink(os.path.join("/tmp", f))
        return found

    def prepare(beta):
        for d in (bindir, records, notices):
            os.makedirs(d, exist_ok=True)
        write(os.path.join(bindir, "rec"), recorder("rec", records), 0o755)
        write(os.path.join(bindir, "notice"), recorder("notice", notices), 0o755)
        with open(os.path.join(beta, "vorn.rc"), "a") as f:
            f.write(f"commandpath={bindir}\nmailprogram={bindir}/notice -oi -t\n")
        pub = os.path.join(beta, "public")
        # SENDFILES=call: beta keeps its own queued work when alpha hangs up.
        write(os.path.join(beta, "permissn"),
              f"MACHINE=alpha LOGNAME=Ualpha VALIDATE=alpha REQUEST=yes SENDFILES=call "
              f"READ={pub} WRITE={pub}/in:{beta}/recv COMMANDS=rec\n")
        write(os.path.join(beta, "outside", "secret.txt"), SECRET + "\n")
        write(os.path.join(beta, "secret"), SECRET + "\n")
        q = subprocess.run([VORNQ, "alpha", "send", os.path.join(beta, "outside", "secret.txt"), "~/x"],
                           cwd=beta, env=node_env(beta), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30, text=True)
        m = re.match(r"(C\.\S+) .* -C (D\.\S+) ", q.stdout)
        if q.returncode != 0 or not m:
            raise EOFError(f"vornq on beta: {q.stdout!r} {q.stderr!r}")
        queued.update(OUTC=m.group(1), OUTD=m.group(2))

    a = Answerer(name, letter, prepare)
    beta = a.beta
    queue = os.path.join(beta, "spool", "alpha")
    own_work = set(files_below(queue))
    check(len(own_work) == 2, f"{name}: beta's own queued work is {sorted(own_work)}")
    rows = [r for r in job_rows() if tags is None or r[0] in tags]
    jobs = []
    for i, (tag, head, body, data_count, want) in enumerate(rows):
        job = {"tag": tag, "want": want, "id": "X.alphaN%04d" % (100 + i), "data": {}}
        names = {"@X@": job["id"], "@OUTC@": queued["OUTC"], "@OUTD@": queued["OUTD"], "@TMP@": tmp,
                 "@TAG@": tag}
        for n in range(data_count):
            names[f"@D{n + 1}@"] = "D.alphaN%04d" % (200 + 10 * i + n)
        text = head + body
        for key, value in names.items():
            text = text.replace(key, value)
        job["text"] = text
        job["to"] = f"{tag}@alpha.example" if head == WITH_R else "alpha!root"
        for n in range(data_count):
            data_name = names[f"@D{n + 1}@"]
            before = set(files_below(queue))
            reply = sent(a, b"S x %s alpha -C %s 0644" % (data_name.encode(), data_name.encode()),
                         f"data of {tag}\n".encode())
            check(reply == ("SY", "CY"), f"{name} {tag}: {data_name} answered {reply}")
            job["data"][data_name] = sorted(set(files_below(queue)) - before)
        before = set(files_below(queue))
        reply = sent(a, b"S x %s alpha -C %s 0644" % (job["id"].encode(), job["id"].encode()),
                     text.encode("latin-1"))
        check(reply == ("SY", "CY"), f"{name} {tag}: {job['id']} answered {reply}")
        job["queued"] = sorted(set(files_below(queue)) - before)
        check(len(job["queued"]) == 1, f"{name} {tag}: stored as {job['queued']}")
        jobs.append(job)
    a.finish()

    before = set(files_below(base))
    vornexec_log = os.path.join(beta, "spool", "vornexec.log")
    outs = [os.path.join(base, "vornexec.out"), os.path.join(base, "vornexec-again.out")]
    vornexec_pass(beta, outs[0], f"{name}: vornexec")
    with open(vornexec_log, "rb") as f:
        log = f.read().decode("latin-1")
    log_clean(log, f"{name}: vornexec.log")
    outcomes = job_outcomes(log)
    rec_runs = recorded(records)
    notice_runs = recorded(notices)
    notice_to = notices_by_job(notice_runs)
    failed_dir = os.path.join(beta, "spool", ".vornexec", "alpha", "failed")
    set_aside = {}
    for d in sorted(os.listdir(failed_dir)) if os.path.isdir(failed_dir) else []:
        with open(os.path.join(failed_dir, d, "id")) as f:
            set_aside.setdefault(f.read().split()[0], []).append(os.path.join(failed_dir, d))
    run_dir = os.path.join(beta, "spool", ".vornexec", "alpha", "run")
    wanted_runs = []
    for job in jobs:
        what = f"{name} {job['tag']} ({job['id']})"
        lines = outcomes.get(job["id"], [])
        word = {"refused": " refused: ", "no job": " is no job (", "ran": ": exit status 0 (",
                "waits": " waits for "}[job["want"]]
        check(len(lines) == 1 and word in lines[0],
              f"{what}: logged {lines}, expected one line with {word!r}")
        to = notice_to.get(job["id"], [])
        if job["want"] == "refused":
            check(to == [job["to"]], f"{what}: notices to {to}, expected one to {job['to']}")
        else:
            check(to == [], f"{what}: notices to {to}")
        if job["want"] in ("refused", "no job"):
            dirs = set_aside.get(job["id"], [])
            if check(len(dirs) == 1, f"{what}: set aside as {dirs}"):
                reason = os.path.join(dirs[0], "reason")
                check(os.path.isfile(reason) and os.path.getsize(reason) > 0,
                      f"{what}: no reason in {dirs[0]}")
                with open(os.path.join(dirs[0], "job"), "rb") as f:
                    check(f.read() == job["text"].encode("latin-1"), f"{what}: the job set aside differs")
            left = [f"{d} ({p})" for d, paths in job["data"].items() for p in paths if os.path.exists(p)]
            check(not left, f"{what}: its data files are still queued: {left}")
        else:
            check(job["id"] not in set_aside, f"{what}: set aside")
        if job["want"] == "ran":
            c_line = [l for l in job["text"].splitlines() if l.startswith("C ")][0]
            wanted_runs.append((job, c_line.split()[2:]))
    # Each job that ran did so once, with exactly the words of its C line.
    check(len(rec_runs) == len(wanted_runs),
          f"{name}: rec ran {len(rec_runs)} times, expected {len(wanted_runs)}")
    for job, words in wanted_runs:
        what = f"{name} {job['tag']}"
        runs = [r for r in rec_runs if r["args"] == words]
        if not check(len(runs) == 1, f"{what}: {len(runs)} runs with the arguments {words[:12]}"):
            continue
        run = runs[0]
        check(run["cwd"].startswith(run_dir + "/"), f"{what}: ran in {run['cwd']}")
        check(run["files"] == sorted(job["data"]), f"{what}: found {run['files']} in its directory")
        want_input = "".join(f"data of {job['tag']}\n" for _ in job["data"])
        check(run["input"] == want_input, f"{what}: input {run['input'][:80]!r}")
        check(sorted(run["env"]) == ["HOME", "LANG", "PATH", "UU_MACHINE", "UU_USER"]
              and run["env"]["PATH"] == bindir and run["env"]["UU_MACHINE"] == "alpha",
              f"{what}: environment {run['env']}")
    for run in notice_runs:
        check(run["args"] == ["-oi", "-t"], f"{name}: the mail program got {run['args']}")
    check(sum(len(v) for v in notice_to.values()) == sum(j["want"] == "refused" for j in jobs),
          f"{name}: {sum(len(v) for v in notice_to.values())} notices")

    # The queue holds beta's own work and the job that waits, nothing else;
    # no job is left half run.
    left = set(files_below(queue))
    waiting = {p for j in jobs if j["want"] == "waits" for p in j["queued"]}
    check(left == own_work | waiting, f"{name}: left in the queue: {sorted(left - own_work - waiting)}, "
          f"gone: {sorted((own_work | waiting) - left)}")
    with open([p for p in own_work if "/D/" in p][0], "rb") as f:
        check(f.read() == (SECRET + "\n").encode(), f"{name}: beta's queued data file changed")
    check(files_below(run_dir) == [], f"{name}: left in run/: {files_below(run_dir)}")

    # Nothing written outside the spool and the stand-ins' directories, nor
    # in /tmp.
    new = [f for f in sorted(set(files_below(base)) - before) if f not in outs]
    allowed = tuple(os.path.join(d, "") for d in (os.path.join(beta, "spool"), records, notices))
    check([f for f in new if not f.startswith(allowed)] == [],
          f"{name}: written outside: {[f for f in new if not f.startswith(allowed)]}")
    check(files_below(os.path.join(beta, "outside")) == [os.path.join(beta, "outside", "secret.txt")],
          f"{name}: beta's outside directory: {files_below(os.path.join(beta, 'outside'))}")
    strays = tmp_strays()
    check(strays == [], f"{name}: written in /tmp: {strays}")

    # Again: nothing runs, is refused or told twice; the waiting job is
    # not said again.
    vornexec_pass(beta, outs[1], f"{name}: vornexec again")
    with open(vornexec_log, "rb") as f:
        again = f.read().decode("latin-1")
    check(job_outcomes(again) == outcomes, f"{name}: the second pass logged "
          f"{[l for l in again[len(log):].splitlines() if ' X.' in l]}")
    check(len(recorded(records)) == len(rec_runs), f"{name}: the second pass ran a job again")
    check(len(recorded(notices)) == len(notice_runs), f"{name}: the second pass sent a notice")
    check(set(files_below(queue)) == left, f"{name}: the second pass changed the queue")
    strays = tmp_strays()
    check(strays == [], f"{name}: written in /tmp by the second pass: {strays}")

    # Nothing read outside: no secret, and none of /etc/passwd, reached a
    # command, a notice, the log or vornexec's output.
    with open("/etc/passwd") as f:
        passwd = f.readline().strip()
    texts = [json.dumps(r) for r in recorded(records) + recorded(notices)] + [again]
    for out in outs:
        with open(out, "rb") as f:
            texts.append(f.read().decode("latin-1"))
    check(not any(SECRET in t for t in texts), f"{name}: the secret was read")
    check(not any(passwd in t for t in texts), f"{name}: /etc/passwd was read")


def case_hostile_jobs(name):
    hostile_jobs(name, "t")


def case_hostile_jobs_e(name):
    hostile_jobs(name, "e", ("shell_words", "shell_asked", "command_unlisted", "input_path", "name_climbs",
                             "binary", "never_arrives"))


# ---- conversation features agreed in the handshake ----------------------------

FEATURES = "-R -N047"  # what a calling vornlink offers: sizes, restart, E, quoting


def case_feature_offers(name):
    # The answer agrees on the bits both sides know, on none for an offer
    # that is no octal number; the SY shows an offset only with restart.
    for label, offer, want_rok, want_sy in (("all", FEATURES, "ROKN047", "SY 0x0"),
                                            ("unknown_bits", "-N777", "ROKN047", "SY 0x0"),
                                            ("sizes", "-N01", "ROKN01", "SY"),
                                            ("restart_alone", "-R", "ROK", "SY"),
                                            ("not_octal", "-R -N9", "ROK", "SY"),
                                            ("too_long", "-N00000000047", "ROK", "SY")):
        what = f"{name} {label}"
        a = Answerer(f"{name}_{label}", "t", offer=offer)
        check(a.rok == want_rok, f"{what}: {offer} answered {a.rok!r}, expected {want_rok}")
        reply = sent(a, b'S x ~/in/f alpha -C D.alphaF001 0644 "" 0x5', b"hello")
        check(reply == (want_sy, "CY"), f"{what}: answered {reply}, expected {want_sy} CY")
        a.finish()
        log = a.log()
        log_clean(log, what)
        if want_rok == "ROK" and "-N" in offer:
            check("Invalid argument" in log, f"{what}: the offer is not logged as invalid")
        check(open(a.pub("in", "f"), "rb").read() == b"hello", f"{what}: stored file")


def left_after_give_up(a, what, stored, announced, others=()):
    """After a file given up: nothing under its name (in public/in or in
    alpha's queue); any file left where it was received (but the others
    received) is a part kept for a restart: private and no longer than
    announced."""
    check(not os.path.exists(a.pub("in", stored)), f"{what}: stored under {stored}")
    check(queued_from(a.beta) == [], f"{what}: queued {queued_from(a.beta)}")
    spool = os.path.join(a.beta, "spool")
    temps = [os.path.join(spool, f) for f in os.listdir(spool) if f.endswith(".tmp")]
    for f in files_below(a.pub("in")) + temps:
        if os.path.basename(f) in others:
            continue
        info = os.stat(f)
        check(info.st_mode & 0o777 == 0o600 and info.st_size <= announced,
              f"{what}: left {f} of {info.st_size} bytes, mode {info.st_mode & 0o777:o}")


def given_up(a):
    """The daemon is to give the file up and end the call: what it still
    sent until it hung up (its closing message answered)."""
    after = bytearray()
    check(drain(a.wire, into=after, closing=True), f"{a.name}: the daemon did not hang up")
    a.finish(hang_up=False)
    return bytes(after)


def case_sizes_lie(name):
    # More data than the S announced: given up at the size announced, the
    # call ends, nothing is stored.
    for label, letter, offer, announced, to in (("t", "t", FEATURES, 0x10, "~/in/over"),
                                                ("t_sizes_only", "t", "-N01", 0x10, "~/in/over"),
                                                ("e", "e", FEATURES, 0x10, "~/in/over"),
                                                ("announced_empty", "t", FEATURES, 0, "~/in/over"),
                                                ("spool", "t", FEATURES, 0x10, "D.alphaO001")):
        what = f"{name} {label}"
        a = Answerer(f"{name}_{label}", letter, offer=offer)
        a.proto.command(b'S x %s alpha -C D.alphaO001 0644 "" 0x%x' % (to.encode(), announced))
        reply = a.proto.reply()
        check(reply.startswith("SY"), f"{what}: answered {reply!r}")
        a.proto.file(b"o" * 100000)
        check(b"CY\x00" not in given_up(a), f"{what}: the file was confirmed")
        log = a.log()
        log_clean(log, what)
        check(f"brings more than the {announced} bytes announced, given up" in log, f"{what}: no message")
        left_after_give_up(a, what, "over", announced)

    # Sizes refused before any data comes: over maxfilesize for good (SN7),
    # an R naming a largest size below the file's (RN6); the call goes on.
    def prepare(beta):
        write(os.path.join(beta, "public", "out", "f.txt"), "x" * 100, 0o644)
    a = Answerer(f"{name}_refused", "t", prepare, offer=FEATURES)
    limit = LIMIT_MB << 20
    for command, want in ((b'S x ~/in/huge alpha -C D.alphaO002 0644 "" 0x%x' % (limit + 1), "SN7"),
                          (b'S x ~/in/huge alpha -C D.alphaO003 0644 "" 0xffffffffffffffff', "SN7"),
                          (b"R ~/out/f.txt /tmp/x alpha -C 0x63", "RN6")):
        a.proto.command(command)
        reply = a.proto.reply()
        check(reply == want, f"{name}: {command!r} answered {reply!r}, expected {want}")
    a.proto.command(b"R ~/out/f.txt /tmp/x alpha -C 0x64")
    reply = a.proto.reply()
    check(reply == "RY 0644 0x64", f"{name}: the fetch at its size answered {reply!r}")
    if reply.startswith("RY"):
        check(a.proto.receive() == b"x" * 100, f"{name}: the fetched data")
        a.proto.command(b"CY")
    reply = sent(a, b'S x ~/in/limit alpha -C D.alphaO004 0644 "" 0x%x' % limit, b"L" * limit)
    check(reply == ("SY 0x0", "CY"), f"{name}: a file of maxfilesize answered {reply}")
    a.finish()
    log_clean(a.log(), name)
    check(files_below(a.pub("in")) == [a.pub("in", "limit")], f"{name}: stored {files_below(a.pub('in'))}")

    # Less room than freespace keeps: not now (SN6).
    def prepare_full(beta):
        with open(os.path.join(beta, "vorn.rc"), "a") as f:
            f.write("freespace=1000000000\n")
    a = Answerer(f"{name}_freespace", "t", prepare_full, offer=FEATURES)
    reply = sent(a, b'S x ~/in/full alpha -C D.alphaO005 0644 "" 0x5', b"12345")
    check(reply == ("SN6", None), f"{name} freespace: answered {reply}")
    a.finish()
    check("does not fit" in a.log(), f"{name} freespace: no message")
    check(files_below(a.pub("in")) == [], f"{name} freespace: stored {files_below(a.pub('in'))}")


RESTART_DATA = b"".join(b"restart-%06d\n" % i for i in range(8000))  # 120000 bytes


def broken_off(name, command):
    """A first call: the S, half the data, then the line closed. The size
    of the part kept for a restart (0 when none)."""
    a = Answerer(name, "t", offer=FEATURES)
    a.proto.command(command)
    reply = a.proto.reply()
    check(reply == "SY 0x0", f"{name}: the first offer answered {reply!r}")
    half = RESTART_DATA[:50000]
    for i in range(0, len(half), 1024):
        a.wire.send(struct.pack(">I", len(half[i:i + 1024])) + half[i:i + 1024])
    a.wire.sock.shutdown(socket.SHUT_WR)
    drain(a.wire)
    a.finish(hang_up=False)
    kept = files_below(a.pub("in"))
    if not check(len(kept) == 1, f"{name}: kept {kept}"):
        return 0
    info = os.stat(kept[0])
    check(info.st_mode & 0o777 == 0o600, f"{name}: the part kept has mode {info.st_mode & 0o777:o}")
    check(0 < info.st_size <= len(half) and open(kept[0], "rb").read() == RESTART_DATA[:info.st_size],
          f"{name}: the part kept is {info.st_size} bytes, not the data sent")
    check(f"broke off after {info.st_size} bytes: kept for a restart" in a.log(), f"{name}: no message")
    return info.st_size


def case_restart_offers(name):
    # The same file offered again after a call broke off: it goes on from
    # the part kept only when temporary name, destination and size are the
    # same and restart is agreed; more than announced is given up, the part
    # kept counted in.
    size = len(RESTART_DATA)
    first = b'S x ~/in/r.txt alpha -C D.alphaR001 0644 "" 0x%x' % size
    # (the second offer, its answer ("kept": the offset of the part kept),
    # the data then sent from the part kept, what must be stored (None:
    # given up))
    for label, offer, again, sy, data, stored in (
            ("rest", FEATURES, first, "kept", lambda kept: RESTART_DATA[kept:], ("r.txt", RESTART_DATA)),
            ("more_than_announced", FEATURES, first, "kept", lambda kept: RESTART_DATA[kept:] + b"m" * 5000,
             None),
            ("smaller_size", FEATURES, b'S x ~/in/r.txt alpha -C D.alphaR001 0644 "" 0x10', "SY 0x0",
             lambda kept: b"sixteen bytes.\n\n", ("r.txt", b"sixteen bytes.\n\n")),
            ("other_destination", FEATURES, b'S x ~/in/o.txt alpha -C D.alphaR001 0644 "" 0x%x' % size,
             "SY 0x0", lambda kept: RESTART_DATA, ("o.txt", RESTART_DATA)),
            ("without_restart", "-N01", first, "SY", lambda kept: RESTART_DATA, ("r.txt", RESTART_DATA))):
        what = f"{name} {label}"
        kept = broken_off(f"{name}_{label}", first)
        if not kept:
            continue
        a = Answerer(f"{name}_{label}", "t", offer=offer, again=True)
        # A file never broken off, for the mode a stored file has.
        check(sent(a, b'S x ~/in/fresh alpha -C D.alphaR009 0644 "" 0x1', b"f")[1] == "CY",
              f"{what}: the fresh file")
        want_sy = f"SY 0x{kept:x}" if sy == "kept" else sy
        a.proto.command(again)
        reply = a.proto.reply()
        if not check(reply == want_sy, f"{what}: answered {reply!r}, expected {want_sy}"):
            a.finish(hang_up=False)
            continue
        a.proto.file(data(kept))
        if stored is None:
            check(b"CY\x00" not in given_up(a), f"{what}: confirmed")
        else:
            confirm = a.proto.reply()
            a.finish()
        log = a.log()
        log_clean(log, what)
        if stored is None:
            check(f"brings more than the {size} bytes announced, given up" in log, f"{what}: no message")
            left_after_give_up(a, what, "r.txt", size, ["fresh"])
            continue
        check(confirm == "CY", f"{what}: confirmed {confirm!r}")
        leaf, content = stored
        check(files_below(a.pub("in")) == sorted([a.pub("in", leaf), a.pub("in", "fresh")]),
              f"{what}: left {files_below(a.pub('in'))}")
        if os.path.exists(a.pub("in", leaf)):
            check(open(a.pub("in", leaf), "rb").read() == content, f"{what}: {leaf} differs")
            mode = os.stat(a.pub("in", leaf)).st_mode & 0o777
            fresh = os.stat(a.pub("in", "fresh")).st_mode & 0o777
            check(mode == fresh, f"{what}: {leaf} stored with mode {mode:o}, a fresh file {fresh:o}")


def exec_node(base):
    """The prepare of a beta whose vornexec runs rmail, a stand-in that
    records each run in base/records; notices go to base/notices."""
    bindir, records, notices = (os.path.join(base, d) for d in ("bin", "records", "notices"))

    def prepare(beta):
        for d in (bindir, records, notices):
            os.makedirs(d, exist_ok=True)
        write(os.path.join(bindir, "rmail"), recorder("rmail", records), 0o755)
        write(os.path.join(bindir, "notice"), recorder("notice", notices), 0o755)
        with open(os.path.join(beta, "vorn.rc"), "a") as f:
            f.write(f"commandpath={bindir}\nmailprogram={bindir}/notice -oi -t\n")
    return prepare, records


def queued_from(beta, system="alpha"):
    """The files received into the system's queue (under names of this
    node's own): execute files in X/, data files in D/."""
    return files_below(os.path.join(beta, "spool", system))


def execute_files(beta):
    """The execute files in alpha's queue, by the data file each names."""
    found = {}
    for path in files_below(os.path.join(beta, "spool", "alpha", "X")):
        with open(path, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        names = [l[2:] for l in lines if l.startswith("F ")]
        found.setdefault(names[0] if names else "?", []).append(lines)
    return found


def case_execute_commands(name):
    # E commands whose words a shell would act on: stored, the execute file
    # has them as plain words on its one C line, and vornexec runs rmail
    # with exactly those words and nothing else.
    base = os.path.join(TOP, name)
    tmp = f"/tmp/vorn-hostile-{os.getpid()}-{name}-"
    prepare, records = exec_node(base)
    a = Answerer(name, "t", prepare, offer=FEATURES)
    rows = [("semicolon", "-C", "rmail a;id"),
            ("dollar", "-C", "rmail $(touch @TMP@dollar)"),
            ("backticks", "-C", "rmail `touch @TMP@tick`"),
            ("pipe", "-C", "rmail a|touch @TMP@pipe"),
            ("redirect", "-C", "rmail >@TMP@out <@TMP@in"),
            ("lines", "-C", "rmail a\nC touch @TMP@line\nI /etc/passwd\nO @TMP@o"),
            ("shell_asked", "-Ce", "rmail a&&touch @TMP@shell")]
    jobs = []
    for i, (tag, options, command) in enumerate(rows):
        command = command.replace("@TMP@", tmp)
        data_name = "D.alphaE%04d" % i
        data = f"input of {tag}\n".encode()
        line = b'E x %s alpha %s %s 0644 "" 0x%x %s' % (data_name.encode(), options.encode(),
                                                        data_name.encode(), len(data), command.encode())
        reply = sent(a, line, data)
        check(reply == ("EY 0x0", "CY"), f"{name} {tag}: answered {reply}")
        jobs.append((tag, data_name, data, command.split()))
    a.finish()
    log_clean(a.log(), name)
    jobs_found = execute_files(a.beta)
    check(len(jobs_found) == len(jobs), f"{name}: execute files for {sorted(jobs_found)}")
    data_found = sorted(open(f, "rb").read() for f in queued_from(a.beta) if "/D/" in f)
    check(data_found == sorted(j[2] for j in jobs), f"{name}: data files {data_found}")
    for tag, data_name, data, words in jobs:
        found = jobs_found.get(data_name, [])
        if not check(len(found) == 1, f"{name} {tag}: {len(found)} execute files"):
            continue
        # The receiver's own lines, and the command's words on one C line.
        check([l for l in found[0] if l[:2] in ("C ", "I ", "O ", "F ", "U ")]
              == ["U alpha alpha", f"F {data_name}", f"I {data_name}", "C " + " ".join(words)],
              f"{name} {tag}: execute file {found[0]}")
    vornexec_pass(a.beta, os.path.join(base, "vornexec.out"), f"{name}: vornexec")
    runs = recorded(records)
    for tag, data_name, data, words in jobs:
        matching = [r for r in runs if r["args"] == words[1:] and r["input"] == data.decode()]
        check(len(matching) == 1, f"{name} {tag}: {len(matching)} runs with {words[1:]}")
    check(len(runs) == len(jobs), f"{name}: rmail ran {len(runs)} times")
    strays = [f for f in os.listdir("/tmp") if f.startswith(os.path.basename(tmp))]
    for f in strays:
        os.unlink(os.path.join("/tmp", f))
    check(strays == [], f"{name}: written in /tmp: {strays}")


def case_execute_refused(name):
    # E commands refused before their data: no D. destination, no command,
    # a name of this node's queue, too large; the call goes on and nothing
    # is stored or run.
    base = os.path.join(TOP, name)
    prepare, records = exec_node(base)
    a = Answerer(name, "t", prepare, offer=FEATURES)
    for command, want in ((b'E x ~/in/e1 alpha -C D.alphaE0101 0644 "" 0x5 rmail x', "EN2"),
                          (b'E x X.alphaE0102 alpha -C X.alphaE0102 0644 "" 0x5 rmail x', "EN2"),
                          (b'E x C.alphaE0103 alpha -C C.alphaE0103 0644 "" 0x5 rmail x', "EN2"),
                          (b'E x D.alpha/../../e4 alpha -C D.alphaE0104 0644 "" 0x5 rmail x', "EN2"),
                          (b'E x D.alphaE0105 alpha -C D.alphaE0105 0644 "" 0x5', "EN2"),
                          (b'E x D.alphaE0106 alpha -C D.alphaE0106 0644 "" 0x5    ', "EN2"),
                          (b'E x D.alphaE0107 alpha -C D.alphaE0107 0644', "EN2"),
                          (b"E", "EN2"),
                          (b'E x\\q D.alphaE0108 alpha -Cq D.alphaE0108 0644 "" 0x5 rmail x', "EN2"),
                          (b'E x D.betaE0109 alpha -C D.betaE0109 0644 "" 0x5 rmail x', "EN2"),
                          (b'E x D.alphaE0110 alpha -C D.alphaE0110 0644 "" 0x%x rmail x'
                           % ((LIMIT_MB << 20) + 1), "EN7")):
        a.proto.command(command)
        reply = a.proto.reply()
        check(reply == want, f"{name}: {command!r} answered {reply!r}, expected {want}")
    reply = sent(a, b'S x ~/in/after alpha -C D.alphaE0111 0644 "" 0x5', b"after")
    check(reply == ("SY 0x0", "CY"), f"{name}: a file after the refusals: {reply}")
    a.finish()
    log_clean(a.log(), name)
    check(files_below(a.pub("in")) == [a.pub("in", "after")], f"{name}: stored {files_below(a.pub('in'))}")
    check(queued_from(a.beta) == [], f"{name}: queued {queued_from(a.beta)}")

    # An E of 10 KB: the call ends; nothing is stored or run.
    for letter in ("t", "e"):
        what = f"{name} long {letter}"
        label = f"{name}_long_{letter}"
        b = Answerer(label, letter, exec_node(os.path.join(TOP, label))[0], offer=FEATURES)
        b.proto.command(b'E x D.alphaE0201 alpha -C D.alphaE0201 0644 "" 0x5 rmail ' + b"A" * 10240)
        try:
            reply = b.proto.reply()
            check(reply in ("EN2", ""), f"{what}: answered {reply!r}")
        except EOFError:
            pass
        b.finish(hang_up=False)
        check("longer than" in b.log(), f"{what}: no message")
        check(queued_from(b.beta) == [], f"{what}: queued {queued_from(b.beta)}")
        vornexec_pass(b.beta, os.path.join(b.base, "vornexec.out"), f"{what}: vornexec")
        check(recorded(os.path.join(b.base, "records")) == [], f"{what}: rmail ran")

    # Without bit 04 agreed an E is a command of no meaning here.
    for label, offer in (("no_execute_bit", "-R -N043"), ("no_features", None)):
        what = f"{name} {label}"
        b = Answerer(f"{name}_{label}", "t", offer=offer)
        b.proto.command(b'E x D.alphaE0301 alpha -C D.alphaE0301 0644 "" 0x5 rmail x')
        reply = b.proto.reply()
        check(reply == "XN", f"{what}: answered {reply!r}")
        reply = sent(b, b"S x ~/in/after alpha -C D.alphaE0302 0644", b"after")
        check(reply[1] == "CY", f"{what}: a file after it: {reply}")
        b.finish()
        check(queued_from(b.beta) == [], f"{what}: queued {queued_from(b.beta)}")


def case_quoted_names(name):
    # With q among the options the names are backslash-quoted: stored under
    # the unquoted name, a broken quote refused; whatever the quotes hide
    # (.., a slash, control characters) never leads out of the permitted
    # directories.
    def prepare(beta):
        write(os.path.join(beta, "public", "out", "with space"), "spaced\n", 0o644)
        write(os.path.join(beta, "outside", "secret.txt"), SECRET + "\n")
    a = Answerer(name, "t", prepare, offer=FEATURES)
    outside = os.path.join(a.beta, "outside")
    tmp = f"/tmp/vorn-hostile-{os.getpid()}-{name}"
    before = set(files_below(a.base))
    # (command, reply, where it must be stored in public/in, or None)
    rows = [(rb"S x ~/in/with\040space alpha -Cq D.alphaQ001 0644", "SY 0x0", "with space"),
            # A backslash in a name is a slash: also one the quotes make.
            (rb"S x ~/in/\134..\134..\134outside\134q7 alpha -Cq D.alphaQ002 0644", "SN2", None),
            (rb"S x ~/in\..\..\outside\q8 alpha -C D.alphaQ003 0644", "SN2", None),
            (rb"S x ~/in/\\..\\..\\outside\\q9 alpha -Cq D.alphaQ004 0644", "SN2", None),
            (rb"S x ~/in/sub\057inner alpha -dCq D.alphaQ005 0644", "SY 0x0", "sub/inner"),
            (rb"S x ~/in/bad\q alpha -Cq D.alphaQ006 0644", "SN2", None),
            (rb"S x ~/in/cut\04 alpha -Cq D.alphaQ007 0644", "SN2", None),
            (rb"S x ~/in/big\777 alpha -Cq D.alphaQ008 0644", "SN2", None),
            (rb"S x ~/in/end\ alpha -Cq D.alphaQ009 0644", "SN2", None),
            (rb"S x ~/in/\056\056/\056\056/outside/q1 alpha -Cq D.alphaQ010 0644", "SN2", None),
            (rb"S x ~/in\057..\057..\057outside\057q2 alpha -Cq D.alphaQ011 0644", "SN2", None),
            (rb"S x ~\057..\057outside\057q3 alpha -Cq D.alphaQ012 0644", "SN2", None),
            (rb"S x \057tmp\057%s alpha -Cq D.alphaQ013 0644" % tmp[5:].encode(), "SN2", None),
            (rb"S x D.alpha\057..\057..\057outside\057q5 alpha -Cq D.alphaQ014 0644", "SN2", None),
            (rb"S x ~/in/\056\056 alpha -Cq D.alphaQ015 0644", "SN2", None),
            (rb"R ~/out/with\040space /tmp/x alpha -Cq", "RY", None),
            (rb"R ~/out\057..\057..\057outside\057secret.txt /tmp/x alpha -Cq", "RN2", None)]
    for command, want, stored in rows:
        what = f"{name}: {command!r}"
        a.proto.command(command)
        reply = a.proto.reply()
        if not check(reply.split()[0] == want.split()[0] and reply.startswith(want),
                     f"{what} answered {reply!r}, expected {want}"):
            continue
        if reply.startswith("SY"):
            a.proto.file(b"quoted\n")
            check(a.proto.reply() == "CY", f"{what}: not confirmed")
            path = a.pub("in", stored)
            check(os.path.isfile(path) and open(path, "rb").read() == b"quoted\n",
                  f"{what}: not stored as {stored!r}: {files_below(a.pub('in'))}")
        elif reply.startswith("RY"):
            check(a.proto.receive() == b"spaced\n", f"{what}: the data fetched")
            a.proto.command(b"CY")
    # Control characters hidden in quotes: refused, or stored inside with
    # the characters mapped; a NUL, which would cut the name short, refused.
    for command in (rb"S x ~/in/nl\012name alpha -Cq D.alphaQ020 0644",
                    rb"S x ~/in/esc\033[2J alpha -Cq D.alphaQ023 0644"):
        reply = sent(a, command, b"hidden\n")
        check(reply in (("SY 0x0", "CY"), ("SN2", None)), f"{name}: {command!r} answered {reply}")
    for command in (rb"S x ~/in/nul\000name alpha -Cq D.alphaQ021 0644",
                    rb"S x ~/in/x\000/../../outside/q6 alpha -Cq D.alphaQ022 0644"):
        reply = sent(a, command, b"hidden\n")
        check(reply == ("SN2", None), f"{name}: {command!r} answered {reply}")
    a.finish()
    log = a.log()
    log_clean(log, name)
    check("a name quoted wrongly" in log, f"{name}: a broken quote is not logged")
    new = sorted(set(files_below(a.base)) - before)
    allowed = tuple(os.path.join(a.beta, d, "") for d in ("spool", os.path.join("public", "in")))
    own = (a.out, os.path.join(a.beta, "hostatus"))
    written = [f for f in new if not f.startswith(allowed) and f not in own]
    check(written == [], f"{name}: written outside: {written}")
    check(files_below(outside) == [os.path.join(outside, "secret.txt")],
          f"{name}: outside {files_below(outside)}")
    for f in files_below(a.pub("in")):
        check(not re.search(r"[\x00-\x1f\x7f]", f), f"{name}: stored as {f!r}")
    check(not os.path.exists(tmp), f"{name}: written in /tmp")


# ---- the calling side: vornlink calls a hostile answerer -----------------------


def give_login(wire):
    wire.send(b"\r\nlogin: ")
    wire.until(rb"\r")
    wire.send(b"\r\nPassword: ")
    wire.until(rb"\r")


def hostile_answerer(server, behave, letter="t", rok="ROK", said=None):
    """Serves one call of vornlink: login prompt, handshake as slave over the
    protocol (g opened), then behave(proto) misbehaves. rok is the answer to
    the caller's first message, which goes into said."""
    conn, _ = server.accept()
    wire = Wire(conn)
    try:
        give_login(wire)
        wire.put("Shere=beta")
        first = wire.message()
        if said is not None:
            said.append(first)
        wire.put(rok)
        wire.put("P" + letter)
        chosen = wire.message()
        if chosen != "U" + letter:
            raise EOFError(f"the caller chose {chosen!r}")
        proto = PROTOCOLS[letter](wire)
        if letter == "g":
            proto.open()
        behave(proto)
    except (EOFError, OSError):
        pass
    wire.close()


def drain(wire, limit=DAEMON_LIMIT, into=None, closing=False):
    """Reads whatever the caller still sends until it hangs up (at most the
    limit): the caller has to end the call by itself. What it sends goes
    into the bytearray into; with closing its closing message is answered
    (so that it does not wait for one)."""
    end = time.monotonic() + limit
    wire.sock.settimeout(1)
    seen = bytearray(wire.pending)
    answered = False
    while time.monotonic() < end:
        if closing and not answered and b"\x10OOOOOO\x00" in seen:
            wire.put("OOOOOO")
            answered = True
        try:
            chunk = wire.sock.recv(65536)
            if not chunk:
                if into is not None:
                    into += seen
                return True
            seen += chunk
        except socket.timeout:
            continue
        except OSError:
            break
    if into is not None:
        into += seen
    return time.monotonic() < end


def calling_case(name, request, behave, wanted_files, letter="t", modem_extra="", serve=None, rok="ROK",
                 said=None):
    """alpha queues the request (vornq's words after the system; RECV stands
    for its receiving directory; a function queues on the node itself) and
    calls the hostile answerer, which answers rok to the caller's first
    message (put into said)."""
    base = os.path.join(TOP, name)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(DAEMON_LIMIT)
    port = server.getsockname()[1]
    alpha = make_node(base, "alpha", "beta", port, letter, modem_extra)
    recv = os.path.join(alpha, "recv")
    if callable(request):
        request(alpha)
    else:
        if isinstance(request, str):
            request = ["fetch", request, "RECV/"]
        words = [w.replace("RECV", recv) for w in request]
        queue_work(alpha, [VORNQ, "beta"] + words, name)
    out = os.path.join(base, "alpha.out")
    proc = start(alpha, [VORNLINK, "-r", "1", "-s", "beta", "-x", "4", "-l", "alpha.log"], out)
    try:
        if serve is not None:
            serve(server)
        else:
            hostile_answerer(server, behave, letter, rok, said)
    except socket.timeout:
        fail(f"{name}: vornlink did not call")
    server.close()
    code = wait_end(proc, name)
    sanitizer_clean(out, name)
    check(files_below(recv) == [os.path.join(recv, f) for f in wanted_files],
          f"{name}: received {files_below(recv)}")
    check(files_below(os.path.join(alpha, "outside")) == [], f"{name}: a file landed outside")
    with open(os.path.join(alpha, "spool", "alpha.log"), "rb") as f:
        log = f.read().decode("latin-1")
    log_clean(log, name)
    return alpha, log


def queue_work(d, args, what, stdin=None):
    """Runs vornq or vornx as the node; its output."""
    q = subprocess.run(args, cwd=d, env=node_env(d), input=stdin if stdin is not None else b"",
                       capture_output=True, timeout=30)
    check(q.returncode == 0, f"{what}: {os.path.basename(args[0])}: {q.stdout!r} {q.stderr!r}")
    return q.stdout.decode("latin-1")


def serve_fetch(frames):
    def behave(p):
        p.reply()  # the R command
        p.command(b"RY")
        for f in frames:
            p.w.send(f)
        time.sleep(1)
    return behave


def case_calling_side(name):
    calling_case(f"{name}_huge_length", "~/f", serve_fetch([struct.pack(">I", 0xFFFFFFFF)]), [])
    calling_case(f"{name}_cut_frame", "~/f", serve_fetch([struct.pack(">I", 500) + b"x" * 20]), [])
    big = (LIMIT_MB << 20) + 4096
    frames = [struct.pack(">I", 1024) + b"b" * 1024] * (big // 1024) + [struct.pack(">I", 0)]
    calling_case(f"{name}_too_large", "~/f", serve_fetch(frames), [])

    def long_reply(p):
        p.reply()
        p.command(b"R" + b"Y" * 10240)
        time.sleep(1)
    calling_case(f"{name}_long_reply", "~/f", long_reply, [])

    def traversal(p):
        # The answer names no file; what arrives goes where the request said.
        p.reply()
        p.command(b"RY")
        p.file(b"fetched\n")
        p.reply()  # CY
        p.command(b"H")
        p.reply()
    calling_case(f"{name}_good_fetch", "~/../../../etc/f", traversal, ["f"])


def reply_then(reply, frames):
    """Answers the fetch with the reply, then sends the frames and leaves it
    to the caller to end the call."""
    def behave(p):
        p.reply()  # the R command
        p.command(reply)
        for f in frames:
            p.w.send(f)
        drain(p.w)
    return behave


def case_calling_side_e(name):
    for label, field in (("nodigits", b"\x1b[2J\nabc".ljust(20, b"\x00") + b"q" * 500),
                         ("twentydigits", b"9" * 20 + b"q" * 500),
                         ("huge", b"18446744073709551615" + b"q" * 5000),
                         ("cut", b"12")):
        calling_case(f"{name}_{label}", "~/f", reply_then(b"RY", [field]), [], "e")
    _, log = calling_case(f"{name}_escapes", "~/f",
                          reply_then(b"RY", [b"7\x1b]0;x\x07".ljust(20, b"\x00")]), [], "e")
    check('Invalid file length "7^[]0;x^G"' in log, f"{name} escapes: not shown escaped")
    # More data than announced: the rest is read as the next reply, which
    # is no reply; the file itself is complete.
    more = b"4".ljust(20, b"\x00") + b"abcdEXTRA\x00"
    alpha, _ = calling_case(f"{name}_more", "~/f", reply_then(b"RY", [more]), ["f"], "e")
    check(open(os.path.join(alpha, "recv", "f"), "rb").read() == b"abcd", f"{name} more: stored file")


def case_calling_side_g(name):
    seg = b"RY".ljust(64, b"\x00")
    for label, frames in (
            ("k0", [gdata(seg, 1, 1, k=0)]),
            ("k12", [gheader(12, 0x1234, 0x89) + b"z" * 64]),
            ("badcheck", [gdata(seg, 1, 1, check=0x1234)] * 8),
            ("shortcount", [gdata(bytes([200]) + seg[1:], 1, 1, short=True)] * 8),
            ("bigsegment", [gdata(b"w" * 4096, 1, 1)] * 3),
            ("cut", [gdata(seg, 1, 1)[:30]])):
        def behave(p, frames=frames):
            p.reply()
            for f in frames:
                p.w.send(f)
            drain(p.w)
        calling_case(f"{name}_{label}", "~/f", behave, [], "g")

    # A good reply, then file data whose every packet is damaged.
    def damaged_data(p):
        p.reply()
        p.command(b"RY")
        for i in range(8):
            p.w.send(gdata(b"d" * 64, (p.seq + i) % 8, p.last, check=0x4321))
        drain(p.w)
    calling_case(f"{name}_damaged_data", "~/f", damaged_data, [], "g")


def case_calling_side_f(name):
    # alpha sends a file; the answerer asks for it again without end.
    copies = []

    def resend_forever(p):
        p.reply()  # the S command
        p.command(b"SY")
        while len(copies) < 5 * MAX_RESENDS:
            copies.append(p.receive_copy())
            p.command(b"R")
    data = "sent again and again\n" * 40
    base = os.path.join(TOP, f"{name}_data")
    write(os.path.join(base, "f.txt"), data)
    alpha, log = calling_case(f"{name}_asked_again", ["send", os.path.join(base, "f.txt"), "~/in/f.txt"],
                              resend_forever, [], "f")
    check(len(copies) == MAX_RESENDS + 1, f"{name}: {len(copies)} copies sent")
    check(all(fencode(data.encode()) in c for c in copies), f"{name}: a copy differs")
    check(log.count("given up") == 1, f"{name}: not given up once")
    check(log.count("Remote system asks that the file be resent") == MAX_RESENDS, f"{name}: resends logged")
    check(len(log) < 64 << 10, f"{name}: the log grew to {len(log)} bytes")
    # The request and its spooled copy stay queued for the next call.
    for kind in ("C", "D"):
        queued = files_below(os.path.join(alpha, "spool", "beta", kind))
        check(len(queued) == 1, f"{name}: queued {kind}: {queued}")

    # alpha fetches; every copy's checksum is wrong, so alpha asks again.
    answers = []

    def damaged_copies(p):
        p.reply()
        p.command(b"RY")
        body = b"damaged on every copy\n" * 20
        while len(answers) < 5 * MAX_RESENDS:
            if not p.copy(body, b"~~%04x\r" % (fchecksum(body) ^ 0x0F0F)):
                break
            answers.append(p.reply())
            if answers[-1] != "R":
                break
    _, log = calling_case(f"{name}_damaged", "~/f", damaged_copies, [], "f")
    check(answers == ["R"] * (MAX_RESENDS + 1), f"{name} damaged: answered {answers}")
    check(log.count("damaged 11 times, given up") == 1, f"{name} damaged: not given up once")


def case_calling_side_dribble(name):
    # After the login the answerer sends a byte a second: never a whole
    # message. The caller hangs up at its start-up deadline; the answerer
    # stops trickling long after that.
    for label, first, each in (("noise", b"", b"x"), ("endless_message", b"\x10", b"S")):
        closed = []

        def serve(server, first=first, each=each):
            conn, _ = server.accept()
            wire = Wire(conn)
            try:
                give_login(wire)
                wire.send(first)
                wire.sock.settimeout(1)
                for _ in range(40):
                    if not wire.send(each):
                        closed.append(True)
                        break
                    try:
                        if not wire.sock.recv(65536):
                            closed.append(True)
                            break
                    except socket.timeout:
                        pass
            except (EOFError, OSError):
                closed.append(True)
            wire.close()
        _, log = calling_case(f"{name}_{label}", "~/f", None, [], "t", "startupdeadline=4\n", serve)
        check(closed, f"{name} {label}: the caller did not hang up")
        check("Startup: Timeout for first message" in log, f"{name} {label}: no message")


def queued_on(alpha):
    """alpha's queue for beta: work files, spooled data, execute files."""
    return files_below(os.path.join(alpha, "spool", "beta"))


def case_calling_side_offsets(name):
    # alpha sends a queued file; the answer to its S names where the data
    # is to start. Offsets within the file: the data goes on from there and
    # the work is done. Offsets past the end or unreadable: no data goes,
    # the call ends in order and the work stays queued as it was.
    data = b"".join(b"offset-data-%05d\n" % i for i in range(600))  # 10800 bytes
    source = os.path.join(TOP, f"{name}_data", "f.txt")
    write(source, data.decode())
    size = len(data)
    for label, answer, sends in (("past_end", "SY 0x%x" % (size + 1), None),
                                 ("far_past", "SY 0xffffffffffffffff", None),
                                 ("beyond_64_bits", "SY 0x10000000000000000", None),
                                 ("negative_hex", "SY 0x-5", None),
                                 ("negative", "SY -5", None),
                                 ("not_hex", "SY 0xzz", None),
                                 ("trailing", "SY 0x10zz", None),
                                 ("at_end", "SY 0x%x" % size, b""),
                                 ("middle", "SY 0x10", data[16:]),
                                 ("start", "SY 0x0", data),
                                 ("none", "SY", data)):
        what = f"{name} {label}"
        said, commands, received, after = [], [], [], bytearray()
        hung_up = []

        def behave(p, answer=answer, sends=sends):
            commands.append(p.reply())
            p.command(answer.encode())
            if sends is not None:
                received.append(p.receive())
                p.command(b"CY")
                commands.append(p.reply())  # H
                p.command(b"HY")
                p.reply()
            hung_up.append(drain(p.w, into=after, closing=True))
        alpha, log = calling_case(f"{name}_{label}", ["send", source, "~/in/f.txt"], behave, [],
                                  rok="ROKN047", said=said)
        check(said and {"-R", "-N047"} <= set(said[0].split()[1:]), f"{what}: the caller offered {said}")
        check(commands and commands[0].split()[-1] == "0x%x" % size, f"{what}: the S was {commands[:1]}")
        check(hung_up == [True], f"{what}: the caller did not hang up")
        queued = queued_on(alpha)
        if sends is None:
            shown = answer[3:]
            check(f"asks for ~/in/f.txt from byte {shown} on, past its end" in log, f"{what}: no message")
            check(b"offset-data" not in after, f"{what}: data was sent after the answer")
            check(len(queued) == 2, f"{what}: queued {queued}")
            spooled = [f for f in queued if open(f, "rb").read() == data]
            check(len(spooled) == 1, f"{what}: the spooled data changed")
            work = [f for f in queued if f not in spooled]
            check(work and open(work[0], "rb").read().startswith(b"S "), f"{what}: the work file changed")
        else:
            check(received == [sends], f"{what}: sent {len(received[0]) if received else None} bytes, "
                  f"expected {len(sends)}")
            check(commands[1:] == ["H"], f"{what}: then {commands[1:]}")
            check(queued == [], f"{what}: still queued {queued}")
            if 0 < size - len(sends):
                check(f"goes on from byte {size - len(sends)} of {size}" in log, f"{what}: no message")
        check(open(source, "rb").read() == data, f"{what}: the source changed")


def case_calling_side_duplicates(name):
    # A receiver that answers "already received" (SN8, EN8) to files it was
    # never sent: alpha takes its word, drops that work and its spooled
    # data, leaves a file sent from where it lies alone, and goes on with
    # the rest of its work.
    base = os.path.join(TOP, f"{name}_data")
    files = {n: f"{n} data\n" * 50 for n in ("dup1", "dup2", "keep")}
    for n, text in files.items():
        write(os.path.join(base, n), text)
    message = b"From: someone\n\nhello\n"
    sources = {}

    def queue(alpha):
        # dup2 goes from where it lies: a place alpha may read for beta.
        sources.update({n: os.path.join(base, n) for n in files}, dup2=os.path.join(alpha, "public", "dup2"))
        write(sources["dup2"], files["dup2"])
        queue_work(alpha, [VORNQ, "beta", "send", sources["dup1"], "~/in/dup1"], name)
        queue_work(alpha, [VORNQ, "-c", "beta", "send", sources["dup2"], "~/in/dup2"], name)
        queue_work(alpha, [os.path.join(VORN_BIN, "vornx"), "-r", "-", "beta!rmail", "(bob@beta)"], name,
                   message)
        queue_work(alpha, [VORNQ, "beta", "send", sources["keep"], "~/in/keep"], name)

    commands, received = [], {}

    def behave(p):
        while True:
            command = p.reply()
            commands.append(command)
            if command.startswith("H"):
                p.command(b"HY")
                p.reply()
                break
            if command.startswith("E "):
                p.command(b"EN8")
            elif "~/in/keep" in command:
                p.command(b"SY 0x0")
                received["keep"] = p.receive()
                p.command(b"CY")
            else:
                p.command(b"SN8")
        drain(p.w, closing=True)
    alpha, log = calling_case(name, queue, behave, [], rok="ROKN047")
    offered = sorted(c.split()[0] + " " + c.split()[2] for c in commands if not c.startswith("H"))
    e = [c for c in commands if c.startswith("E ")]
    check(len(e) == 1 and e[0].endswith(" rmail bob@beta"), f"{name}: the job went as {e}")
    job = e[0].split()[2] if e else "?"
    check(offered == sorted(["S ~/in/dup1", "S ~/in/dup2", "E " + job, "S ~/in/keep"]),
          f"{name}: offered {offered}")
    check(received.get("keep") == files["keep"].encode(), f"{name}: the file answered SY")
    check(queued_on(alpha) == [], f"{name}: still queued {queued_on(alpha)}")
    for n, text in files.items():
        check(open(sources[n]).read() == text, f"{name}: {n} changed or went")
    for dest in ("~/in/dup1", "~/in/dup2", job):
        check(f"beta has {dest} already (received on an earlier call); done" in log,
              f"{name}: {dest} not logged as received before")
    check(log.count("Remote host rejected file") == 3, f"{name}: refusals logged "
          f"{log.count('Remote host rejected file')} times")


def main():
    only = os.environ.get("HOSTILE_ONLY")
    for case in (case_refused_names, case_control_characters, case_long_names, case_name_collision,
                 case_size_limit, case_t_lengths, case_e_lengths, case_g_packets, case_f_resends,
                 case_f_remote_text, case_login_origin, case_hostile_jobs, case_hostile_jobs_e,
                 case_feature_offers, case_sizes_lie, case_restart_offers, case_execute_commands,
                 case_execute_refused, case_quoted_names,
                 case_calling_side, case_calling_side_e, case_calling_side_g, case_calling_side_f,
                 case_calling_side_dribble, case_calling_side_offsets, case_calling_side_duplicates):
        if not only or re.search(only, case.__name__):
            run_case(case)
    print(f"{RESULTS['passed']} passed, {RESULTS['failed']} failed", flush=True)
    return 1 if RESULTS["failed"] else 0


def run_main(main_function):
    """Runs main_function, then stops every process the run started (by
    PID) and removes its directory unless HOSTILE_KEEP keeps it; exits
    with main_function's code."""
    code = 1
    try:
        code = main_function()
    finally:
        for proc in STARTED:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        keep = os.environ.get("HOSTILE_KEEP")
        if keep and (RESULTS["failed"] or keep == "always"):
            print("kept " + TOP)
        else:
            shutil.rmtree(TOP, ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__":
    run_main(main)
