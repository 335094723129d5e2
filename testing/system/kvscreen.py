"""Screenshots read back as a user sees them: a PNG from QEMU's screendump,
decoded cell by cell with the program's own font (the generated glyph
table of the build) into characters and VGA colours."""
import os
import re
import struct
import zlib

import kvbench

FONT_CPP = os.path.join(kvbench.ROOT, 'build', 'gen', 'font_data.cpp')
VGA_RGB = [(0, 0, 0), (0, 0, 170), (0, 170, 0), (0, 170, 170), (170, 0, 0), (170, 0, 170), (170, 85, 0),
           (170, 170, 170), (85, 85, 85), (85, 85, 255), (85, 255, 85), (85, 255, 255), (255, 85, 85),
           (255, 85, 255), (255, 255, 85), (255, 255, 255)]


def read_png(path):
    """(width, height, rows of (r, g, b)) from an 8-bit RGB or RGBA PNG."""
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    pos, idat = 8, b''
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b'IHDR':
            w, h, depth, ctype = struct.unpack('>IIBB', body[:10])
            assert depth == 8 and ctype in (2, 6), (depth, ctype)
        elif kind == b'IDAT':
            idat += body
        pos += 12 + n
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = w * bpp
    prev = bytearray(stride)
    rows = []
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return w, h, rows


def font():
    text = open(FONT_CPP).read()
    body = text[text.index('font_data['):]
    body = re.sub(r'//[^\n]*', '', body.split('};')[0])
    values = [int(v, 16) for v in re.findall(r'0x([0-9a-fA-F]{2})\b', body)]
    assert len(values) == 4096
    return [values[16 * g:16 * g + 16] for g in range(256)]


def colour_index(rgb, exact):
    best = min(range(16), key=lambda i: sum((a - b) ** 2 for a, b in zip(rgb, VGA_RGB[i])))
    err = max(abs(a - b) for a, b in zip(rgb, VGA_RGB[best]))
    assert err <= (0 if exact else 12), f'pixel {rgb} is no VGA colour'
    return best


def pixel_at(rotation, r, c, x, y):
    """(pixel in line, pixel line) of glyph pixel (x, y) of cell (r, c)."""
    if rotation == 0:
        return c * 8 + x, r * 16 + y
    if rotation == 1:
        return (25 - r) * 16 - y - 1, c * 8 + x
    return r * 16 + y, (80 - c) * 8 - x - 1


def decode_screen(path, rotation, exact):
    """Reads the cells back from a screenshot: checks that the text area
    (640 x 400, or 400 x 640 rotated) is centred with black all around, and
    that every cell is a glyph of the program's font in two VGA colours.
    Returns 25 x 80 (character, (fg, bg)) cells; fg is None for a cell of
    one colour (shown as a space)."""
    w, h, px = read_png(path)
    tw, th = (640, 400) if rotation == 0 else (400, 640)
    ox, oy = (w - tw) // 2 if w > tw else 0, (h - th) // 2 if h > th else 0
    for y in range(h):
        inside_y = oy <= y < oy + th
        for x in range(w) if not inside_y else list(range(0, ox)) + list(range(ox + tw, w)):
            assert px[y][x] == (0, 0, 0), f'pixel ({x}, {y}) outside the text area is {px[y][x]}'
    glyphs = font()
    by_shape = {}
    for code in range(256):
        by_shape.setdefault(tuple(glyphs[code]), code)
    preferred = {tuple(glyphs[code]): code for code in list(range(0x20, 0x7F)) + [0xB3, 0xC1, 0xC2, 0xC4, 0xF8]}
    cells = []
    for r in range(25):
        row = []
        for c in range(80):
            idx = [[0] * 8 for _ in range(16)]
            for y in range(16):
                for x in range(8):
                    X, Y = pixel_at(rotation, r, c, x, y)
                    idx[y][x] = colour_index(px[oy + Y][ox + X], exact)
            colours = sorted({v for line in idx for v in line})
            assert len(colours) <= 2, f'cell ({r}, {c}) has colours {colours}'
            if len(colours) == 1:
                row.append((' ', (None, colours[0])))
                continue
            found = None
            for fg, bg in ((colours[0], colours[1]), (colours[1], colours[0])):
                shape = tuple(sum(0x80 >> x for x in range(8) if idx[y][x] == fg) for y in range(16))
                if shape in preferred:
                    found = (preferred[shape], fg, bg)
                    break
                if found is None and shape in by_shape:
                    found = (by_shape[shape], fg, bg)
            assert found, f'cell ({r}, {c}) is no glyph of the font'
            row.append((chr(found[0]), (found[1], found[2])))
        cells.append(row)
    return [[(ord(ch), a) for ch, a in row] for row in cells], (ox, oy)
