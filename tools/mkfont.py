#!/usr/bin/env python3
"""Builds display/font_data.cpp, the 8x16 code page 437 glyph table, from a
PSF console font that carries a Unicode table.

Usage: mkfont.py [--font FILE.psf[.gz]]... [-o display/font_data.cpp]

The default fonts are Uni2-VGA16 and, for the symbols it lacks (the graphic
forms of the control codes, some block elements), FullGreek-VGA16, both from
Debian's console-setup-linux package (/usr/share/consolefonts); the two are
drawn from the same VGA-style source. Each of the 256 code page 437 codes is
looked up by its Unicode code point in the fonts' tables, in the order given;
a code none of them has gets a close substitute from SUBSTITUTES, or a blank
glyph, and is listed on stderr.
"""

import argparse
import gzip
import os
import sys

DEFAULT_FONTS = ["/usr/share/consolefonts/Uni2-VGA16.psf.gz",
                 "/usr/share/consolefonts/FullGreek-VGA16.psf.gz"]
DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "display", "font_data.cpp")

# Code page 437, code -> Unicode, with the graphic forms of the control codes
# that a VGA character generator shows.
CP437 = [
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
] + list(range(0x20, 0x7F)) + [
    0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
]
assert len(CP437) == 256

# The licence of the source glyphs (u_vga16.bdf, from which console-setup
# builds its VGA fonts), as the package's copyright.fonts states it; the
# notice asks to be kept with every copy.
LICENCE = """\
Copyright (c) 2000, 2001 by Dmitry Bolkhovityanov.  All Rights Reserved.

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is fur-
nished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in
all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FIT-
NESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT.  IN NO EVENT SHALL THE
XFREE86 PROJECT BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER
IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CON-
NECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.

Except as contained in this notice, the name of Dmitry Bolkhovityanov
shall not be used in advertising or otherwise to promote the sale, use
or other dealings in this Software without prior written authorization
from the Dmitry Bolkhovityanov.
"""

# Look-alikes for code points a font may lack.
SUBSTITUTES = {
    0x2219: [0x00B7, 0x2022],
    0x03B2: [0x00DF],
    0x00DF: [0x03B2],
    0x03B5: [0x2208],
    0x2302: [0x25B3],
    0x20A7: [0x0050],
    0x25BA: [0x25B6, 0x25B8],
    0x25C4: [0x25C0, 0x25C2],
}


def read_psf(path):
    data = open(path, "rb").read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:2] == b"\x36\x04":          # PSF 1
        mode, height = data[2], data[3]
        count = 512 if mode & 1 else 256
        width, bpg, offset = 8, height, 4
        has_table = bool(mode & 6)
        glyphs = [data[offset + i * bpg: offset + (i + 1) * bpg] for i in range(count)]
        table = {}
        pos = offset + count * bpg
        if has_table:
            for g in range(count):
                in_seq = False
                while pos + 1 < len(data):
                    u = data[pos] | data[pos + 1] << 8
                    pos += 2
                    if u == 0xFFFF:
                        break
                    if u == 0xFFFE:
                        in_seq = True
                    elif not in_seq:
                        table.setdefault(u, g)
        return width, height, glyphs, table
    if data[:4] == b"\x72\xb5\x4a\x86":  # PSF 2
        hdr = [int.from_bytes(data[i:i + 4], "little") for i in range(0, 32, 4)]
        _, _, offset, flags, count, bpg, height, width = hdr
        glyphs = [data[offset + i * bpg: offset + (i + 1) * bpg] for i in range(count)]
        table = {}
        pos = offset + count * bpg
        if flags & 1:
            for g in range(count):
                rest = data[pos:]
                end = rest.index(b"\xff")
                entry = rest[:end]
                pos += end + 1
                first = entry.split(b"\xfe")[0].decode("utf-8", "replace")
                for ch in first:
                    table.setdefault(ord(ch), g)
        return width, height, glyphs, table
    raise SystemExit("%s: not a PSF font" % path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--font", action="append", help="PSF font, may be repeated (default: %s)" % ", ".join(DEFAULT_FONTS))
    ap.add_argument("-o", "--output", default=DEFAULT_OUTPUT)
    args = ap.parse_args()

    fonts = []
    for path in args.font or DEFAULT_FONTS:
        width, height, glyphs, table = read_psf(path)
        if width != 8 or height != 16:
            raise SystemExit("%s: %dx%d font, need 8x16" % (path, width, height))
        if not table:
            raise SystemExit("%s: font has no Unicode table" % path)
        fonts.append((glyphs, table))

    def lookup(u):
        for cp in [u] + SUBSTITUTES.get(u, []):
            for glyphs, table in fonts:
                if cp in table:
                    return bytes(glyphs[table[cp]][:16])
        return None

    out = []
    missing = []
    for code, u in enumerate(CP437):
        if code == 0:
            out.append(bytes(16))
            continue
        g = lookup(u)
        if g is None:
            missing.append("0x%02X (U+%04X)" % (code, u))
            g = bytes(16)
        out.append(g)
    if missing:
        print("mkfont: blank glyphs for " + ", ".join(missing), file=sys.stderr)

    names = ", ".join(os.path.basename(p) for p in (args.font or DEFAULT_FONTS))
    lines = [
        "// Generated by tools/mkfont.py; do not edit.",
        "//",
        "// Source: Debian package console-setup-linux, /usr/share/consolefonts/",
        "// %s (the first font that has a glyph wins)." % names,
        "// These VGA console fonts are built from u_vga16.bdf; the package states",
        "// that its console fonts are public domain by nature, and gives the",
        "// source font's licence in its copyright.fonts:",
        "//",
    ] + [("// " + l).rstrip() for l in LICENCE.splitlines()] + [
        "//",
        "// Glyphs are picked by Unicode code point in code page 437 order.",
        "",
        '#include "display/screen.h"',
        "",
        "const uint8_t font_data[256 * 16] = {",
    ]
    for code, g in enumerate(out):
        lines.append("    " + ", ".join("0x%02x" % b for b in g) + ",  // 0x%02x" % code)
    lines.append("};")
    with open(args.output, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
