"""Several CPUs under QEMU (TCG): every CPU is started and takes its share of
memory, the sequencing modes move the master CPU, waiting CPUs halt when
asked to, and NUMA awareness keeps each CPU on its own node's memory.

Which CPU tested which word is read from the program's own reports: a word
changed through QEMU's GDB stub (as a failing cell would change) is reported
by the CPU whose share holds it, in the address-mode error list on screen
("pCPU  Pass  Test  Failing Address ...") and in the log's "error" line.
The master of a test is read from the status display's "Core #" field.
"""
import os
import re
import struct
import threading
import time

import pytest

import kvbench
import kvlog
from kvbench import GdbStub, expected_ram
from kvlog import check_passes

LOG = 'log=ttyS0,115200 nopause'
# A lean list: a master-only test (walking ones, caches off) and two
# parallel tests that each CPU runs over its own share.
QUICK_TESTS = [0, 4, 8]
MIB = 1 << 20
# The page heap takes at most this much from the top of the highest segment.
HEAP_MAX = 64 << 10
# The program's high home starts at 4 MiB and runs there while window 0 is
# tested; words below this are not changed from outside.
SAFE_LOW = 8 * MIB
# An error line of the address-mode list: CPU, pass, test, physical address
# (size), expected, found, failing bits, running error count.
# The line may end with the memory module the firmware's tables name.
ERROR_ROW = re.compile(r'^\s*(\d+)\s+(\d+)\s+(\d+)\s+([0-9a-f]{12}) \([^)]*\)\s+'
                       r'([0-9a-f]{8})  ([0-9a-f]{8})  ([0-9a-f]{8})  (\d+)(?: [ -~]+?)?\s*$')


def smp_field(rows):
    return rows[7][31:42].rstrip()


def using_field(rows):
    return rows[8][7:16].rstrip()


def wait_done(g, timeout):
    return g.wait_done(timeout)


