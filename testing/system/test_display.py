"""The screen under QEMU, read as a user would see it: the status form cell by
cell (characters and attributes) from VGA text memory, the same form decoded
from screenshots of VESA framebuffers (straight and rotated), the serial
mirror replayed through a VT100 emulator, the PASS and FAIL banners, the
address-list error row, and the unexpected interrupt report after a fault
planted in the running code."""
import os
import re
import struct
import subprocess
import tempfile
import time

import pytest

import kvbench
from kvbench import TTY_MAP, Mirror, as_mirrored, expected_ram, show, text_of, tty_char, wait_until
from kvscreen import VGA_RGB, colour_index, decode_screen, read_png

ELF = os.path.join(kvbench.ROOT, 'build', 'korvandell.elf')
# The form is checked with an empty message area: no board and memory
# module summary at start-up ("nosm").
CONSOLE = 'console=ttyS0,115200 nosm'
VERSION = '9.00.5be27'

MAIN, TITLE, TITLE_RED, BOTTOM = 0x17, 0x70, 0x74, 0x71
BROWN_ON_BLUE = 0x16

# -- the form --------------------------------------------------------------

HLINE, VLINE, UP, DOWN, DEGREE = '\xc4', '\xb3', '\xc1', '\xc2', '\xf8'
SIZE = r' *\d+(?:\.\d+)?[KMGT]B  |   N/A   '          # "%6kB" at column 9, 'B' at 15
SPEED = r' *(?:\d+(?:\.\d+)? [KMGT]B/s|N/A)? *'          # "%S6kB/s", or N/A when not measured
KB = r'\d+(?:\.\d+)?[KMGT]?B'
PCT = r'[ \d][ \d]\d|   '   # blank before the first pass starts
BAR = r'#* *'
HINT = ' <ESC> Exit  <F1> Configuration  <Space> Scroll Lock'

# Per row: (first column, last column, regular expression the slice must match
# in full). Together the spans of a row cover all its 80 columns. A field may
# be blank (or "N/A") while display_init's bare labels are all there is.
FORM = {
    0: [(0, 27, re.escape('      Korvandell v9.00      ')), (28, 28, VLINE), (29, 29, ' '), (30, 79, r'[ -~]*')],
    1: [(0, 9, 'CLK/Temp: '), (10, 17, r'\d+MHz *|  N/A   '),
        (18, 27, r' *(?:-?\d+/-?\d+' + DEGREE + 'C|N/A)? *'), (28, 28, VLINE), (29, 33, ' Pass'), (34, 36, PCT),
        (37, 38, '% '), (39, 78, BAR), (79, 79, ' ')],
    2: [(0, 8, 'L1 Cache:'), (9, 17, SIZE), (18, 27, SPEED), (28, 28, VLINE), (29, 33, ' Test'), (34, 36, PCT),
        (37, 38, '% '), (39, 78, BAR), (79, 79, ' ')],
    3: [(0, 8, 'L2 Cache:'), (9, 17, SIZE), (18, 27, SPEED), (28, 28, VLINE), (29, 35, ' Test #'),
        (36, 37, r'\d |\d\d|  '), (38, 38, ' '), (39, 79, r'\[[ -~]+\] *| *')],
    4: [(0, 8, 'L3 Cache:'), (9, 17, SIZE), (18, 27, SPEED), (28, 28, VLINE), (29, 38, ' Testing: '),
        (39, 74, KB + ' - ' + KB + r' \[' + KB + ' of ' + KB + r'\] *| *'), (75, 79, r' \[LM\]|\[PAE\]|     ')],
    5: [(0, 8, 'Memory  :'), (9, 17, SIZE), (18, 27, SPEED), (28, 28, VLINE), (29, 38, ' Pattern: '),
        (39, 79, r'[ -~]*')],
    6: [(0, 27, HLINE * 28), (28, 28, UP), (29, 41, HLINE * 13), (42, 42, DOWN), (43, 79, HLINE * 37)],
    7: [(0, 4, 'CPU: '), (5, 25, r'\d+ Cores \d+ Threads *|\d+ Cores \(\d+T\) *|[ -~]+'), (26, 30, 'SMP: '),
        (31, 41, r'Disabled   |\d+T \((?:PAR|SEQ|RR )\) *|N/A        '), (42, 42, VLINE), (43, 49, ' Time: '),
        (50, 57, r'[ \d]\d:\d\d:\d\d|        '), (58, 67, '  Status: '),
        (68, 74, r'Testing|Failed!|Pass   |Init\.  '), (75, 76, '  '), (77, 77, r'[|/\-\\ ]'), (78, 79, '  ')],
    8: [(0, 6, 'Using: '), (7, 41, r'All Cores *|Core #\d+ *| *'), (42, 42, VLINE), (43, 50, ' Pass:  '),
        (51, 59, r'\d+ *| *'), (60, 67, 'Errors: '), (68, 79, r'\d+ *| *')],
    9: [(0, 41, HLINE * 42), (42, 42, UP), (43, 79, HLINE * 37)],
    24: [(0, 63, re.escape(HINT.ljust(64))), (64, 73, re.escape(VERSION)), (74, 77, re.escape('.x32')),
         (78, 79, '  ')],
}

