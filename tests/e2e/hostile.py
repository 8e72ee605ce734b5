#!/usr/bin/env python3
"""A peer that logs in and then misbehaves, against a real vornlink.

Each case starts an answering vornlink (beta) on a TCP port of 127.0.0.1
that the system chooses, logs in as alpha, runs the start-up handshake and
then speaks the t, e or g protocol the way a hostile system would: names
that lead outside the permitted directories, control characters, names and
commands of 10 KB, lengths that lie, packets that are malformed, frames cut
short. The last cases turn it round: the hostile script answers and a
calling vornlink (alpha) fetches from it.

Every case checks that the daemon ended by itself in order (no crash, no
sanitizer report, no endless loop), that nothing was written outside the
directories it may write, and what the case is about (a refusal, a file
stored, a message). Every process started is stopped by PID.

Needs VORNLINK (the daemon) and VORN_BIN (for vornq).
"""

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

VORNLINK = os.environ["VORNLINK"]
VORN_BIN = os.environ.get("VORN_BIN", os.path.dirname(VORNLINK))
VORNQ = os.path.join(VORN_BIN, "vornq")

PASSWORD = "h0stile-pw"
DLE = 0x10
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


def make_node(base, name, peer, port=0):
    """A node's configuration directory with its peer in the tables."""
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
    modem = ("dialprefix=\\c\ngpackettimeout=3\ntpackettimeout=5\nepackettimeout=5\n"
             "maximumerrors=4\nscripttimeout=20\nstartuptimeout=20\n")
    write(os.path.join(d, "in.MDM"), "suite=tcp\ndevice=127.0.0.1:0\n" + modem)
    write(os.path.join(d, "out.MDM"), "suite=tcp\ndevice=tcp\n" + modem)
    write(os.path.join(d, "systems"),
          f"{peer} Any out 38400 127.0.0.1:{port} t ogin: U{name} ssword: {PASSWORD}\n")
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
    check(code in (0, 5), f"{what}: the daemon ended with {code}, expected 0 or 5")
    return code


def sanitizer_clean(out, what):
    with open(out, "rb") as f:
        text = f.read().decode("latin-1")
    check("ERROR: AddressSanitizer" not in text and "runtime error:" not in text
          and "LeakSanitizer" not in text, f"{what}: sanitizer report in {out}")
    return text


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


G_INITA, G_INITB, G_INITC = 7, 6, 5


class GProto:
    letter = "g"

    def __init__(self, wire):
        self.w = wire

    def packet(self):
        while True:
            self.w.until(rb"\x10")
            h = b"\x10" + self.w.read(5)
            if h[1] ^ h[2] ^ h[3] ^ h[4] ^ h[5] != 0:
                continue
            if h[1] == 9:
                return h[4] >> 3, h[4] & 7
            self.w.read(16 << h[1])
            return 0, h[4]

    def open(self):
        """The three init exchanges, as master: window 3, 64-byte segments."""
        self.w.send(gcontrol(G_INITA, 3))
        while True:
            kind, _ = self.packet()
            if kind == G_INITA:
                self.w.send(gcontrol(G_INITB, 1))
            elif kind == G_INITB:
                self.w.send(gcontrol(G_INITC, 3))
            elif kind == G_INITC:
                return


# ---- answering daemon cases -------------------------------------------------


def login(wire, system="alpha"):
    wire.until(rb"ogin: ")
    wire.send(f"U{system}\r".encode())
    wire.until(rb"ssword: ")
    wire.send(f"{PASSWORD}\r".encode())
    shere = wire.message()
    if not shere.startswith("Shere"):
        raise EOFError("no Shere: %r" % shere)
    wire.put(f"S{system}")
    ok = wire.message()
    if ok != "ROK":
        raise EOFError("no ROK: %r" % ok)
    return wire.message()  # P and the protocols offered


