#!/usr/bin/python3
"""Records the serial logs the parser tests read: real runs of the image in
QEMU through the system tests' bench. Run from the source tree after make:

    watch/tests/logs/record.py [NAME ...]

Each log is the serial line's bytes as QEMU sent them (logfile of the
serial chardev), unchanged."""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, 'testing', 'system'))
import kvbench  # noqa: E402

PLANT = 0x2000          # free conventional memory, identity-mapped
UD2 = b'\x0f\x0b'
STUCK = 0x2000000


def keep(g, name):
    g.drain_serial()
    shutil.copy(g.ser_log, os.path.join(HERE, name))


def passes():
    """Two clean passes over three tests, long enough for progress ticks."""
    with kvbench.Guest(append='log=ttyS0,115200 maxpasses=2 testlist=3,4,6 nopause', memory='96M',
                       limit=600) as g:
        g.wait_done(540)
        keep(g, 'passes.log')


def stuck():
    """A bit stuck at one from the first instruction on: found by both tests."""
    with kvbench.Guest(append='log=ttyS0,115200 maxpasses=1 testlist=4,6 nopause', memory='64M',
                       extra=['-S'], limit=300) as g:
        g.stuck_bits(STUCK, 0x100, 0x100)
        g.wait_done(240)
        keep(g, 'stuck.log')


def lists():
    """Two passes over a stuck bit: error lines that name the module, and
    the lists of failing cells at the end of each pass."""
    with kvbench.Guest(append='log=ttyS0,115200 maxpasses=2 testlist=4,6 nopause', memory='64M',
                       extra=['-S'], limit=300) as g:
        g.stuck_bits(STUCK, 0x100, 0x100)
        g.wait_done(240)
        keep(g, 'lists.log')


def reset():
    """A machine reset in the middle of its first run; the next boot runs to
    its end."""
    with kvbench.Guest(append='log=ttyS0,115200 maxpasses=1 testlist=4,6 nopause', memory='64M',
                       reboot=True, limit=300) as g:
        m = g.wait_serial(r'ev=test_start test=6 [^\r]*\r\n', timeout=120)
        g.qmp.cmd('system_reset')
        g.wait_serial(r'ev=done [^\r]*\r\n', timeout=200, start=m.end())
        g.qmp.cmd('quit')
        g.wait_exit(30)
        keep(g, 'reset.log')


def interrupt():
    """An invalid instruction during a logged run: the "interrupt" line, then
    the reboot without a key."""
    with kvbench.Guest(append='log=ttyS0,115200 maxpasses=1 testlist=3 nopause', memory='64M', limit=200) as g:
        g.wait_serial(r'ev=test_start test=3 [^\r]*\r\n', timeout=90)
        g.poke_many([(PLANT, UD2)], jump=PLANT)
        g.wait_exit(150)
        keep(g, 'interrupt.log')


def mirror():
    """The screen mirror of a run with console=: what a stream carries when
    a machine was booted for a terminal instead of the log."""
    with kvbench.Guest(append='console=ttyS0,115200 testlist=4 nopause', memory='64M', limit=200) as g:
        g.wait_serial(r'Pass: +1 ', timeout=150)
        g.pause()
        keep(g, 'mirror.log')


ALL = {'passes': passes, 'stuck': stuck, 'lists': lists, 'reset': reset, 'interrupt': interrupt, 'mirror': mirror}

if __name__ == '__main__':
    for name in sys.argv[1:] or ALL:
        ALL[name]()
        print(name, os.path.getsize(os.path.join(HERE, name + '.log')), 'bytes')