PASS_LETTERS = ["######      ##      #####    #####  ", "##   ##    ####    ##   ##  ##   ## ",
                "##   ##   ##  ##   ##       ##      ", "######   ##    ##   #####    #####  ",
                "##       ########       ##       ## ", "##       ##    ##  ##   ##  ##   ## ",
                "##       ##    ##   #####    #####  "]
FAIL_LETTERS = ["#######     ##      ######   ##     ", "##         ####       ##     ##     ",
                "##        ##  ##      ##     ##     ", "#####    ##    ##     ##     ##     ",
                "##       ########     ##     ##     ", "##       ##    ##     ##     ##     ",
                "##       ##    ##   ######   ###### "]
BANNER_ROWS, BANNER_COLS = range(12, 23), range(18, 62)

def base_attr(r, c):
    if r == 0 and c <= 27:
        return TITLE_RED if c == 15 else TITLE
    if r == 24:
        return BOTTOM
    return MAIN


def fields(text, row):
    """The slices of one row named by the form, checked against their
    expressions; returns {first column: slice} or raises with the row."""
    out = {}
    for a, b, rx in FORM[row]:
        s = text[a:b + 1]
        assert re.fullmatch(rx, s), f'row {row} columns {a}-{b}: {s!r} does not match {rx!r}\n{text!r}'
        out[a] = s
    return out


def check_form(cells, message=None, attrs=None, bottom=True):
    """Checks the header block and the bottom line of the form against the
    layout, cell by cell, and the attributes of every cell. message: the 14
    expected rows 10-23 as strings (None: not checked). attrs: a function
    (row, col) -> expected attribute, or None when it is the base one. A cell
    whose attribute is given as a pair (fg, bg) with fg None (a decoded
    framebuffer cell of one colour) is compared by background only."""
    text = text_of(cells)
    f = {r: fields(text[r], r) for r in FORM if bottom or r != 24}
    if message is not None:
        for i, want in enumerate(message):
            assert text[10 + i] == want.ljust(80), f'row {10 + i}: {text[10 + i]!r}, wanted {want!r}'
    bad = []
    for r in range(25):
        if (message is None and 10 <= r <= 23) or (r == 24 and not bottom):
            continue
        for c in range(80):
            want = (attrs and attrs(r, c)) or base_attr(r, c)
            got = cells[r][c][1]
            if isinstance(got, tuple):
                fg, bg = got
                ok = (want >> 4) == bg and (fg is None or fg == want & 15)
            else:
                ok = got == want
            if not ok:
                bad.append((r, c, text[r][c], got, want))
    assert not bad, f'cells with wrong attributes (row, col, char, got, wanted): {bad[:20]}'
    # A bar never holds more than p * 40 / 100 marks for the percentage p
    # beside it (it may lag while a tick is drawing it; check_bars_in_mirror
    # checks the exact rule on whole ticks).
    for r in (1, 2):
        pct = int(f[r][34].strip() or 0)
        marks = len(f[r][39].rstrip())
        assert pct <= 100 and marks <= pct * 40 // 100, (r, pct, marks)
    return text, f


def check_bars_in_mirror(serial):
    """Every periodic repaint of the progress lines (sent after the tick has
    drawn them) shows each bar with exactly p * 40 / 100 marks."""
    bars = re.findall(r'\x1b\[([23]);35H(?:\x1b\[0m)?([ \d]{2}\d)% (#*) *(?=\x1b|$)', serial)
    assert len(bars) >= 4, 'no periodic repaint of the progress lines'
    for row, pct, marks in bars:
        assert int(pct) <= 100 and len(marks) == int(pct) * 40 // 100, (row, pct, marks)
    return bars


def banner(letters, saved):
    """Rows 10-23 with the banner drawn over the saved message rows."""
    rows = [s.ljust(80) for s in saved]
    for r in BANNER_ROWS:
        line = ' ' * 44
        if 13 <= r <= 19:
            line = '     ' + letters[r - 13] + '   '
        elif r == 21:
            line = '     Press any key to remove this banner '.ljust(44)
        rows[r - 10] = rows[r - 10][:18] + line + rows[r - 10][62:]
    return rows


