#!/usr/bin/env python3
"""A stand-in for rnews that checks news batches strictly.

rnews_check.py --log FILE [--] [ignored rnews options...]
    Reads standard input as rnews does and accepts, in the formats rnews
    takes from UUCP:
      - a plain article (input that does not begin with "#!");
      - "#! rnews N" lines, each followed by exactly N bytes of article,
        repeated to the end of the input;
      - "#! gunbatch" followed by a gzip stream, or "#! cunbatch" followed
        by a compress(1) stream (it is uncompressed with "gzip -dc", as
        INN does), whose content is again a batch (nested at most 3 deep).
    Every article must be a news article: header lines ("Name: value", or
    continuation lines that begin with a blank) up to an empty line, with
    each of the headers Path, From, Newsgroups, Subject, Message-ID and
    Date once, a Message-ID of the form <...@...>, and no NUL byte.
    An accepted batch is appended to FILE (RNEWS_CHECK_LOG when --log is
    not given) with UU_MACHINE and UU_USER from the environment, under a
    lock, in this form:
        #batch machine=M user=U format=F articles=N
        #article I MESSAGE-ID LENGTH
        <LENGTH bytes of the article>
        ...
        #end
    where F names the layers, e.g. "gunbatch/rnews". A malformed batch is
    refused whole: nothing of it is recorded but a line
        #refused machine=M user=U reason=...
    a message goes to standard error and the exit code is 1 (2 for a
    usage error, 3 when the log cannot be written).

rnews_check.py --list FILE
    One line per recorded article: "MACHINE FORMAT MESSAGE-ID".
rnews_check.py --get FILE MESSAGE-ID
    Writes the (last) recorded article with that Message-ID to standard
    output; exit 1 when there is none.
rnews_check.py --make FORMAT [ARTICLE-FILE...]
    Writes a batch of the articles to standard output: FORMAT is "plain"
    (exactly one article), "rnews", "gunbatch" or "cunbatch" (needs
    compress(1)).
"""

import fcntl
import gzip
import os
import re
import subprocess
import sys
import zlib

REQUIRED = ["Path", "From", "Newsgroups", "Subject", "Message-ID", "Date"]
MAX_DEPTH = 3


class Malformed(Exception):
    pass


def check_article(article, where):
    """The Message-ID of a well-formed article; Malformed otherwise."""
    if not article:
        raise Malformed(f"{where}: empty article")
    if b"\0" in article:
        raise Malformed(f"{where}: NUL byte in the article")
    end = article.find(b"\n\n")
    if end < 0:
        raise Malformed(f"{where}: no empty line after the headers")
    if article.startswith(b"\n"):
        raise Malformed(f"{where}: no headers")
    seen = {}
    name = None
    for number, line in enumerate(article[:end].split(b"\n"), 1):
        if line[:1] in (b" ", b"\t"):
            if name is None:
                raise Malformed(f"{where}: continuation line before any header")
            seen[name][-1] += line
            continue
        m = re.match(rb"([!-9;-~]+):( |$)", line)
        if not m:
            raise Malformed(f"{where}: header line {number} is not 'Name: value': {line[:60]!r}")
        name = m.group(1).decode().lower()
        seen.setdefault(name, []).append(line[m.end():].strip())
    for h in REQUIRED:
        values = seen.get(h.lower(), [])
        if len(values) != 1:
            raise Malformed(f"{where}: {len(values)} {h} headers, expected 1")
        if not values[0].strip():
            raise Malformed(f"{where}: empty {h} header")
    msgid = seen["message-id"][0].strip()
    if not re.fullmatch(rb"<[!-;=?-~]+@[!-;=?-~]+>", msgid):
        raise Malformed(f"{where}: bad Message-ID {msgid!r}")
    return msgid.decode()


def uncompress_gzip(data):
    if not data.startswith(b"\x1f\x8b"):
        raise Malformed("gunbatch: the data is not a gzip stream")
    out = []
    while data:
        d = zlib.decompressobj(wbits=31)
        try:
            out.append(d.decompress(data))
            out.append(d.flush())
        except zlib.error as e:
            raise Malformed(f"gunbatch: bad gzip stream: {e}") from None
        if not d.eof:
            raise Malformed("gunbatch: the gzip stream is cut short")
        data = d.unused_data
        if data and not data.startswith(b"\x1f\x8b"):
            raise Malformed(f"gunbatch: {len(data)} bytes of garbage after the gzip stream")
    return b"".join(out)


def uncompress_compress(data):
    if not data.startswith(b"\x1f\x9d"):
        raise Malformed("cunbatch: the data is not a compress(1) stream")
    r = subprocess.run(["gzip", "-dc"], input=data, capture_output=True, check=False)
    if r.returncode != 0:
        msg = r.stderr.decode(errors="replace").strip().replace("\n", " ")
        raise Malformed(f"cunbatch: gzip -dc failed ({r.returncode}): {msg}")
    return r.stdout


