#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Language files: UTF-8 editing text <-> the shipped bytes.

A shipped language file is UTF-16LE with a byte-order mark, CR LF line ends, one
"id<TAB>text" a line, ids ascending. The text keeps the two-character escapes \\n and \\r.

  langfile.py decode FILE.lng            prints the lines as UTF-8
  langfile.py encode SOURCE.txt FILE.lng writes the shipped bytes from UTF-8 lines
  langfile.py check FILE.lng...          verifies encoding, line ends and id order
"""
import sys


def parse_lines(text):
    entries = []
    for n, line in enumerate(text.split("\n"), 1):
        line = line.rstrip("\r")
        if not line:
            continue
        ident, sep, body = line.partition("\t")
        if not sep or not ident.isdigit() or not body:
            sys.exit(f"line {n}: expected 'id<TAB>text': {line!r}")
        entries.append((int(ident), body))
    ids = [i for i, _ in entries]
    if ids != sorted(set(ids)):
        sys.exit("ids must be ascending and unique")
    return entries


def encode(entries):
    text = "".join(f"{i}\t{t}\r\n" for i, t in entries)
    return b"\xff\xfe" + text.encode("utf-16-le")


def decode(data):
    if not data.startswith(b"\xff\xfe"):
        sys.exit("no UTF-16LE byte-order mark")
    return data[2:].decode("utf-16-le")


def main(argv):
    if len(argv) == 2 and argv[0] == "decode":
        sys.stdout.write(decode(open(argv[1], "rb").read()).replace("\r\n", "\n"))
    elif len(argv) == 3 and argv[0] == "encode":
        entries = parse_lines(open(argv[1], encoding="utf-8").read())
        open(argv[2], "wb").write(encode(entries))
    elif len(argv) >= 2 and argv[0] == "check":
        for path in argv[1:]:
            data = open(path, "rb").read()
            text = decode(data)
            if text.replace("\r\n", "").count("\n") or text.replace("\r\n", "").count("\r"):
                sys.exit(f"{path}: line ends must be CR LF")
            if encode(parse_lines(text)) != data:
                sys.exit(f"{path}: not in the shipped form")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
