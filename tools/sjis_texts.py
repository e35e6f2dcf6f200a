#!/usr/bin/env python3
"""Turns a table of UTF-8 texts into a C++ header of Shift-JIS byte strings.

Each line of the input is `name = "text"` (blank lines and lines starting
with # are skipped). The text may use \\n, \\r, \\t, \\\\, \\" and \\xHH escapes.
For every text the header defines

    inline constexpr char name[] = "...";   // the Shift-JIS bytes
    inline constexpr int name_len = N;      // their count, without the NUL

usage: sjis_texts.py INPUT OUTPUT
"""
import re
import sys

LINE = re.compile(r'^([a-z_][a-z0-9_]*)\s*=\s*"(.*)"\s*$')


def unescape(text, where):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            try:
                out += c.encode("cp932")
            except UnicodeEncodeError:
                sys.exit(f"{where}: {c!r} has no Shift-JIS form")
            i += 1
            continue
        nxt = text[i + 1 : i + 2]
        if nxt == "n":
            out.append(0x0A)
            i += 2
        elif nxt == "r":
            out.append(0x0D)
            i += 2
        elif nxt == "t":
            out.append(0x09)
            i += 2
        elif nxt in ('"', "\\"):
            out += nxt.encode()
            i += 2
        elif nxt == "x":
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        else:
            sys.exit(f"{where}: unknown escape \\{nxt}")
    return bytes(out)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    rows = []
    with open(src, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            m = LINE.match(line)
            if not m:
                sys.exit(f"{src}:{n}: expected name = \"text\"")
            rows.append((m.group(1), unescape(m.group(2), f"{src}:{n}"), m.group(2)))
    lines = [
        "// Generated from " + src.split("/")[-1] + " by tools/sjis_texts.py; do not edit.",
        "#pragma once",
        "",
    ]
    for name, data, shown in rows:
        lit = "".join(f"\\x{b:02X}" for b in data)
        lines.append(f"// {shown}")
        lines.append(f'inline constexpr char {name}[] = "{lit}";')
        lines.append(f"inline constexpr int {name}_len = {len(data)};")
    with open(dst, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


main()