def parse(data, depth=0, layers=()):
    """(format, [(message-id, article)]) of a batch; Malformed otherwise."""
    if not data:
        raise Malformed("empty input" if depth == 0 else "the uncompressed batch is empty")
    if not data.startswith(b"#!"):
        return "/".join(layers + ("plain",)), [(check_article(data, "the article"), data)]
    nl = data.find(b"\n")
    if nl < 0:
        raise Malformed(f"batch line without a newline: {data[:60]!r}")
    first = data[:nl]
    rest = data[nl + 1:]
    if first in (b"#! gunbatch", b"#! cunbatch"):
        if depth >= MAX_DEPTH:
            raise Malformed(f"batches nested more than {MAX_DEPTH} deep")
        word = first[3:].decode()
        inner = uncompress_gzip(rest) if word == "gunbatch" else uncompress_compress(rest)
        return parse(inner, depth + 1, layers + (word,))
    if not first.startswith(b"#! rnews "):
        raise Malformed(f"unknown batch command {first[:60]!r}")
    articles = []
    pos = 0
    while pos < len(data):
        nl = data.find(b"\n", pos)
        line = data[pos:nl] if nl >= 0 else data[pos:]
        number = len(articles) + 1
        m = re.fullmatch(rb"#! rnews ([1-9][0-9]{0,9})", line)
        if not m:
            if number == 1:
                raise Malformed(f"bad batch line {line[:60]!r}")
            raise Malformed(f"after article {number - 1}: expected '#! rnews N', found {line[:60]!r}")
        if nl < 0:
            raise Malformed(f"batch line of article {number} without a newline")
        count = int(m.group(1))
        start = nl + 1
        if len(data) - start < count:
            raise Malformed(f"article {number}: {count} bytes announced, {len(data) - start} left")
        article = data[start:start + count]
        articles.append((check_article(article, f"article {number}"), article))
        pos = start + count
    return "/".join(layers + ("rnews",)), articles


def who():
    return os.environ.get("UU_MACHINE") or "-", os.environ.get("UU_USER") or "-"


def append(log, blob):
    try:
        with open(log, "ab") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.write(blob)
    except OSError as e:
        print(f"rnews: cannot write {log}: {e}", file=sys.stderr)
        sys.exit(3)


def receive(log):
    data = sys.stdin.buffer.read()
    machine, user = who()
    try:
        fmt, articles = parse(data)
    except Malformed as e:
        reason = str(e).replace("\n", " ")
        append(log, f"#refused machine={machine} user={user} reason={reason}\n".encode())
        print(f"rnews: refused batch from {machine}: {reason}", file=sys.stderr)
        return 1
    out = [f"#batch machine={machine} user={user} format={fmt} articles={len(articles)}\n".encode()]
    for i, (msgid, article) in enumerate(articles, 1):
        out.append(f"#article {i} {msgid} {len(article)}\n".encode())
        out.append(article)
        out.append(b"\n")
    out.append(b"#end\n")
    append(log, b"".join(out))
    return 0


def records(log):
    """(machine, format, message-id, article) of each recorded article."""
    try:
        with open(log, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return
    pos = 0
    machine = fmt = "-"
    while pos < len(data):
        nl = data.index(b"\n", pos)
        line = data[pos:nl].decode(errors="replace")
        pos = nl + 1
        if line.startswith("#batch "):
            fields = dict(w.split("=", 1) for w in line.split()[1:])
            machine, fmt = fields["machine"], fields["format"]
        elif line.startswith("#article "):
            _, _, msgid, length = line.split()
            article = data[pos:pos + int(length)]
            pos += int(length) + 1
            yield machine, fmt, msgid, article


def make(fmt, files):
    articles = []
    for name in files:
        with open(name, "rb") as f:
            articles.append(f.read())
    if fmt == "plain":
        if len(articles) != 1:
            print("rnews_check: a plain batch is one article", file=sys.stderr)
            return 2
        sys.stdout.buffer.write(articles[0])
        return 0
    batch = b"".join(b"#! rnews %d\n" % len(a) + a for a in articles)
    if fmt == "rnews":
        out = batch
    elif fmt == "gunbatch":
        out = b"#! gunbatch\n" + gzip.compress(batch)
    elif fmt == "cunbatch":
        r = subprocess.run(["compress", "-c"], input=batch, capture_output=True, check=False)
        # compress exits with 2 when the output is not smaller: still good.
        if r.returncode not in (0, 2) or not r.stdout.startswith(b"\x1f\x9d"):
            print(f"rnews_check: compress failed: {r.stderr.decode(errors='replace')}", file=sys.stderr)
            return 1
        out = b"#! cunbatch\n" + r.stdout
    else:
        print(f"rnews_check: unknown format {fmt}", file=sys.stderr)
        return 2
    sys.stdout.buffer.write(out)
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "--list":
        for machine, fmt, msgid, _ in records(argv[1]):
            print(machine, fmt, msgid)
        return 0
    if len(argv) == 3 and argv[0] == "--get":
        found = None
        for _, _, msgid, article in records(argv[1]):
            if msgid == argv[2]:
                found = article
        if found is None:
            return 1
        sys.stdout.buffer.write(found)
        return 0
    if len(argv) >= 2 and argv[0] == "--make":
        return make(argv[1], argv[2:])
    log = os.environ.get("RNEWS_CHECK_LOG")
    if len(argv) >= 2 and argv[0] == "--log":
        log = argv[1]
    if not log:
        print("usage: rnews_check.py --log FILE (or RNEWS_CHECK_LOG)", file=sys.stderr)
        return 2
    return receive(log)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