class Answerer:
    """A fresh beta answering on a free port, and a line to it."""

    def __init__(self, name, letter):
        self.name = name
        self.base = os.path.join(TOP, name)
        self.beta = make_node(self.base, "beta", "alpha")
        self.out = os.path.join(self.base, "beta.out")
        self.proc = start(self.beta, [VORNLINK, "-r", "0", "-x", "4", "-l", "beta.log"], self.out)
        port = None
        for _ in range(400):
            with open(self.out, "rb") as f:
                m = re.search(rb"Listening for TCP on .*, port (\d+)", f.read())
            if m:
                port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if port is None:
            raise EOFError("the answering daemon does not listen")
        self.wire = Wire(socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT))
        offer = login(self.wire)
        if letter not in offer[1:]:
            raise EOFError(f"{letter} not offered: {offer}")
        self.wire.put("U" + letter)
        self.proto = {"t": TProto, "e": EProto, "g": GProto}[letter](self.wire)

    def log(self):
        path = os.path.join(self.beta, "spool", "beta.log")
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def finish(self, hang_up=True):
        if hang_up:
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
    try:
        function(name)
    except (EOFError, OSError) as error:
        fail(f"{name}: {error}")


def sent(a, command, data=b""):
    """Offers a file; returns the reply, and the confirmation when accepted."""
    a.proto.command(command)
    reply = a.proto.reply()
    if reply != "SY":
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
    a.finish()
    log = a.log()
    check(not re.search(r"[\x07\x1b]", log), f"{name}: control characters reach the log")
    check("^G" in log and "^[" in log, f"{name}: control characters are not shown escaped")
    for f in files_below(a.pub()):
        check(not re.search(r"[\x00-\x1f\x7f]", os.path.basename(f)), f"{name}: stored as {f!r}")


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
                         ("cut", b"12")):
        a = Answerer(f"{name}_{label}", "e")
        a.proto.command(b"S x ~/in/file alpha -C D.0 0644")
        reply = a.proto.reply()
        check(reply == "SY", f"{name} {label}: {reply}")
        a.wire.send(field)
        a.finish(hang_up=False)
        check(not files_below(a.pub("in")), f"{name} {label}: files left")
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


# ---- the calling side: vornlink calls a hostile answerer -----------------------


def hostile_answerer(server, behave):
    """Serves one call of vornlink: login prompt, handshake as slave over t,
    then behave(proto) misbehaves."""
    conn, _ = server.accept()
    wire = Wire(conn)
    try:
        wire.send(b"\r\nlogin: ")
        wire.until(rb"\r")
        wire.send(b"\r\nPassword: ")
        wire.until(rb"\r")
        wire.put("Shere=beta")
        wire.message()
        wire.put("ROK")
        wire.put("Pt")
        wire.message()  # Ut
        behave(TProto(wire))
    except (EOFError, OSError):
        pass
    wire.close()


def calling_case(name, fetched, behave, wanted_files):
    base = os.path.join(TOP, name)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(DAEMON_LIMIT)
    port = server.getsockname()[1]
    alpha = make_node(base, "alpha", "beta", port)
    recv = os.path.join(alpha, "recv")
    q = subprocess.run([VORNQ, "beta", "fetch", fetched, recv + "/"], cwd=alpha, env=node_env(alpha),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    check(q.returncode == 0, f"{name}: vornq: {q.stdout!r} {q.stderr!r}")
    out = os.path.join(base, "alpha.out")
    proc = start(alpha, [VORNLINK, "-r", "1", "-s", "beta", "-x", "4", "-l", "alpha.log"], out)
    try:
        hostile_answerer(server, behave)
    except socket.timeout:
        fail(f"{name}: vornlink did not call")
    server.close()
    code = wait_end(proc, name)
    sanitizer_clean(out, name)
    check(files_below(recv) == [os.path.join(recv, f) for f in wanted_files],
          f"{name}: received {files_below(recv)}")
    check(files_below(os.path.join(alpha, "outside")) == [], f"{name}: a file landed outside")
    return code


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


def main():
    for case in (case_refused_names, case_control_characters, case_long_names, case_name_collision,
                 case_size_limit, case_t_lengths, case_e_lengths, case_g_packets, case_calling_side):
        run_case(case)
    print(f"{RESULTS['passed']} passed, {RESULTS['failed']} failed", flush=True)
    return 1 if RESULTS["failed"] else 0


if __name__ == "__main__":
    try:
        code = main()
    finally:
        for proc in STARTED:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if RESULTS["failed"] and os.environ.get("HOSTILE_KEEP"):
            print("kept " + TOP)
        else:
            shutil.rmtree(TOP, ignore_errors=True)
    sys.exit(code)
