#!/usr/bin/python3
"""Makes the screenshots of the user guide (docs/images/*.png) from a real
run: the image booted in QEMU (TCG), cells made to fail the way a faulty
module's would (their words written through QEMU's GDB stub while test 4
runs), and the screen taken with QMP's screendump.

    docs/screenshots.py [--image build/korvandell.bin] [--out docs/images]

Takes about a minute. The pictures differ from run to run only in the
clock, the spinner and the error counts."""
import argparse
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'testing', 'system'))
import kvbench  # noqa: E402
from kvbench import wait_until  # noqa: E402

# Words that fail (in a 128 MiB machine), with what the cells read back.
FAILING = [(0x6000000, b'\x5a\xa5\x3c\xc3'), (0x6000004, b'\xff\xff\xfe\xff'), (0x6bcde40, b'\x00\x01\x00\x00'),
           (0x7000ffc, b'\x5a\xa5\x3c\xc3')]


ERROR_LINE = re.compile(r'^ +\d+ +\d+ +4 +[0-9a-f]{12} ')


def fail(g, until, timeout=120):
    """Makes the words fail until until(rows) holds."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        g.poke_many(FAILING)
        if wait_until(lambda: until(g.screen_text()), 2, 0.1):
            return
    raise SystemExit('the screen never showed what was expected:\n' + kvbench.show(g.screen_text()))


def shoot(image, out, name, append, steps):
    g = kvbench.Guest(image=image, append=append, memory='128M', smp=2, limit=300)
    g.start()
    try:
        g.wait_screen(r'Test #4 ', 120)
        for step in steps:
            step(g)
        path = os.path.join(out, name)
        with g.frozen():
            g.screenshot(path)
        print(path)
    finally:
        g.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('--image', default=kvbench.DEFAULT_IMAGE)
    p.add_argument('--out', default=os.path.join(HERE, 'images'))
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    run = 'nopause testlist=4'
    # The FAIL banner of the first error, over the first error lines.
    shoot(a.image, a.out, 'fail-banner.png', run,
          [lambda g: fail(g, lambda rows: rows[13][23:59] == '#######     ##      ######   ##     ')])
    # The error lines once the banner is gone: every failing word, the
    # running count at the end of each line.
    shoot(a.image, a.out, 'failing-run.png', run + ' nobigstatus',
          [lambda g: fail(g, lambda rows: sum(bool(ERROR_LINE.match(r)) for r in rows[12:24]) >= 4)])
    # The memmap list, plain and for a grub.cfg line.
    shoot(a.image, a.out, 'memmap-list.png', run + ' nobigstatus reportmode=memmap',
          [lambda g: fail(g, lambda rows: rows[12].startswith('memmap=0x8$0x6000000,0x4$0x6bcde40,0x4$0x7000ffc'))])


if __name__ == '__main__':
    main()