def banner_attr(colour):
    def attr(r, c):
        return colour if r in BANNER_ROWS and c in BANNER_COLS else None
    return attr


# -- the serial mirror -------------------------------------------------------

def compare_mirror(mirror, cells, rows, moving=(), main_bg=1):
    """The mirror's rows equal the VGA rows, translated (box characters to
    '|' and '-', the degree sign to '*', others to '?') and with reverse video
    where the background is not the main blue; cells in `moving` (row, first
    col, last col) may differ, since the mirror refreshes those every two
    seconds, but must still have the form's shape there."""
    skip = {(r, c) for r, a, b in moving for c in range(a, b + 1)}
    bad = []
    for r in rows:
        for c in range(80):
            if (r, c) in skip:
                continue
            code, attr = cells[r][c]
            bg = attr[1] if isinstance(attr, tuple) else (attr >> 4) & 7
            want = (tty_char(code), bg != main_bg)
            if mirror.cell(r, c) != want:
                bad.append((r, c, mirror.cell(r, c), want))
    assert not bad, f'mirror differs from VGA memory (row, col, mirror, VGA): {bad[:20]}'
    shown = mirror.rows()
    for r in {r for r, _, _ in moving}:
        for a, b, rx in FORM[r]:
            if any((r, c) in skip for c in range(a, b + 1)):
                rx = ''.join(re.escape(TTY_MAP[ord(ch)]) if ord(ch) in TTY_MAP else ch for ch in rx)
                assert re.fullmatch(rx, shown[r][a:b + 1]), (r, a, shown[r])


MOVING = [(1, 34, 78), (2, 34, 78), (3, 36, 79), (4, 39, 79), (5, 39, 79), (7, 50, 57), (7, 77, 77), (8, 7, 41), (8, 51, 59)]


# -- helpers ---------------------------------------------------------------

def mirror_caught_up(g, mirror, rows, moving=(), main_bg=1, shot=None, check=None, timeout=120):
    """Freezes the guest until the serial mirror shows what VGA memory shows
    on rows (compare_mirror; the program sends a region on the serial line
    after drawing it, and a busy host may hold back the bytes) and, with
    check, check(cells) passes too (a field caught while it is drawn).
    Returns the cells and, with shot (a path), the screenshot taken with
    them."""
    deadline = time.time() + timeout
    while True:
        with g.frozen():
            cells = g.screen_cells()
            png = g.screenshot(shot) if shot else None
            mirror.feed(g.serial())
        try:
            if check:
                check(cells)
            compare_mirror(mirror, cells, rows, moving, main_bg)
            return cells, png
        except AssertionError:
            if time.time() > deadline:
                raise
        time.sleep(0.2)


def memory_mb(size):
    """The memory size the form shows: the usable pages to the nearest MB."""
    pages = sum((b >> 12) - ((a + 0xFFF) >> 12) for a, b in expected_ram('pc', size))
    return (pages * 4 + 512) // 1024


def status_word(text):
    return text[7][68:75]


