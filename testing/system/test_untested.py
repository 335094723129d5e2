"""Runs that used to test nothing, or to hang, under QEMU (TCG): a test list
that selects no test, and a NUMA node whose single CPU has more than one
block of memory in a window; and the AVX2 kernels, which the image chooses
with QEMU's "max" model after its entry code set up the AVX state on every
CPU: the lane generator's, and bit fade's random pattern finding a stuck
bit."""
import re

import pytest

import kvlog
from kvlog import check_passes

LOG = 'log=ttyS0,115200 nopause'
NOTE = 'No test selected: running the default tests'


@pytest.mark.parametrize('testlist', ['testlist=99', 'testlist=', 'testlist=-1'])
def test_a_test_list_that_selects_nothing_runs_the_default_tests(guest, testlist):
    """The run says so on the screen and in the log and tests with the
    default list: it starts with test 0 and goes on with test 2 (1 is off by
    default). A whole default pass waits minutes in the bit fade test, so
    the run is followed up to the start of test 2."""
    g = guest(append=f'{LOG} {testlist}', memory='32M', limit=450)
    g.wait_serial(r'ev=test_start test=2 ', timeout=360)
    events = kvlog.parse(g.serial())
    warnings = kvlog.of(events, 'warning')
    assert [w['msg'] for w in warnings] == [NOTE]
    names = [e['ev'] for e in events]
    assert names.index('warning') < names.index('pass_start')
    seq = [(e['ev'], e.get('test')) for e in events if e['ev'] in ('test_start', 'test_end')]
    assert seq == [('test_start', '0'), ('test_end', '0'), ('test_start', '2')]
    g.wait_screen(re.escape(NOTE), 90)


def test_unknown_boot_options_are_said_at_start_up(guest):
    """A mistyped option and a value its option does not know change nothing
    and are said on the screen and in a warning line; the run goes on as
    the rest of the line asks."""
    note = 'Unknown boot options ignored: nosmpp reportmode=adress'
    g = guest(append=f'{LOG} nobigstatus testlist=0 nosmpp reportmode=adress', memory='32M', limit=300)
    g.wait_serial(r'ev=pass_end pass=0 [^\r]*\r\n', timeout=180)
    events = kvlog.parse(g.serial())
    assert [w['msg'] for w in kvlog.of(events, 'warning')] == [note]
    names = [e['ev'] for e in events]
    assert names.index('warning') < names.index('pass_start')
    assert kvlog.of(events, 'pass_end')[0]['status'] == 'pass'
    g.wait_screen(r'^ 0  ' + re.escape(note) + ' *$', 90)


def test_numa_node_with_one_cpu_and_more_than_a_block_in_a_window(guest):
    """Node 0 holds 640 MiB and CPU 0, node 1 128 MiB and CPU 1. In window 1
    (4 MiB to 1 GiB) CPU 0 walks node 0's 636 MiB in two blocks of at most
    512 MiB and ticks twice per walk; CPU 1 has no share there and must tick
    twice as well, or the two CPUs meet at different barriers and the run
    hangs in test 4."""
    numa = ['-object', 'memory-backend-ram,id=m0,size=640M', '-object', 'memory-backend-ram,id=m1,size=128M',
            '-numa', 'node,nodeid=0,memdev=m0,cpus=0', '-numa', 'node,nodeid=1,memdev=m1,cpus=1',
            '-numa', 'dist,src=0,dst=1,val=20']
    g = guest(append=f'{LOG} maxpasses=1 testlist=4 numa', memory='768M', smp=2, numa=numa, limit=1000)
    check_passes(g.wait_done(900), 1, [4])


