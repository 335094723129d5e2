"""Whole runs under QEMU, judged by the machine-readable serial log: passes,
tests, memory size, the verdict and the reboot at the end."""
import pytest

import kvlog
from kvbench import expected_segments, run_to_done, usable_mb
from kvlog import check_passes

QUICK_TESTS = [0, 1, 2, 4, 5, 6, 9]


@pytest.mark.slow(70)
@pytest.mark.parametrize('path', ['kernel', 'grub'])
def test_two_passes_of_the_quick_tests(guest, path):
    tests = ','.join(map(str, QUICK_TESTS))
    g, events, status = run_to_done(guest, f'log=ttyS0,115200 maxpasses=2 nopause testlist={tests}', 900,
                                    path=path, memory='32M')
    check_passes(events, 2, QUICK_TESTS)
    info = {k: v for e in kvlog.of(events, 'info') for k, v in e.items()}
    assert int(info['mem_mb']) == usable_mb('pc', 32 << 20)
    start = kvlog.of(events, 'start')[0]
    assert (start['version'], start['arch']) == ('9.00.5be27f0', 'x32')
    names = {e['test']: e['name'] for e in kvlog.of(events, 'test_start')}
    assert names['0'] == 'Address test, walking ones, no cache'
    assert names['9'] == 'Moving inversions, 32 bit pattern'
    # With -no-reboot the reboot at the end of the logged run ends QEMU.
    assert status == 0


def test_testlist_selects_the_tests(guest):
    g, events, status = run_to_done(guest, 'log=ttyS0,115200 maxpasses=1 nopause testlist=1,6', 600, memory='64M')
    check_passes(events, 1, [1, 6])


@pytest.mark.parametrize('cpu,machine', [('qemu64', 'pc'), ('pentium3', 'pc'), ('pentium', 'pc')])
def test_memory_above_4gib(guest, cpu, machine):
    """6 GiB: the windows above 4 GiB are reached through the paging window
    with long mode or PAE; without PAE only the first 3 GiB can be tested,
    and the memory size and a note say so."""
    g, events, status = run_to_done(guest, 'log=ttyS0,115200 maxpasses=1 nopause testlist=0', 1200,
                                    memory='6G', cpu=cpu, machine=machine)
    check_passes(events, 1, [0])
    info = {k: v for e in kvlog.of(events, 'info') for k, v in e.items()}
    warnings = [e['msg'] for e in kvlog.of(events, 'warning')]
    if cpu == 'pentium':
        reach = (3 << 30) >> 12
        segs = expected_segments(machine, 6 << 30)
        tested = sum(min(e, reach) - s for s, e in segs if s < reach)
        beyond = sum(e - max(s, reach) for s, e in segs if e > reach)
        assert int(info['mem_mb']) == tested // 256
        assert warnings == [f"Memory from 3 GiB up is out of this CPU's reach: {(beyond + 255) // 256} MiB not tested"]
    else:
        assert int(info['mem_mb']) == usable_mb(machine, 6 << 30)
        assert warnings == []
