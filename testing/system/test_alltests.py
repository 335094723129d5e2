"""Every test of the table, alone and all together, through whole logged runs.
The default run uses a small memory so TCG stays quick, and a virtual guest
clock where the bit fade test would wait minutes of host time for its
fading; KV_LONG=1 adds the 512 MiB and 2 GiB runs with several CPUs, and
the bit fade test on the real clock."""
import os

import pytest

from kvbench import run_to_done
from kvlog import check_passes

LONG = bool(os.environ.get('KV_LONG'))
long_only = pytest.mark.skipif(not LONG, reason='set KV_LONG=1 for the large-memory runs')


@pytest.mark.parametrize('test', [3, pytest.param(7, marks=pytest.mark.slow(60)), 8,
                                  pytest.param(10, marks=pytest.mark.slow(60)),
                                  pytest.param(11, marks=pytest.mark.slow(70))])
def test_each_test_alone_two_passes(guest, test):
    # Bit fade waits 4 x 40 s in the first pass and 4 x 120 s in the second:
    # on the virtual clock those waits take seconds.
    g, events, status = run_to_done(guest, f'log=ttyS0,115200 maxpasses=2 nopause testlist={test}', 900,
                                    memory='64M', smp=2, virtual_clock=test == 10)
    check_passes(events, 2, [test])


@pytest.mark.slow(400)
def test_all_tests_together_two_passes(guest):
    tests = list(range(12))
    g, events, status = run_to_done(guest, 'log=ttyS0,115200 maxpasses=2 nopause testlist=0,1,2,3,4,5,6,7,8,9,10,11',
                                    2400, memory='32M', smp=2, virtual_clock=True)
    check_passes(events, 2, tests)


@long_only
def test_bit_fade_on_the_real_clock(guest):
    g, events, status = run_to_done(guest, 'log=ttyS0,115200 maxpasses=2 nopause testlist=10', 1500,
                                    memory='64M', smp=2)
    check_passes(events, 2, [10])


@long_only
@pytest.mark.parametrize('mem,smp', [('512M', 1), ('2G', 4)])
@pytest.mark.parametrize('test', [3, 7, 8, 10, 11])
def test_each_test_alone_large(guest, mem, smp, test):
    g, events, status = run_to_done(guest, f'log=ttyS0,115200 maxpasses=2 nopause testlist={test}', 5400,
                                    memory=mem, smp=smp)
    check_passes(events, 2, [test])


@long_only
@pytest.mark.parametrize('mem,smp', [('512M', 1), ('2G', 4)])
def test_all_tests_large(guest, mem, smp):
    g, events, status = run_to_done(guest, 'log=ttyS0,115200 maxpasses=2 nopause testlist=0,1,2,3,4,5,6,7,8,9,10,11',
                                    5400, memory=mem, smp=smp)
    check_passes(events, 2, list(range(12)))