def shares(lo, hi, ncpus, align=16):
    """The shares calculate_chunk gives ncpus CPUs of the segment [lo, hi):
    equal aligned parts, the last CPU's running to the end."""
    chunk = ((hi - lo) // ncpus) & ~(align - 1)
    return [(lo + k * chunk, lo + (k + 1) * chunk if k < ncpus - 1 else hi) for k in range(ncpus)]


def owner(addr, lo, hi, ncpus):
    for k, (a, b) in enumerate(shares(lo, hi, ncpus)):
        if a <= addr < b:
            return k
    return None


def targets_in_shares(cpus, lo, hi, ncpus):
    """For each CPU, a word in the middle of its share that belongs to the
    same CPU whatever the page heap took from the top of the segment."""
    out = {}
    for k in cpus:
        a, b = shares(lo, hi, ncpus)[k]
        addr = (a + b) // 2 & ~3
        assert addr >= SAFE_LOW
        assert owner(addr, lo, hi, ncpus) == owner(addr, lo, hi - HEAP_MAX, ncpus) == k
        out[addr] = k
    return out


def error_lines(rows):
    """The (CPU, address) pairs of the error list, or None for a screen read
    while the list scrolled (a row then holds the start of one line and the
    end of another: the running counts of the rows must rise)."""
    lines = []
    for row in rows[12:24]:
        m = ERROR_ROW.match(row)
        if not m:
            continue
        good, bad, xor = (int(m.group(i), 16) for i in (5, 6, 7))
        if good ^ bad != xor:
            return None
        lines.append((int(m.group(8)), int(m.group(1)), int(m.group(4), 16)))
    counts = [n for n, _, _ in lines]
    if counts != sorted(set(counts)):
        return None
    return {(cpu, addr) for _, cpu, addr in lines}


def inject_errors(g, addrs, timeout):
    """Changes the words at addrs, all in one stop of the guest, each time to
    a new value that no pattern of the 8-bit pattern test has (those repeat
    one byte four times), and reads the error list from the screen until
    every word has an error line; the words not yet seen are changed again.
    The run goes on pass after pass, so a word a test wrote over before
    reading it gets its next chance, however slow the host. Returns the
    (CPU, physical address) pairs of the error lines seen meanwhile."""
    seen = set()
    deadline = time.time() + timeout
    pending = sorted(addrs)
    i = 0
    while pending:
        assert time.time() < deadline, f'no error line for {[hex(a) for a in pending]} within {timeout} s; ' \
            f'saw {sorted(seen)}'
        value = 0x12345678 ^ ((i & 0xFF) << 24)
        i += 1
        g.poke_many([(a, struct.pack('<I', value)) for a in pending])
        for _ in range(10):
            lines = error_lines(g.screen_text())
            if lines:
                seen |= lines
            found = {a for _, a in seen}
            if any(a in found for a in pending):
                break
            time.sleep(0.05)
        pending = [a for a in pending if a not in {a for _, a in seen}]
    return seen


# -- every CPU starts and works ---------------------------------------------

@pytest.mark.parametrize('ncpus', [1, 2, 4, 16, 64, pytest.param(255, marks=pytest.mark.slow(60))])
def test_every_cpu_starts_and_the_run_passes(guest, ncpus):
    """-smp N: all N CPUs are found and started (a CPU that does not arrive
    stops the program before testing), the SMP field counts them (one CPU:
    "Disabled"), the
    parallel tests run on all cores and the logged pass ends clean."""
    tests = ','.join(map(str, QUICK_TESTS))
    # Starting 255 CPUs on a host with two cores takes minutes: the CPUs
    # already started poll for the start of testing.
    wait = 60 + 2 * ncpus
    g = guest(append=f'{LOG} maxpasses=1 testlist={tests}', memory='32M', smp=ncpus, limit=2 * wait + 60)
    g.wait_serial(r'ev=test_start test=4', timeout=wait)
    rows = g.wait_screen(lambda r: using_field(r) == 'All Cores', 120, 'All Cores')
    # A machine with one CPU has SMP switched off.
    assert smp_field(rows) == (f'{ncpus}T (PAR)' if ncpus > 1 else 'Disabled'), '\n'.join(rows)
    assert using_field(rows) == 'All Cores', '\n'.join(rows)
    assert not any('Failed to start CPU core' in r for r in rows)
    events = wait_done(g, wait)
    check_passes(events, 1, QUICK_TESTS)


def test_nosmp_tests_on_the_boot_cpu_alone(guest):
    """"nosmp" on a machine with four CPUs: the SMP field says "Disabled",
    the other CPUs are never started (their vCPUs stay idle through a
    parallel test) and the pass ends clean."""
    g = guest(append=f'{LOG} maxpasses=2 testlist=4,8 nosmp', memory='32M', smp=4, limit=600,
              extra=['-name', 'nosmp,debug-threads=on'])
    g.wait_serial(r'ev=test_start test=4', timeout=360)
    rows = g.wait_screen(lambda r: using_field(r) == 'All Cores', 120, 'All Cores')
    assert smp_field(rows) == 'Disabled', '\n'.join(rows)
    _, per = usage(g, 1)
    events = wait_done(g, 450)
    check_passes(events, 2, [4, 8])
    assert sorted(per) == [0, 1, 2, 3], per
    assert max(per[c] for c in (1, 2, 3)) <= 0.1 * per[0], per


@pytest.mark.parametrize('ncpus', [4, 64])
def test_parallel_test_gives_each_cpu_its_own_share(guest, ncpus):
    """A word changed in the middle of CPU k's share is reported by CPU k:
    the parallel test splits the segment above 4 MiB into equal shares in
    CPU order, up to the last CPU."""
    mem = 64 * MIB
    lo, hi = 4 * MIB, expected_ram('pc', mem)[1][1]
    cpus = sorted({0, 1, ncpus // 2, ncpus - 1}) if ncpus <= 4 else [ncpus // 4, ncpus // 2, ncpus - 1]
    want = targets_in_shares(cpus, lo, hi, ncpus)
    # No pass limit: test 6 runs again and again until every word was seen.
    start = 150 + 4 * ncpus
    g = guest(append=f'{LOG} testlist=6 nobigstatus', memory='64M', smp=ncpus, limit=start + 900)
    g.wait_serial(r'ev=test_start test=6', timeout=start)
    seen = inject_errors(g, want, 600)
    # Every line for a word names the CPU that owns it.
    assert {(cpu, addr) for cpu, addr in seen if addr in want} == {(c, a) for a, c in want.items()}
    # The log reports the first error of each run of the test, with the
    # CPU that found it.
    with g.frozen():
        errors = kvlog.of(kvlog.parse(g.serial()), 'error')
    assert errors
    for e in errors:
        assert want[int(e['addr'], 16)] == int(e['cpu']), e


# -- sequencing ---------------------------------------------------------------

def master_samples(g, until, timeout):
    """Samples the screen until the serial line matches `until`; returns the
    (test number, "Core #" number) pairs seen, each change once."""
    samples = []
    rx = re.compile(until)
    deadline = time.time() + timeout
    while not rx.search(g.serial()) and time.time() < deadline:
        try:
            rows = g.screen_text()
        except kvbench.BenchError:
            break
        test = rows[3][36:38].strip()
        m = re.match(r'Core #(\d+)', rows[8][7:])
        if test.isdigit() and m:
            s = (int(test), int(m.group(1)))
            if not samples or samples[-1] != s:
                samples.append(s)
        time.sleep(0.03)
    return samples


def master_runs(samples):
    """The boot CPU shows a new test number a moment before the new master
    prints its own number: a reading whose test changed but whose core did
    not is that moment, not a run."""
    runs = []
    for i, s in enumerate(samples):
        if i and s[0] != samples[i - 1][0] and s[1] == samples[i - 1][1]:
            continue
        if not runs or runs[-1] != s:
            runs.append(s)
    return runs


def test_seq_runs_each_test_once_per_cpu_as_master(guest):
    """cpuseqmode=seq: every test runs on CPU 0, then 1, 2, 3, each time as
    the master and alone ("Core #n"), before the next test starts; the log
    shows each test once and the pass ends clean."""
    ncpus, tests = 4, [4, 8]
    g = guest(append=f'{LOG} maxpasses=1 testlist=4,8 cpuseqmode=seq', memory='64M', smp=ncpus, limit=900)
    g.wait_serial(r'ev=pass_start', timeout=180)
    assert smp_field(g.screen_text()) == f'{ncpus}T (SEQ)'
    samples = master_samples(g, r'ev=done', 250)
    assert master_runs(samples) == [(t, c) for t in tests for c in range(ncpus)], samples
    events = wait_done(g, 180)
    check_passes(events, 1, tests)


def test_rr_moves_the_master_from_test_to_test(guest):
    """cpuseqmode=rr: each test runs on one CPU, and the next test on the
    next CPU; the master carries over from the tick-counting run (two passes
    over the same tests) and from pass to pass."""
    ncpus, tests, passes = 3, [4, 8], 2
    g = guest(append=f'{LOG} maxpasses={passes} testlist=4,8 cpuseqmode=rr', memory='64M', smp=ncpus, limit=900)
    g.wait_serial(r'ev=pass_start', timeout=180)
    assert smp_field(g.screen_text()) == f'{ncpus}T (RR )'
    samples = master_samples(g, r'ev=done', 250)
    # The counting run moved the master once per test, twice over.
    first = (2 * len(tests)) % ncpus
    want = [(t, (first + i) % ncpus) for i, t in enumerate(tests * passes)]
    assert master_runs(samples) == want, samples
    events = wait_done(g, 180)
    check_passes(events, passes, tests)


# -- waiting: spinning or halting ------------------------------------------------

def vcpu_seconds(g):
    """Host CPU time of each of QEMU's vCPU threads ("CPU <n>/TCG"), and of
    the whole process."""
    per = {}
    task = f'/proc/{g.proc.pid}/task'
    for tid in os.listdir(task):
        try:
            name = open(f'{task}/{tid}/comm').read().strip()
            fields = open(f'{task}/{tid}/stat').read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        m = re.match(r'CPU (\d+)/', name)
        if m:
            per[int(m.group(1))] = (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
    return per, g.cpu_seconds()


def usage(g, seconds):
    """CPU seconds per wall second of the QEMU process and of each vCPU over
    the next `seconds`."""
    per0, all0 = vcpu_seconds(g)
    w0 = time.time()
    time.sleep(seconds)
    per1, all1 = vcpu_seconds(g)
    wall = time.time() - w0
    return (all1 - all0) / wall, {c: (per1[c] - per0[c]) / wall for c in per1 if c in per0}


@pytest.mark.slow(30)
def test_powersave_waiting_cpus_halt(guest):
    """powersave=off, low and high all complete a logged pass. While the
    master alone runs the rowhammer test, the other CPUs wait at the start
    barrier: with off they spin, and QEMU spends host time on every vCPU;
    with low and high they halt until the NMI of the last arriver, and only
    the master's vCPU uses the host. The three guests run at the same time,
    so they see the same host load; the split between the vCPU threads does
    not depend on that load."""
    ncpus = 4
    modes = ['off', 'low', 'high']
    # debug-threads names QEMU's threads, "CPU <n>/TCG" for the vCPUs.
    gs = {m: guest(append=f'{LOG} maxpasses=1 testlist=4,11 powersave={m}', memory='32M', smp=ncpus, limit=1200,
                   extra=['-name', f'ps-{m},debug-threads=on']) for m in modes}
    rates, threads_used, failures = {}, {}, []

    def measure(mode):
        try:
            g = gs[mode]
            m = g.wait_serial(r'ev=test_start test=11', timeout=600)
            time.sleep(1)
            rate, per = usage(g, 4)
            # The window lay inside the master-only test.
            if 'ev=test_end test=11' in g.serial()[m.end():]:
                failures.append(f'{mode}: the rowhammer test ended within the measurement')
            else:
                rates[mode], threads_used[mode] = rate, per
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(f'{mode}: {e!r}')

    threads = [threading.Thread(target=measure, args=(m,)) for m in modes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    print('\nhost CPU seconds per second while one CPU tests:', {m: round(r, 2) for m, r in rates.items()})
    print('per vCPU:', {m: {c: round(v, 2) for c, v in sorted(p.items())} for m, p in threads_used.items()})
    for m in modes:
        check_passes(wait_done(gs[m], 300), 1, [4, 11])
    for m in modes:
        per = threads_used[m]
        assert sorted(per) == list(range(ncpus)), per
        busiest = max(per.values())
        waiters = sorted(per.values())[:-1]
        if m == 'off':
            # Every waiting vCPU runs about as much as the master.
            assert min(waiters) >= 0.4 * busiest, (m, per)
        else:
            # The waiting vCPUs sleep in HLT.
            assert max(waiters) <= 0.1 * busiest, (m, per)
    # The processes' totals are printed, not compared: the guests reach the
    # rowhammer test at different moments, and on a saturated host a spinning
    # guest's four threads may together get no more time than another guest's
    # one got a moment earlier. The split above is the load-independent sign.


# -- NUMA ------------------------------------------------------------------------

def numa_layout():
    """Two nodes of different sizes, CPUs 0-1 on node 0 (64 MiB) and 2-3 on
    node 1 (192 MiB): the shares by node differ from the shares of the whole
    memory, so the reports show which rule was used."""
    return ['-object', 'memory-backend-ram,id=m0,size=64M', '-object', 'memory-backend-ram,id=m1,size=192M',
            '-numa', 'node,nodeid=0,memdev=m0,cpus=0-1', '-numa', 'node,nodeid=1,memdev=m1,cpus=2-3',
            '-numa', 'dist,src=0,dst=1,val=20']


def test_numa_two_nodes_run_passes(guest):
    tests = ','.join(map(str, QUICK_TESTS))
    g = guest(append=f'{LOG} maxpasses=1 testlist={tests} numa', memory='256M', smp=4, machine='q35',
              numa=kvbench.numa_two_nodes(256, 4), limit=900)
    check_passes(wait_done(g, 840), 1, QUICK_TESTS)


@pytest.mark.parametrize('numa', [True, False])
def test_numa_cpus_test_their_own_node(guest, numa):
    """With "numa" each CPU gets a share of its own node's memory only
    (node 0, 4 to 64 MiB, halved between CPUs 0 and 1; node 1, 64 to
    256 MiB, halved between CPUs 2 and 3); without it the whole range is
    cut in four."""
    mem = 256 * MIB
    top = expected_ram('q35', mem)[1][1]
    node0, node1 = (4 * MIB, 64 * MIB), (64 * MIB, top)
    if numa:
        want = {}
        for (lo, hi), cpus in ((node0, (0, 1)), (node1, (2, 3))):
            for addr, k in targets_in_shares([0, 1], lo, hi, 2).items():
                want[addr] = cpus[k]
    else:
        # The same words, owned by the quarter they fall in.
        want = {}
        for (lo, hi) in (node0, node1):
            for addr in targets_in_shares([0, 1], lo, hi, 2):
                assert owner(addr, 4 * MIB, top, 4) == owner(addr, 4 * MIB, top - HEAP_MAX, 4)
                want[addr] = owner(addr, 4 * MIB, top, 4)
    assert len(set(want.values())) == (4 if numa else 3)
    opt = 'numa' if numa else 'nonuma'
    g = guest(append=f'{LOG} testlist=6 nobigstatus {opt}', memory='256M', smp=4, machine='q35',
              numa=numa_layout(), limit=3600)
    g.wait_serial(r'ev=test_start test=6', timeout=900)
    seen = inject_errors(g, want, 800)
    got = {}
    for cpu, addr in seen:
        if addr in want:
            got.setdefault(addr, set()).add(cpu)
    assert got == {a: {c} for a, c in want.items()}, sorted(seen)


# -- a CPU that does not start ---------------------------------------------------

@pytest.mark.slow(30)
def test_a_cpu_that_does_not_start_stops_the_program(guest):
    """A CPU that never answers the start-up IPIs (its QEMU vCPU held by the
    GDB stub from the start-up prompt on) ends the start-up after the arrival
    wait with "Failed to start CPU core 2. Press any key to reboot..." centred
    on row 18 and a "fatal" line on the log; no test runs, and a key reboots
    the machine (a run without maxpasses waits for it)."""
    ncpus, held = 4, 2
    g = guest(append='log=ttyS0,115200 testlist=4', memory='32M', smp=ncpus, limit=900)
    g.wait_screen(lambda r: 'Press <F1> to configure' in r[18], 180, 'the start-up prompt')
    gdb = GdbStub(g.gdb_path)
    try:
        gdb.stop()
        gdb.run_all_but(ncpus, {held})
        g.send_key('ret')
        t0 = time.time()
        text = 'Failed to start CPU core 2. Press any key to reboot...'
        rows = g.wait_screen(lambda r: text in r[18], 600, text, step=0.2)
        print(f'\nstart-up gave up after {time.time() - t0:.1f} s')
        assert rows[18].index(text) == 12, '\n'.join(rows)
        m = g.wait_serial(r'(?m)^KVLOG [^\r]* ev=fatal [^\r]*\r\n', 30)
        assert kvlog.parse(m.group(0))[0]['msg'] == 'Failed to start CPU core 2'
        assert 'ev=pass_start' not in g.serial()
        g.send_key('spc')
        assert g.wait_exit(90) is not None, 'no reboot after the key'
    finally:
        gdb.close()