def test_the_avx2_lane_kernels_on_every_cpu(guest):
    """Random moving inversions, whose lane generator has AVX2 kernels, on
    two CPUs of QEMU's "max" model: the entry code turns on the AVX state on
    both and the kernels use it (the other runs, with "qemu64", take the
    SSE2 ones). The pass passes, and no CPU's stack runs over its guard."""
    g = guest(append=f'{LOG} testlist=5', memory='24M', smp=2, cpu='max', limit=700)
    m = g.wait_serial(r'ev=pass_end pass=0 [^\r]*\r\n', timeout=600)
    # The first pass's lines: the run goes on, and the next pass may have
    # begun by the time the line is read.
    events = kvlog.parse(g.serial()[:m.end()])
    seq = [(e['ev'], e.get('test')) for e in events if e['ev'] in ('test_start', 'test_end')]
    assert seq == [('test_start', '5'), ('test_end', '5')]
    end = kvlog.of(events, 'pass_end')[0]
    assert (end['errors'], end['status']) == ('0', 'pass')
    rows = g.screen_text()
    assert not any('stack overflow' in r for r in rows), rows



def test_the_avx2_bit_fade_kernels_find_a_stuck_bit_in_a_random_round(guest):
    """Bit fade's four rounds on QEMU's "max" model, whose random pattern
    (fmix32 of the pass's seed and each word's address) the AVX2 kernels
    fill and check, on the virtual clock, with one bit of one word stuck at
    one: the round of zeros finds it (the log's error line, the first of the
    test, gives the word, the zero written and the bit found), the round of
    ones cannot, and of the two random rounds exactly the one whose pattern
    holds a zero there finds it: two errors in the pass."""
    addr, bit = 0x1400000, 0x100
    g = guest(append=f'{LOG} maxpasses=1 testlist=10', memory='32M', smp=2, cpu='max', extra=['-S'],
              virtual_clock=True, limit=600)
    stuck = g.stuck_bits(addr, bit, bit)
    events = g.wait_done(540)
    assert stuck.hits == 4 and stuck.error is None   # one fill of the word per round
    errors = [(e['test'], e['addr'], e['expect'], e['actual']) for e in kvlog.of(events, 'error')]
    assert errors == [('10', hex(addr), '0x0', hex(bit))]
    assert [e['errors'] for e in kvlog.of(events, 'test_end')] == ['2']
    end = kvlog.of(events, 'pass_end')[0]
    assert (end['errors'], end['status']) == ('2', 'fail')


@pytest.mark.parametrize('cpu', ['max', None], ids=['avx2', 'sse2'])
def test_bus_stress_kernels_report_every_read_of_a_stuck_bit(guest, cpu):
    """Bus stress's four rounds with one bit of one word stuck at one, on
    QEMU's "max" model (the AVX2 burst kernels) and its default one (SSE2).
    Its fills and checks write random words there; a check writes the
    complement of what it expects, so a write that is the complement of the
    one before it marks a read of the word, and each such read of a value
    whose bit is zero must be an error: the count matches exactly, and the
    first error (the log's line) gives the value written then and the bit
    found."""
    addr, bit = 0x1400000, 0x100
    g = guest(append=f'{LOG} maxpasses=1 testlist=3', memory='32M', smp=2, cpu=cpu, extra=['-S'],
              virtual_clock=True, limit=600)
    stuck = g.stuck_bits(addr, bit, bit)
    events = g.wait_done(540)
    w = stuck.written
    assert stuck.error is None and len(w) >= 8, w
    misread = [w[k - 1] for k in range(1, len(w)) if w[k] == w[k - 1] ^ 0xFFFFFFFF and not w[k - 1] & bit]
    assert misread, f'no check read a zero in the stuck bit: {[hex(v) for v in w]}'
    errors = [(e['test'], e['addr'], e['expect'], e['actual']) for e in kvlog.of(events, 'error')]
    assert errors == [('3', hex(addr), hex(misread[0]), hex(misread[0] | bit))]
    assert [e['errors'] for e in kvlog.of(events, 'test_end')] == [str(len(misread))]
    end = kvlog.of(events, 'pass_end')[0]
    assert (end['errors'], end['status']) == (str(len(misread)), 'fail')