def symbol(name):
    out = subprocess.run(['nm', ELF], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        p = line.split()
        if p[-1] == name:
            return int(p[0], 16)
    raise AssertionError(f'{name} not in {ELF}')


def text_section():
    out = os.path.join(tempfile.mkdtemp(prefix='kvtext'), 'text.bin')
    subprocess.run(['objcopy', '-O', 'binary', '--only-section=.text', ELF, out], check=True)
    data = open(out, 'rb').read()
    os.unlink(out)
    return data


# -- screenshots ---------------------------------------------------------------

def check_text_screenshot(path, cells):
    """A screenshot of VGA text mode (720 x 400, cells of 9 x 16 pixels, drawn
    with the adapter's own font) agrees with the cells of text memory: each
    cell shows only its attribute's two colours, a space only its background
    (so no text cursor either), any other character some foreground."""
    w, h, px = read_png(path)
    assert (w, h) == (720, 400)
    bad = []
    for r in range(25):
        for c in range(80):
            code, attr = cells[r][c]
            fg, bg = attr & 15, (attr >> 4) & 7
            seen = {colour_index(px[r * 16 + y][c * 9 + x], exact=False) for y in range(16) for x in range(9)}
            want = {bg} if code in (0x20, 0) else {fg, bg}
            if seen != want and not (code != 0x20 and seen == {fg}):
                bad.append((r, c, chr(code), sorted(seen), sorted(want)))
    assert not bad, f'screenshot cells (row, col, char, colours, wanted): {bad[:20]}'


# -- the tests -----------------------------------------------------------------

@pytest.mark.slow(60)
def test_form_during_a_run_and_the_pass_banner(guest, tmp_path):
    """Start-up, a pass in progress (VGA memory and the mirror agree), the end
    of the pass with the PASS banner, and the banner's removal by a key."""
    mirror = Mirror()
    g = guest(append=f'{CONSOLE} testlist=0,3,5', memory='32M', limit=600)
    # Start-up: the first whole form, before any test has moved a bar.
    cells = g.wait_cells(lambda t: t[24].startswith(HINT) and t[8][60:67] == 'Errors:', 120, 'form')
    text = text_of(cells)
    assert text[0][30:].rstrip() == 'QEMU Virtual CPU version 2.5+'
    check_form(cells, message=None)
    assert status_word(text) in ('Init.  ', 'Testing')

    # During the pass, at two moments.
    clocks = []
    for _ in range(2):
        if clocks:
            # The second look comes once the clock has moved on: ticks may be
            # more than a second apart on a busy host.
            g.wait_screen(lambda t: t[7][50:58] != text[7][50:58], 120, 'the clock moving on')
        # A periodic refresh of the status lines, once a test is under way.
        g.wait_serial(r'\x1b\[9;1HUsing: (All Cores|Core #)', timeout=120, start=mirror.fed)
        cells, shot = mirror_caught_up(g, mirror, range(25), MOVING, shot=str(tmp_path / 'text.png'),
                                       check=lambda c: check_form(c, message=[''] * 14))
        text, f = check_form(cells, message=[''] * 14)
        check_text_screenshot(shot, cells)
        assert status_word(text) == 'Testing'
        assert f[7][5].rstrip() == '1 Cores 1 Threads' and f[7][31] == 'Disabled   '
        assert f[8][7].rstrip() in ('All Cores', 'Core #0')
        assert int(f[8][51]) == 0 and int(f[8][68]) == 0
        assert f[3][36].strip() in ('0', '3', '5') and f[3][39].startswith('[') and f[4][39].strip()
        assert f[1][34].strip() and f[2][34].strip()
        assert f[5][9] == '%6sB  ' % f'{memory_mb(32 << 20)}M' and f[4][75] == ' [LM]'
        compare_mirror(mirror, cells, range(25), MOVING)
        h, m, sec = map(int, f[7][50].split(':'))
        clocks.append(h * 3600 + m * 60 + sec)
    assert clocks[1] > clocks[0]

    # The end of the first pass: PASS banner over the message area, and
    # "Pass" for the status word.
    cells = g.wait_cells(lambda t: t[13][23:59] == PASS_LETTERS[0], 400, 'PASS banner')
    g.pause()
    cells = g.screen_cells()
    shot = g.screenshot(str(tmp_path / 'pass.png'))
    g.resume()
    text, f = check_form(cells, message=banner(PASS_LETTERS, [''] * 14), attrs=banner_attr(0x02))
    check_text_screenshot(shot, cells)
    assert status_word(text) == 'Pass   ' and int(f[8][51]) >= 1

    # Any key removes it; the message area is as it was, and it stays away.
    g.send_key('spc')
    cells = g.wait_cells(lambda t: t[13].strip() == '', 60, 'banner removal')
    check_form(cells, message=[''] * 14)
    assert text_of(cells)[24].startswith(HINT), 'the key that removes the banner must do nothing else'
    passes = int(fields(text_of(cells)[8], 8)[51])
    g.wait_cells(lambda t: int(t[8][51:60]) > passes, 400, 'next pass')
    assert text_of(g.screen_cells())[13].strip() == ''

    # The status lines are repainted on the serial line in even seconds only
    # (the refresh period at 115200 baud is 2 s). The once-a-second block runs
    # on the tick after the one that first sees a new second, and that tick
    # re-arms it when it is itself the first of another second: the first two
    # ticks of the program, and any tick that follows a gap of more than a
    # second (a slow host), run it twice in one second, never more.
    seconds = [int(h) * 3600 + int(m) * 60 + int(s) for h, m, s in
               re.findall(r'\x1b\[8;1H(?:\x1b\[0m)?CPU: [^\x1b]{37}\| Time: ([ \d]\d):(\d\d):(\d\d)', g.serial())]
    shown = ' '.join(map(str, seconds))   # a string is reported whole, a list cut short
    assert len(seconds) >= 10 and all(s % 2 == 0 for s in seconds), shown
    assert seconds == sorted(seconds), shown
    assert max(seconds.count(s) for s in seconds) <= 2 and len(set(seconds)) >= 5, shown
    bars = check_bars_in_mirror(g.serial())
    assert {int(p) for _, p, _ in bars} & set(range(1, 100)), 'no bar seen part-way'


ROW_RX = re.compile(r' (?P<cpu>[ \d]\d)   (?P<pass>[ \d]{3}\d)   (?P<test>[ \d]\d)   (?P<addr>[0-9a-f]{12}) '
                    r'\((?P<size>\d+(?:\.\d+)?[KMGT]B)\) *$')


def test_injected_error_fail_banner_and_address_row(guest, tmp_path):
    """A cell that changes under test 4 (poked through the GDB stub): the
    status turns "Failed!", the FAIL banner covers rows 12-22, columns
    18-61 (and so the first error line beneath it), and once a key has
    removed it the error line shows every column in its place."""
    mirror = Mirror()
    g = guest(append=f'{CONSOLE} testlist=4', memory='64M', limit=400)
    g.wait_serial(r'#4  \[Moving inversions, 1s & 0s\]', timeout=120)
    # The test runs pass after pass: poke until a read of the word finds it.
    g.poke_until([(0x2000000, b'\x55\xaa\x55\xaa')], lambda: 'Failed!' in g.serial(), progress=g.screen_passes,
                 what='"Failed!" on the serial line', look=0.3)
    cells = g.wait_cells(lambda t: t[13][23:59] == FAIL_LETTERS[0], 60, 'FAIL banner')
    g.pause()
    cells = g.screen_cells()
    shot = g.screenshot(str(tmp_path / 'fail.png'))
    g.resume()
    check_text_screenshot(shot, cells)
    text, f = check_form(cells, message=None)
    assert status_word(text) == 'Failed!' and int(f[8][68]) >= 1
    assert text[10] == 'pCPU  Pass  Test  Failing Address        Expected  Found     Err Bits'.ljust(80)
    assert text[11] == '----  ----  ----  ---------------------  --------  --------  --------'.ljust(80)
    for r in BANNER_ROWS:
        for c in BANNER_COLS:
            assert cells[r][c][1] == 0x04, (r, c, cells[r][c])     # red on black
    assert text[13][23:59] == FAIL_LETTERS[0] and text[19][23:59] == FAIL_LETTERS[6]
    assert text[21][23:59] == 'Press any key to remove this banner '
    assert text[12][18:62] == ' ' * 44, 'the first error line lies under the banner'
    # QEMU's tables name the one memory device: "DIMM 0".
    assert re.fullmatch(r'[0-9a-f]{7} +\d+(?: DIMM 0)? *', text[12][62:]), text[12]

    g.send_key('spc')
    g.wait_cells(lambda t: t[13][23:59] != FAIL_LETTERS[0], 60, 'banner removal')
    # The serial line repaints the error area after the screen is drawn.
    cells, _ = mirror_caught_up(g, mirror, range(10, 24))
    text = text_of(cells)
    n_rows = [r for r in range(12, 24) if text[r].strip()]
    assert n_rows and n_rows == list(range(12, 12 + len(n_rows))), text[12:24]
    count = 0
    for r in n_rows:
        line = text[r]
        m = ROW_RX.match(line[:41])
        assert m, f'row {r}: {line!r}'
        assert (m['cpu'].strip(), m['test'].strip()) == ('0', '4')
        assert (m['addr'], m['size']) == ('000002000000', '32MB')
        assert line[41:49] in ('00000000', 'ffffffff'), line
        good, bad, xor = (int(line[a:a + 8], 16) for a in (41, 51, 61))
        assert line[49:51] == line[59:61] == line[69:71] == '  ', line
        assert bad == 0xaa55aa55 and xor == good ^ bad, line
        count = int(line[71:].split()[0])   # the memory module may follow the count
        # Both printed parts of the row are brown on blue; the gap between
        # them and the rest of the row keep the plain colours.
        left, right = len(line[:41].rstrip()), len(line.rstrip())
        assert [a for _, a in cells[r]] == ([BROWN_ON_BLUE] * left + [MAIN] * (41 - left) +
                                            [BROWN_ON_BLUE] * (right - 41) + [MAIN] * (80 - right)), line
    assert count <= int(fields(text[8], 8)[68])
    # The error area is repainted on the serial line at each update with errors.
    compare_mirror(mirror, cells, range(10, 24))


def test_many_errors_scroll_under_the_pinned_header(guest):
    """More distinct failing words than the list has rows: the lines scroll
    up through rows 12-23 in the order found, while the two header rows stay,
    and the counts on the lines rise to the count on row 8."""
    g = guest(append=f'{CONSOLE} testlist=4 nobigstatus', memory='64M', limit=600)
    g.wait_serial(r'#4  \[Moving inversions, 1s & 0s\]', timeout=120)
    addrs = [0x2000000 + i * 0x10000 for i in range(16)]
    for a in addrs:
        # Each word is found before the next is spoiled, so the list is in
        # order. (A write of the test may cover a poke before it is read.)
        g.poke_until([(a, b'\x55\xaa\x55\xaa')], lambda a=a: ('%012x' % a) in g.serial(), progress=g.screen_passes,
                     what=f'error line for {a:#x}', look=0.3)
    time.sleep(1)
    g.pause()
    cells = g.screen_cells()
    g.resume()
    text, f = check_form(cells, message=None, bottom=False)
    # Scrolling a full area clears the single-step hint's place, and with it
    # the version, in the bottom line's colours.
    assert text[24] == HINT.ljust(80) and [a for _, a in cells[24]] == [BOTTOM] * 80
    assert text[10].startswith('pCPU  Pass  Test  Failing Address') and text[11].startswith('----  ----')
    shown, counts = [], []
    for r in range(12, 24):
        m = ROW_RX.match(text[r][:41])
        assert m, f'row {r}: {text[r]!r}'
        shown.append(int(m['addr'], 16))
        counts.append(int(text[r][71:].split()[0]))
    # Repeats of one word with the same bits make no new line, so every line
    # is one poked word, and the last twelve found are the ones shown.
    assert shown == sorted(shown) and set(shown) <= set(addrs) and shown[-1] == addrs[-1], [hex(a) for a in shown]
    assert len(set(shown)) >= 6
    assert counts == sorted(counts) and counts[-1] <= int(f[8][68]), counts


def test_keys_scroll_lock_and_escape(guest):
    """Space turns the scroll lock on and off ("unlock"/"lock  " over the
    hint); Escape reboots (the "Rebooting..." line lasts too short a time to
    be read before QEMU ends)."""
    g = guest(append=f'{CONSOLE} testlist=1 nobigstatus', memory='32M', limit=240)
    g.wait_serial(r'\x1b\[9;1H(?:\x1b\[0m)?Using: (All Cores|Core #)', timeout=120)
    mirror = Mirror()
    g.send_key('spc')
    cells = g.wait_cells(lambda t: t[24][48:54] == 'unlock', 60, 'scroll lock on')
    assert [a for _, a in cells[24]] == [BOTTOM] * 80
    assert text_of(cells)[24][:48] == HINT[:48]
    # The terminal shows the word too, in the bottom line's reverse video.
    assert wait_until(lambda: mirror.feed(g.serial()).rows()[24][41:54] == 'Scroll unlock', 30), \
        mirror.rows()[24]
    assert mirror.reverse(24, 50)
    g.send_key('spc')
    cells = g.wait_cells(lambda t: t[24][48:54] == 'lock  ', 60, 'scroll lock off')
    assert [a for _, a in cells[24]] == [BOTTOM] * 80
    assert wait_until(lambda: mirror.feed(g.serial()).rows()[24][41:54] == 'Scroll lock  ', 30), \
        mirror.rows()[24]
    assert g.running()
    g.send_key('esc')
    assert g.wait_exit(120) is not None, 'no reboot after Escape'


def test_serial_user_sees_the_header_while_the_prompt_waits(guest):
    """While the start prompt waits the terminal shows the whole screen:
    the header with what is known of the machine, not the prompt alone."""
    g = guest(append=f'{CONSOLE} testlist=1', memory='32M', limit=240)
    mirror = Mirror()
    assert wait_until(lambda: 'Press <F1> to configure' in mirror.feed(g.serial()).rows()[18], 120), \
        show(mirror.rows())

    # The prompt's row is sent as it is drawn, the whole screen just after:
    # caught between the two the mirror still lacks the header, so look
    # again while the prompt waits.
    def caught_up():
        with g.frozen():
            screen = g.screen_text()
            rows = mirror.feed(g.serial()).rows()
        assert 'Press <F1> to configure' in screen[18], ('the prompt ended before the header came', show(rows))
        same = rows[:10] == [as_mirrored(r) for r in screen[:10]] and rows[24] == as_mirrored(screen[24])
        return same and rows

    rows = wait_until(caught_up, 60)
    assert rows, show(mirror.rows())
    assert rows[0].startswith('      Korvandell v9.00') and 'Memory  :' in rows[5], show(rows[:10])
    assert 'Pass:' in rows[8], show(rows[:10])
    g.type_serial('\r')
    # The run goes on (a pass of test 1 over 32 MiB is over in a moment, so
    # the status may already say how it ended).
    g.wait_screen(r'Status: (Testing|Pass)', 60)


def test_dark_mode(guest, tmp_path):
    """With "dark" the form is drawn on black, the bottom line's text black on
    grey; the mirror then shows reverse video exactly where the background is
    not black."""
    mirror = Mirror()
    g = guest(append=f'{CONSOLE} dark testlist=1', memory='32M', limit=240)
    g.wait_serial(r'\x1b\[9;1H(?:\x1b\[0m)?Using: (All Cores|Core #)', timeout=120)
    def dark(r, c):
        if r == 0 and c <= 27:
            return TITLE_RED if c == 15 else TITLE
        return 0x70 if r == 24 else 0x07
    cells, shot = mirror_caught_up(g, mirror, range(25), MOVING, main_bg=0, shot=str(tmp_path / 'dark.png'),
                                   check=lambda c: check_form(c, message=[''] * 14, attrs=dark))
    text, f = check_form(cells, message=[''] * 14, attrs=dark)
    assert status_word(text) == 'Testing'
    check_text_screenshot(shot, cells)
    compare_mirror(mirror, cells, range(25), MOVING, main_bg=0)
    assert mirror.cell(0, 0) == (' ', True) and mirror.cell(24, 1) == ('<', True) and mirror.cell(1, 0) == ('C', False)


GFX = [('1024x768x32', '', 0), ('1024x768x16', '', 0), ('800x600x24', '', 0), ('1024x768x32', ' screen.rhs-up', 1),
       ('1024x768x16', ' screen.lhs-up', 2)]


@pytest.mark.parametrize('mode,option,rotation', GFX,
                         ids=['32bpp', '16bpp', '24bpp-800x600', '32bpp-rhs-up', '16bpp-lhs-up'])
def test_framebuffer_shows_the_form(guest, tmp_path, mode, option, rotation):
    """Through GRUB with a VESA linear framebuffer: the screenshot, read back
    glyph by glyph with the program's own font, is the same form, centred,
    with the same colours as text mode; the rotation options turn it."""
    g = guest(path='grub', append=CONSOLE + option, gfxpayload=mode, memory='64M', limit=300)
    g.wait_serial(r'Status: Testing', timeout=180)
    mirror = Mirror()
    deadline = time.time() + 180
    while True:
        # The screenshot and the serial line at one moment; again while the
        # program is still drawing a field (glyph by glyph, slow on a busy
        # host) or the mirror is behind the screen.
        with g.frozen():
            shot = g.screenshot(str(tmp_path / 'screen.png'))
            mirror.feed(g.serial())
        cells, origin = decode_screen(shot, rotation, exact=not mode.endswith('16'))
        try:
            text, f = check_form(cells, message=[''] * 14)
            compare_mirror(mirror, cells, range(25), MOVING + [(7, 68, 74)])
            break
        except AssertionError:
            if time.time() > deadline:
                raise
    w, h = map(int, mode.split('x')[:2])
    assert origin == (((w - 640) // 2, (h - 400) // 2) if rotation == 0 else ((w - 400) // 2, (h - 640) // 2))
    assert status_word(text) == 'Testing' and text[0][30:].rstrip() == 'QEMU Virtual CPU version 2.5+'
    assert cells[0][15] == (ord('l'), (4, 7)) and cells[24][1] == (ord('<'), (1, 7))


def test_framebuffer_too_small_for_the_rotated_area(guest, tmp_path):
    """800 x 600 cannot hold the 400 x 640 rotated area: nothing is drawn
    (rather than past the framebuffer's end), while the run and the serial
    mirror go on."""
    g = guest(path='grub', append=CONSOLE + ' screen.rhs-up', gfxpayload='800x600x32', memory='32M', limit=300)
    start = g.wait_serial(r'Status: Testing', timeout=180).end()
    # A repaint of the status lines two seconds or more into the run.
    g.wait_serial(r'\x1b\[8;1H(?:\x1b\[0m)?CPU: [^\x1b]{37}\| Time: (?! 0:00:0[01])[ \d]\d:\d\d:\d\d', timeout=120,
                  start=start)
    g.pause()
    shot = g.screenshot(str(tmp_path / 'screen.png'))
    g.resume()
    w, h, px = read_png(shot)
    assert (w, h) == (800, 600)
    assert all(p != VGA_RGB[1] for row in px for p in row), 'the form was drawn on a framebuffer too small for it'
    assert g.running()


# (name, planted code, offset of the faulting instruction in it, type shown,
# CPU model: a long-mode one runs the 64-bit entry stubs, a Pentium III the
# 32-bit ones).
FAULTS = [
    ('ud2-long-mode', '0f0b', 0, 'Invalid Op', None, 1),
    ('divide-long-mode', '31c9f7f1', 2, 'Divide by 0', None, 1),         # xor ecx, ecx; div ecx
    ('divide-32-bit', '31c9f7f1', 2, 'Divide by 0', 'pentium3', 1),
    ('ud2-two-cpus', '0f0b', 0, 'Invalid Op', None, 2),
]


@pytest.mark.parametrize('name,code,at,kind,cpu,smp', FAULTS, ids=[f[0] for f in FAULTS])
def test_interrupt_report(guest, name, code, at, kind, cpu, smp):
    """A fault planted at the entry of do_tick (in both program homes) stops
    the run with the report: type, registers, stack words, code bytes, and
    the reboot prompt, on screen and on the serial line; a key reboots."""
    mirror = Mirror()
    offset, other_offset = symbol('_Z7do_ticki'), symbol('_Z11check_inputv')
    text = text_section()
    sig = text[offset:offset + 48]
    g = guest(append=CONSOLE, memory='64M', limit=300, cpu=cpu, smp=smp)
    g.wait_serial(r'Status: Testing', timeout=120)
    g.pause()
    mem = g.memsave(0, 64 << 20)
    homes = [m.start() for m in re.finditer(re.escape(sig), mem)]
    assert 1 <= len(homes) <= 2, [hex(h) for h in homes]
    # Both homes in the one stop; the guest runs on afterwards.
    g.poke_many([(h, bytes.fromhex(code)) for h in homes])
    g.wait_serial(r'Press any key to reboot\.\.\.', timeout=120)
    cells, _ = mirror_caught_up(g, mirror, range(10, 25))
    screen = text_of(cells)
    ip = int(screen[13][8:16], 16)
    esp = int(screen[19][30:38], 16)
    with g.frozen():
        stack = g.memsave(esp, 48)
        code_bytes = g.memsave(ip, 12)
        base = ip - at - offset
        other = g.memsave(base + other_offset, 48)
        planted = g.memsave(base + offset, len(code) // 2)

    check_form(cells, message=None, bottom=False)
    assert re.match(r'Unexpected interrupt on CPU (\d) ', screen[10]).group(1) in map(str, range(smp))
    assert screen[12][:25] == f'Type: {kind}'.ljust(25)
    # The fault is in do_tick of the copy the program runs from: the planted
    # home, or the other one it has moved to since (a move copies the code).
    assert base % 4096 == 0 and planted.hex() == code and other == text[other_offset:other_offset + 48]
    labels = ['  IP', '  CS', 'Flag', 'Code', '  DS', '  ES', '  SS']
    for i, lab in enumerate(labels):
        assert re.fullmatch(re.escape(lab) + r': [0-9a-f]{8} *', screen[13 + i][:25]), screen[13 + i]
    for i, reg in enumerate(['eax', 'ebx', 'ecx', 'edx', 'edi', 'esi', 'ebp', 'esp']):
        assert re.fullmatch(reg + r': [0-9a-f]{8} *', screen[12 + i][25:50]), screen[12 + i]
    assert int(screen[15][6:14], 16) & 2 and screen[14][6:14] == '00000010'   # EFLAGS bit 1; flat code segment
    if kind == 'Divide by 0':
        assert screen[14][30:38] == '00000000'         # ecx, the divisor
    assert screen[10][50:] == 'Stack:'.ljust(30)
    for i in range(12):
        want = '%08x %08x' % (esp + 4 * i, struct.unpack_from('<I', stack, 4 * i)[0])
        assert screen[22 - i][50:] == want.ljust(30), (i, screen[22 - i])
    assert screen[21][:50] == ('CS:IP: ' + ' '.join('%02x' % b for b in code_bytes)).ljust(50)
    assert code_bytes.hex().startswith(code[2 * at:])
    assert screen[23].strip() == '' and screen[24] == 'Press any key to reboot...'.ljust(80)
    for c in range(80):
        assert cells[24][c][1] == MAIN
    # The machine stays frozen on the report: the other CPUs wait at the
    # tick's barrier for the reporting one, and nothing redraws the screen.
    time.sleep(2)
    assert g.screen_cells() == cells

    g.send_key('spc')
    assert g.wait_exit(120) is not None, 'no reboot after the key'
