#!/usr/bin/env python3
"""Checks a message in an mbox mailbox written by Postfix.

mbox_check.py MBOX --text TEXT [--sender SENDER] [--header 'Name: value']...
    Exactly one message of MBOX holds TEXT (anywhere in its headers or
    body). With --sender, its envelope sender is SENDER: the From_ line
    names it (MAILER-DAEMON for the null sender "") and it has exactly one
    Return-Path header, <SENDER>. Each --header must appear exactly once
    with that value (names compared without regard to case, values after
    unfolding, without the blanks around them). Exit 0 when all holds; otherwise 1 with the reasons on
    standard error.
mbox_check.py MBOX --text TEXT --count-only
    Prints how many messages hold TEXT (0 when MBOX does not exist).
"""

import argparse
import os
import sys


def split_mbox(data):
    """The messages of an mbox: (from_line, header_lines, raw) tuples."""
    messages = []
    current = None
    for line in data.split(b"\n"):
        if line.startswith(b"From "):
            if current is not None:
                messages.append(current)
            current = [line, []]
            continue
        if current is None:
            raise ValueError("the mailbox does not start with a From_ line")
        current[1].append(line)
    if current is not None:
        messages.append(current)
    result = []
    for from_line, lines in messages:
        try:
            blank = lines.index(b"")
        except ValueError:
            blank = len(lines)
        headers = []
        for line in lines[:blank]:
            if line[:1] in (b" ", b"\t") and headers:
                headers[-1] += line
            else:
                headers.append(line)
        result.append((from_line, headers, from_line + b"\n" + b"\n".join(lines)))
    return result


def header_values(headers, name):
    name = name.encode()
    values = []
    for h in headers:
        field, sep, value = h.partition(b":")
        if sep and field.strip().lower() == name.lower():
            values.append(value.strip())
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mbox")
    parser.add_argument("--text", required=True)
    parser.add_argument("--sender")
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--count-only", action="store_true")
    args = parser.parse_args()

    text = args.text.encode()
    if not os.path.exists(args.mbox):
        if args.count_only:
            print(0)
            return 0
        print(f"{args.mbox}: no mailbox", file=sys.stderr)
        return 1
    with open(args.mbox, "rb") as f:
        data = f.read()
    try:
        messages = split_mbox(data)
    except ValueError as e:
        print(f"{args.mbox}: {e}", file=sys.stderr)
        return 1
    found = [m for m in messages if text in m[2]]
    if args.count_only:
        print(len(found))
        return 0

    problems = []
    if len(found) != 1:
        problems.append(f"{len(found)} messages hold '{args.text}', expected 1")
    if found:
        from_line, headers, _ = found[0]
        if args.sender is not None:
            want = args.sender.encode()
            words = from_line.split()
            got = words[1] if len(words) > 1 else b""
            if got != (want or b"MAILER-DAEMON"):
                problems.append(f"From_ line names {got.decode(errors='replace')}, expected {args.sender or 'MAILER-DAEMON'}")
            paths = header_values(headers, "Return-Path")
            if paths != [b"<" + want + b">"]:
                shown = ", ".join(p.decode(errors="replace") for p in paths) or "none"
                problems.append(f"Return-Path {shown}, expected <{args.sender}>")
        for h in args.header:
            name, sep, value = h.partition(":")
            if not sep:
                problems.append(f"bad --header '{h}'")
                continue
            want = value.strip().encode()
            got = header_values(headers, name.strip())
            if got != [want]:
                shown = ", ".join(g.decode(errors="replace") for g in got) or "none"
                problems.append(f"header {name.strip()}: {shown}, expected {value.strip()}")
    if problems:
        for p in problems:
            print(f"{args.mbox}: {p}", file=sys.stderr)
        if found:
            print("--- the message:", file=sys.stderr)
            print(found[0][2].decode(errors="replace")[:3000], file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
