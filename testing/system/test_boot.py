"""Every boot path reaches the program with the firmware memory map QEMU gave
it, at the load address of that path."""
import re

import pytest

from kvbench import expected_segments, wait_until

PM_LINE = re.compile(r'pm ([0-9a-f]{8}) - ([0-9a-f]{8})')


def screen_matches(g, pattern, count, timeout):
    """Waits until pattern matches count times on the VGA screen; returns the
    matches."""
    rx = re.compile(pattern)
    rows = g.wait_screen(lambda rows: sum(len(rx.findall(r)) for r in rows) >= count, timeout,
                         f'{count} x {pattern!r}')
    return [m for row in rows for m in rx.finditer(row)]


@pytest.mark.parametrize('path', ['kernel', 'grub'])
@pytest.mark.parametrize('mem', ['256M', '6G'])
def test_memory_map_on_screen_and_serial(guest, path, mem):
    size = int(mem[:-1]) << (20 if mem.endswith('M') else 30)
    want = expected_segments('pc', size)
    g = guest(path=path, memory=mem, append='trace nopause log=ttyS0,115200', limit=300)
    found = screen_matches(g, PM_LINE.pattern, len(want), 180)
    got = [(int(m.group(1), 16), int(m.group(2), 16)) for m in found]
    assert len(got) == len(want), '\n'.join(g.screen_text())
    for (start, end), (wstart, wend) in zip(got, want):
        assert start == wstart
        # The page heaps take their pages from the top of their segments.
        assert wend - 16 <= end <= wend
    assert 'Korvandell v9.00' in g.screen_text()[0]
    # Trace mode holds the message area once it is full (scroll lock);
    # Space lets the run go on.
    g.send_key('spc')
    # COM1 carries the machine-readable log with the same memory size.
    m = g.wait_serial(r'ev=info mem_mb=(\d+)\r', timeout=90)
    assert int(m.group(1)) == sum(e - s for s, e in want) // 256
    assert 'ev=start version=9.00' in g.serial()


@pytest.mark.parametrize('path,load', [('kernel', 0x100000), ('grub', 0x100000)])
def test_runs_where_it_was_loaded(guest, path, load):
    """The Linux paths load the image at 1 MiB, which stays the program's low
    home while it tests everything above 4 MiB."""
    g = guest(path=path, memory='128M', append='trace nopause', limit=200)
    found = screen_matches(g, r' low_load_addr ([0-9a-f]{8})', 1, 60)
    assert found, '\n'.join(g.screen_text())
    assert int(found[0].group(1), 16) == load


@pytest.mark.parametrize('mem', ['256M', '6G'])
def test_floppy_runs_at_64k(guest, image, mem):
    """The floppy path has no command line: the screen is all there is. The
    boot sector puts the image at 64 KiB; the program tests from there (its
    low home) with the memory size QEMU gave it."""
    size = int(mem[:-1]) << (20 if mem.endswith('M') else 30)
    want = expected_segments('pc', size)
    g = guest(path='floppy', memory=mem, limit=300)
    g.wait_screen(r'Status: Testing', 120)
    shown = screen_matches(g, r'Memory  : +([0-9.]+)([KMG])B', 1, 30)
    assert shown, '\n'.join(g.screen_text())
    kib = sum(e - s for s, e in want) * 4
    value, unit = float(shown[0].group(1)), shown[0].group(2)
    scale = {'K': 1, 'M': 1 << 10, 'G': 1 << 20}[unit]
    # The status line shows the size in three significant digits.
    assert value * scale <= kib < (value + 0.01 if value < 10 else value + 1) * scale
    # The entry code at 64 KiB is the image's own (it holds no relocated
    # words; the interrupt entry's far pointer further on is written at run
    # time).
    text = open(image, 'rb').read()[0x1000:0x1200]
    assert wait_until(lambda: g.memsave(0x10000, len(text)) == text, 60, 0.5), 'the image is not at 64 KiB'
