"""The start prompt and the configuration menu under QEMU, driven by PS/2
keys (QMP) and judged by the VGA text screen, its serial mirror and the
machine-readable serial log; also the keys of a running test (Escape, the
PASS/FAIL banner) and the BadRAM, memmap and bad-page lists of an injected
error."""
import re
import time

import pytest

import kvlog

# The menu window: rows 3-20, columns 21-58.
WIN_TOP, WIN_LEFT, WIN_ROWS, WIN_COLS = 3, 21, 18, 38
HLINE = '\xc4'

# A word the moving-inversions tests visit in a 64 MiB guest, far from the
# program's homes (below 4 MiB, and just above 4 MiB) and from the heaps at
# the top of memory.
BAD_ADDR = 0x2345670


# -- the serial mirror ----------------------------------------------------

class Vt100:
    """The part of a VT100 the program's mirror uses: cursor position,
    erase screen, cursor hiding, reverse and normal video."""
    SEQ = re.compile(r'\x1b\[([0-9;?]*)([A-Za-z])')

    def __init__(self, rows=25, cols=80):
        self.rows, self.cols = rows, cols
        self.clear()
        self.r = self.c = 0
        self.reverse = False

    def clear(self):
        self.text = [[' '] * self.cols for _ in range(self.rows)]
        self.rev = [[False] * self.cols for _ in range(self.rows)]

    def feed(self, data):
        i = 0
        while i < len(data):
            ch = data[i]
            if ch == '\x1b':
                m = self.SEQ.match(data, i)
                if not m:
                    i += 1
                    continue
                args, op = m.group(1), m.group(2)
                if op == 'H':
                    parts = (args.split(';') + ['1', '1'])[:2]
                    self.r = int(parts[0] or 1) - 1
                    self.c = int(parts[1] or 1) - 1
                elif op == 'J' and args == '2':
                    self.clear()
                elif op == 'm':
                    self.reverse = args == '7'
                i = m.end()
                continue
            if ch == '\r':
                self.c = 0
            elif ch == '\n':
                self.r = min(self.r + 1, self.rows - 1)
            elif 0 <= self.r < self.rows and 0 <= self.c < self.cols:
                self.text[self.r][self.c] = ch
                self.rev[self.r][self.c] = self.reverse
                self.c += 1
            i += 1
        return self

    def lines(self):
        return [''.join(r) for r in self.text]


def mirror(g):
    return Vt100().feed(g.serial())


def as_mirrored(text):
    """What the mirror shows of a screen text: the line characters of code
    page 437 become ASCII, other non-ASCII characters '?'."""
    table = {'\xb3': '|', '\xc1': '-', '\xc2': '-', '\xc4': '-', '\xf8': '*'}
    return ''.join(table.get(c, c if ' ' <= c <= '\x7f' else '?') for c in text)


# -- expected menu windows --------------------------------------------------

def window(title, lines, extra=(), title_at=(4, 24)):
    """The 18 rows of the menu window: the title, menu lines at column 26
    from row 6 (None leaves a row empty) and (row, column, text) items."""
    cells = [[' '] * WIN_COLS for _ in range(WIN_ROWS)]

    def put(row, col, text):
        for i, ch in enumerate(text):
            cells[row - WIN_TOP][col - WIN_LEFT + i] = ch

    put(*title_at, title)
    for i, line in enumerate(lines):
        if line:
            put(6 + i, 26, line)
    for row, col, text in extra:
        put(row, col, text)
    return [''.join(r) for r in cells]


MAIN_LINES = ['<F1>  Test selection', '<F2>  Address range', '<F3>  CPU sequencing mode',
              '<F4>  Error reporting mode']


def initial_main(temp_cpu=True, temp_ram=True):
    return window('Settings:', MAIN_LINES + [
        '<F5>  CPU selection',
        '<F6>  CPU Temperature ' + ('disable' if temp_cpu else 'enable '),
        '<F7>  RAM Temperature ' + ('disable' if temp_ram else 'enable '),
        '<F8>  Boot options', '<F10> Exit menu'])


# During testing on a machine with neither a USB drive nor a USB host
# controller there is no F6 line.
RUNNING_MAIN = window('Settings:', MAIN_LINES + ['<F5>  Skip current test', '<F10> Exit menu'])


def grid_ruler(last):
    """Row 14 over a grid of last + 1 items (at most 16, so no junctions)."""
    return (14, 22, '  0' + HLINE * last + str(last))


def selection_window(enabled):
    marks = ''.join('*' if t in enabled else '.' for t in range(12))
    return window('Test Selection:', ['<F1>  Clear selection', '<F2>  Remove one test', '<F3>  Add one test',
                                      '<F4>  Add test range', '<F5>  Add all tests', '<F10> Exit menu'],
                  [(13, 24, 'Current selection:'), grid_ruler(11), (15, 24, marks)])


DEFAULT_TESTS = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10}


def address_range(lower, upper, message=None):
    extra = [(11, 24, f'Current range: {lower} - {upper}')]
    if message:
        extra.append((13, 24, message))
    return window('Address Range:', ['<F1>  Set lower limit', '<F2>  Set upper limit', '<F3>  Test all memory',
                                     '<F10> Exit menu'], extra)


def cpu_mode(mode):
    return window('CPU Sequencing Mode:', ['<F1>  Parallel    (PAR)', '<F2>  Sequential  (SEQ)',
                                           '<F3>  Round robin (RR)', '<F10> Exit menu'], [(6 + mode, 24, '*')])


def error_mode(mode):
    return window('Error Reporting Mode:', ['<F1>  Error counts only', '<F2>  Error summary',
                                            '<F3>  Individual errors', '<F4>  BadRAM patterns',
                                            '<F5>  Linux memmap', '<F6>  Bad pages', '<F10> Exit menu'],
                  [(6 + mode, 24, '*')])


def cpu_selection(marks):
    n = len(marks) + 1
    return window('CPU Selection:', ['<F1>  Clear selection', '<F2>  Remove one CPU', '<F3>  Add one CPU',
                                     '<F4>  Add CPU range', '<F5>  Add all CPUs', None, '<F10> Exit menu'],
                  [(13, 24, 'Current selection:'), grid_ruler(n - 1), (15, 24, 'B' + marks)])


def boot_options(trace, ecc):
    return window('Boot options:', ['<F1>  Boot trace ' + ('disable' if trace else 'enable'),
                                    '<F2>  ECC polling ' + ('disable' if ecc else 'enable'),
                                    None, None, None, None, '<F10> Exit menu'])


# -- reading the screen -----------------------------------------------------

def vga_window(g):
    return [row[WIN_LEFT:WIN_LEFT + WIN_COLS] for row in g.screen_text()[WIN_TOP:WIN_TOP + WIN_ROWS]]


def mirror_window(g):
    return [row[WIN_LEFT:WIN_LEFT + WIN_COLS] for row in mirror(g).lines()[WIN_TOP:WIN_TOP + WIN_ROWS]]


def wait_until(what, timeout=10, step=0.1):
    """Polls what() until it returns a true value; returns the last value."""
    deadline = time.time() + timeout
    while True:
        v = what()
        if v or time.time() > deadline:
            return v
        time.sleep(step)


def show(rows):
    return '\n'.join(repr(r) for r in rows)


def expect_window(g, expected, serial=False, timeout=10):
    """The VGA window (and with serial its mirror) comes to show expected."""
    got = wait_until(lambda: vga_window(g) == expected and vga_window(g), timeout)
    assert got, f'screen window:\n{show(vga_window(g))}\nexpected:\n{show(expected)}'
    if serial:
        want = [as_mirrored(r) for r in expected]
        got = wait_until(lambda: mirror_window(g) == want, timeout)
        assert got, f'mirror window:\n{show(mirror_window(g))}\nexpected:\n{show(want)}'


def wait_screen(g, pattern, timeout=20):
    rx = re.compile(pattern)
    ok = wait_until(lambda: any(rx.search(r) for r in g.screen_text()), timeout, 0.2)
    assert ok, f'no {pattern!r} on the screen:\n' + show(g.screen_text())


def press(g, *keys):
    """PS/2 keys by QEMU qcode, one after another."""
    for k in keys:
        g.send_key(k)
        time.sleep(0.15)


def at_prompt(g, timeout=30):
    wait_screen(g, r'Press <F1> to configure', timeout)


def events(g):
    return kvlog.parse(g.serial())


def run_seq(evs):
    return [(e['ev'], e.get('pass', e.get('test'))) for e in evs
            if e['ev'] in ('pass_start', 'test_start', 'test_end', 'pass_end')]


def one_pass(tests, pass_num=0):
    seq = [('pass_start', str(pass_num))]
    for t in tests:
        seq += [('test_start', str(t)), ('test_end', str(t))]
    return seq + [('pass_end', str(pass_num))]


def wait_done(g, timeout):
    g.wait_serial(r'ev=done [^\r]*\r\n', timeout=timeout)
    return g.wait_exit(30), events(g)


def banner_shown(g):
    return 'Press any key to remove this banner' in g.screen_text()[21]


def remove_banner(g):
    """The FAIL banner of the first error covers rows 12-22, columns 18-61."""
    if wait_until(lambda: banner_shown(g), 2):
        press(g, 'x')
        assert wait_until(lambda: not banner_shown(g), 5)


def poke_until(g, addr, data, pattern, timeout=40):
    """Writes data at addr again and again (the cell keeps failing) until the
    screen shows pattern."""
    rx = re.compile(pattern)
    deadline = time.time() + timeout
    while time.time() < deadline:
        g.poke(addr, data)
        if wait_until(lambda: any(rx.search(r) for r in g.screen_text()), 0.5, 0.1):
            return
    pytest.fail(f'no {pattern!r} on the screen after pokes at {addr:#x}:\n' + show(g.screen_text()))


# -- the start prompt ---------------------------------------------------------

@pytest.mark.parametrize('pause', [True, False])
def test_testing_starts_three_seconds_after_the_prompt_or_at_once(guest, pause):
    """Without a key the run starts about three seconds after the prompt; with
    "nopause" at once. Timed on the guest's own log clock (the prompt comes
    right after "start") and checked against the host's."""
    append = 'log=ttyS0,115200 maxpasses=1 testlist=1' + ('' if pause else ' nopause')
    g = guest(append=append, memory='64M', limit=90)
    g.wait_serial(r'ev=start ', timeout=30)
    host_start = time.time()
    g.wait_serial(r'ev=pass_start ', timeout=30)
    host_wait = time.time() - host_start
    evs = events(g)
    wait = kvlog.of(evs, 'pass_start')[0]['ts'] - kvlog.of(evs, 'start')[0]['ts']
    if pause:
        # 3000 polls after waits of 1 ms: three seconds plus the polling,
        # which takes long on an emulated machine when the host is busy.
        assert 2.9 <= wait <= 10 and host_wait >= 2.5, (wait, host_wait)
    else:
        assert wait <= 0.5, wait
    status, evs = wait_done(g, 60)
    assert run_seq(evs) == one_pass([1])


def test_escape_at_the_prompt_reboots(guest):
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=1', memory='64M', limit=60)
    at_prompt(g)
    press(g, 'esc')
    assert g.wait_exit(20) == 0   # -no-reboot: the reset ends QEMU
    assert kvlog.of(events(g), 'pass_start') == []


def test_f2_at_the_prompt_toggles_smp_and_restarts_the_wait(guest):
    g = guest(append='console=ttyS0,115200', memory='64M', smp=2, limit=60)
    at_prompt(g)
    row = 18
    prompt = 'Press <F1> to configure, <F2> to disable SMP, <Enter> to start testing'
    assert g.screen_text()[row] == prompt.center(80)
    for i in range(3):
        # Each F2 starts the three seconds again: 4.5 s in all without a start.
        press(g, 'f2')
        time.sleep(1.5)
    want = 'Press <F1> to configure, <F2> to enable SMP, <Enter> to start testing '
    assert g.screen_text()[row] == ' ' * 5 + want + ' ' * 5
    assert 'Status: Init.' in g.screen_text()[7]
    assert as_mirrored(want) in mirror(g).lines()[row]
    press(g, 'ret')
    wait_screen(g, r'Status: Testing')
    assert 'SMP: Disabled' in g.screen_text()[7]


# -- the menu before testing ------------------------------------------------

def test_menu_screens_before_testing(guest):
    """Every screen of the menu opened from the prompt, on the VGA screen and
    on the serial mirror, in the menu's own colours."""
    g = guest(append='console=ttyS0,115200', memory='64M', smp=2, limit=120)
    at_prompt(g)
    press(g, 'f1')
    expect_window(g, initial_main(), serial=True)
    cells = g.screen_cells()
    # The window is drawn on black; with SMP on, F5 is in the normal colour.
    assert all(attr >> 4 == 0 for _, attr in cells[5][WIN_LEFT:WIN_LEFT + WIN_COLS])
    assert cells[10][26][1] & 0x0F == 7
    assert all(mirror(g).rev[r][c] for r in range(3, 21) for c in range(21, 59))

    press(g, 'f1')
    expect_window(g, selection_window(DEFAULT_TESTS), serial=True)
    press(g, 'f10')
    expect_window(g, initial_main())
    press(g, 'f2')
    expect_window(g, address_range('0KB', '63.8MB'), serial=True)
    press(g, 'f10', 'f3')
    expect_window(g, cpu_mode(0), serial=True)
    press(g, 'f10', 'f4')
    expect_window(g, error_mode(2), serial=True)
    press(g, 'f10', 'f5')
    expect_window(g, cpu_selection('*'), serial=True)
    press(g, 'f10', 'f8')
    expect_window(g, boot_options(False, False), serial=True)
    press(g, 'f1')
    expect_window(g, boot_options(True, False))
    press(g, 'f2')
    expect_window(g, boot_options(True, True))
    press(g, 'f1')   # no trace: it would wait for Enter after every line
    expect_window(g, boot_options(False, True))
    press(g, 'f10')
    expect_window(g, initial_main())
    # F6 and F7 name what they will do next.
    press(g, 'f6')
    expect_window(g, initial_main(temp_cpu=False))
    press(g, 'f7')
    expect_window(g, initial_main(temp_cpu=False, temp_ram=False), serial=True)
    press(g, 'f10')
    # Leaving restores what was under the window and starts testing.
    wait_screen(g, r'Status: Testing')
    rows = g.screen_text()
    assert 'Settings:' not in '\n'.join(rows)
    assert rows[6] == HLINE * 28 + '\xc1' + HLINE * 13 + '\xc2' + HLINE * 37


def test_f5_is_grey_without_smp(guest):
    g = guest(append='console=ttyS0,115200', memory='64M', smp=1, limit=60)
    at_prompt(g)
    press(g, 'f1')
    expect_window(g, initial_main())
    assert g.screen_cells()[10][26][1] & 0x0F == 8
    press(g, 'f5')   # nothing to select with one CPU
    time.sleep(0.5)
    expect_window(g, initial_main())


def cpu_grid(first, count, total, marks):
    """Rows 14-17 of a CPU grid view: rulers and marks of count items from
    index first, of total."""
    def ruler(row, start, n, lower):
        line = ''.join(('\xc1' if lower else '\xc2') if total > 16 and j % 8 == 0 else HLINE for j in range(1, n))
        head = [(row, 24, '\xc0')] if lower else [(row, 22, f'{start:3d}')]
        return head + [(row, 25, line + str(start + n - 1))]
    upper = min(count, 32)
    items = ruler(14, first, upper, False) + [(15, 24, marks[:upper])]
    if count > 32:
        items += [(16, 24, marks[32:count])] + ruler(17, first + 32, count - 32, True)
    return items


CPU_MENU = ['<F1>  Clear selection', '<F2>  Remove one CPU', '<F3>  Add one CPU', '<F4>  Add CPU range',
            '<F5>  Add all CPUs', None, '<F10> Exit menu']


def test_cpu_selection_grid_scrolls(guest):
    """70 CPUs: the grid shows 64 at a time and scrolls by 32."""
    g = guest(append='console=ttyS0,115200', memory='128M', smp=70, limit=120)
    at_prompt(g, timeout=60)
    press(g, 'f1', 'f5')
    header = [(13, 24, 'Current selection:'), (13, 42, '  (scroll \x18 \x19)')]
    all_on = 'B' + '*' * 69
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, all_on)), serial=True)
    press(g, 'd')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(32, 38, 70, all_on[32:])))
    press(g, 'd')   # no further: the view already ends at the last CPU
    time.sleep(0.5)
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(32, 38, 70, all_on[32:])))
    press(g, 'u')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, all_on)))
    press(g, 'f1', 'f3', '5', 'ret', 'f4', '4', '0', 'ret', '4', '5', 'ret')
    marks = ''.join('B' if i == 0 else '*' if i == 5 or 40 <= i <= 45 else '.' for i in range(70))
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, marks)))
    press(g, 'f2', '0', 'ret')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, marks) +
                            [(19, 24, 'Invalid CPU number')]))
    press(g, 'f4', '9', 'ret', '8', 'ret')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, marks) +
                            [(19, 24, 'Invalid CPU range')]))
    press(g, 'f3', '7', '0', 'ret')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, marks) +
                            [(19, 24, 'Invalid CPU number')]))
    press(g, 'd', 'f5')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(32, 38, 70, all_on[32:])))


def test_enter_releases_one_trace_line_and_space_unlocks(guest):
    """With "trace" the start-up trace waits under the scroll lock: each
    Enter lets one more line through; space lifts the lock and testing
    starts."""
    g = guest(append='console=ttyS0,115200 trace nopause', memory='64M', limit=90)
    wait_screen(g, r'^CPU Trace')

    def stalled():
        a = g.screen_text()
        time.sleep(0.8)
        return a == g.screen_text() and a

    before = wait_until(stalled, 20, 0)
    assert before and before[24].startswith(' <ESC> Exit  <F1> Configuration  <Space> Scroll unlock'), show(before)
    assert before[23].strip() != ''
    for _ in range(2):
        press(g, 'ret')
        after = wait_until(stalled, 10, 0)
        # One line more: the message area moved up by one row.
        assert after[12:23] == before[13:24] and after[23] != before[23], show(after)
        before = after
    press(g, 'spc')
    wait_screen(g, r'Status: Testing')
    assert g.screen_text()[24][48:54] == 'lock  '


def test_menu_entries_are_checked(guest):
    """Refused entries keep the user in place with the menu's message."""
    g = guest(append='console=ttyS0,115200', memory='64M', limit=120)
    at_prompt(g)
    press(g, 'f1', 'f1', 'f1')
    expect_window(g, selection_window(set()))
    press(g, 'f10')
    sel = selection_window(set())
    sel[17 - WIN_TOP] = window('', [], [(17, 24, 'You must select at least one test')])[17 - WIN_TOP]
    expect_window(g, sel)
    assert g.screen_cells()[17][24][1] & 0x0F == 6
    press(g, 'f3', '1', '2', 'ret')
    sel[17 - WIN_TOP] = window('', [], [(17, 24, 'Invalid test number')])[17 - WIN_TOP]
    expect_window(g, sel)
    press(g, 'f4', '3', 'ret', '2', 'ret')
    sel[17 - WIN_TOP] = window('', [], [(17, 24, 'Invalid test range')])[17 - WIN_TOP]
    expect_window(g, sel)
    press(g, 'f4', '3', 'ret', '5', 'ret')
    expect_window(g, selection_window({3, 4, 5}))
    press(g, 'f2', '4', 'ret')
    expect_window(g, selection_window({3, 5}))
    press(g, 'f5')
    expect_window(g, selection_window(set(range(12))))
    press(g, 'f10', 'f2', 'f1', '1', 'g', 'ret')
    # A lower limit not below the upper one is refused and nothing changes.
    expect_window(g, address_range('0KB', '63.8MB', 'Lower must be less than upper'))
    press(g, 'f2', '0', 'x', '1', '0', '0', '0', '0', '0', 'ret')   # 1 MiB is above the lower limit 0
    expect_window(g, address_range('0KB', '1MB', 'Enter upper limit: 0x100000'))
    press(g, 'f1', '0', 'x', '1', '0', '0', '0', '0', '0', 'ret')
    expect_window(g, address_range('0KB', '1MB', 'Lower must be less than upper'))
    press(g, 'f2', '0', 'ret')
    expect_window(g, address_range('0KB', '1MB', 'Upper must be greater than lower'))
    # 1G is page 262144 and 0x100000 page 256, whatever the memory size.
    press(g, 'f2', '1', 'g', 'ret')
    expect_window(g, address_range('0KB', '1GB', 'Enter upper limit: 1G'))
    press(g, 'f1', '0', 'x', '1', '0', '0', '0', '0', '0', 'ret')
    expect_window(g, address_range('1MB', '1GB', 'Enter lower limit: 0x100000'))
    press(g, 'f3')
    expect_window(g, address_range('0KB', '63.8MB', 'Enter lower limit: 0x100000'))


def test_menu_changes_drive_the_run(guest):
    """Tests, address range and CPU sequencing chosen in the menu before
    testing are the run's: the log shows only the chosen tests, the screen
    the chosen range and mode."""
    g = guest(append='log=ttyS0,115200 maxpasses=1', memory='64M', smp=2, limit=200)
    at_prompt(g)
    press(g, 'f1', 'f1', 'f1', 'f3', '6', 'ret', 'f3', '1', 'ret')
    expect_window(g, selection_window({1, 6}))
    press(g, 'f10', 'f2', 'f1', '8', 'm', 'ret', 'f2', '3', '2', 'm', 'ret')
    expect_window(g, address_range('8MB', '32MB', 'Enter upper limit: 32M'))
    press(g, 'f10', 'f3', 'f2', 'down')
    expect_window(g, cpu_mode(2))
    press(g, 'up')
    expect_window(g, cpu_mode(1))
    press(g, 'f10', 'f10')
    wait_screen(g, r'SMP: 2T \(SEQ\)')
    wait_screen(g, r'Testing: 8MB - 32MB \[24MB of 24MB\]')
    # A word above the upper limit is not tested: its failing never shows.
    wait_test(g, 6)
    while 'ev=test_end test=6' not in g.serial():
        g.poke(BAD_ADDR, b'\x5a\xa5\x3c\xc3')
        time.sleep(0.2)
    status, evs = wait_done(g, 150)
    assert kvlog.of(evs, 'error') == []
    assert run_seq(evs) == one_pass([1, 6])
    assert kvlog.of(evs, 'done')[0]['status'] == 'pass'
    assert len([e for e in evs if e['ev'] == 'info' and 'mem_mb' in e]) == 1
    assert status == 0


# -- the menu during testing ------------------------------------------------

def wait_test(g, test, timeout=60):
    g.wait_serial(rf'ev=test_start test={test} ', timeout=timeout)


def test_changing_the_error_mode_keeps_the_run_and_shows_memmap(guest):
    """During test 9, F1 F4 F5 chooses the Linux memmap list: the run goes on
    (no second run start), and a failing word shows as memmap=."""
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=9', memory='64M', limit=150)
    wait_test(g, 9)
    press(g, 'f1')
    expect_window(g, RUNNING_MAIN)
    press(g, 'f6', 'f7')   # no USB: F6 does nothing, nor does F7 during testing
    time.sleep(0.3)
    expect_window(g, RUNNING_MAIN)
    press(g, 'f4')
    expect_window(g, error_mode(2))
    press(g, 'f5')
    expect_window(g, error_mode(4))
    press(g, 'f10')
    expect_window(g, RUNNING_MAIN)
    press(g, 'f8')   # during testing F8 leaves the menu like F10
    assert wait_until(lambda: 'Settings:' not in '\n'.join(g.screen_text()), 5)
    poke_until(g, BAD_ADDR, b'\x5a\xa5\x3c\xc3', r'^Linux memmap')
    remove_banner(g)
    assert wait_until(lambda: g.screen_text()[12].rstrip() == 'memmap=0x4$0x2345670', 10), show(g.screen_text())
    rows = g.screen_text()
    assert rows[10].rstrip() == 'Linux memmap (excludes tests 0, 3, 8, 11)'
    assert rows[11].rstrip() == '-' * 41
    assert rows[12].rstrip() == 'memmap=0x4$0x2345670'
    status, evs = wait_done(g, 120)
    assert run_seq(evs) == one_pass([9])
    # One run: the run-start lines came once.
    assert [e['ev'] for e in evs].count('pass_start') == 1
    assert len([e for e in evs if e['ev'] == 'info' and 'mem_mb' in e]) == 1
    err = kvlog.of(evs, 'error')
    assert len(err) == 1 and err[0]['addr'] == '0x2345670'
    assert kvlog.of(evs, 'done')[0]['status'] == 'fail'


@pytest.mark.parametrize('change', ['tests', 'cpumode', 'range'])
def test_menu_change_during_testing_restarts_the_run(guest, change):
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=9,4', memory='64M', smp=2, limit=200)
    wait_test(g, 9)
    press(g, 'f1')
    expect_window(g, RUNNING_MAIN)
    if change == 'tests':
        press(g, 'f1', 'f1', 'f3', '7', 'ret')
        expect_window(g, selection_window({7}))
        tests = [7]
    elif change == 'cpumode':
        press(g, 'f3', 'f3')
        expect_window(g, cpu_mode(2))
        tests = [4, 9]
    else:
        press(g, 'f2', 'f2', '3', '2', 'm', 'ret')
        expect_window(g, address_range('0KB', '32MB', 'Enter upper limit: 32M'))
        tests = [4, 9]
    press(g, 'f10', 'f10')
    if change == 'range':
        wait_screen(g, r'Testing: 4MB - 32MB \[28MB of 3\d\.\dMB\]', timeout=60)
    status, evs = wait_done(g, 180)
    names = [e['ev'] for e in evs]
    # The second run starts with its own run-start lines and pass 0.
    second = [i for i, e in enumerate(evs) if e['ev'] == 'info' and 'mem_mb' in e]
    assert len(second) == 2, names
    first_run, new_run = evs[:second[1]], evs[second[1]:]
    assert run_seq(first_run) [:4] == [('pass_start', '0'), ('test_start', '4'), ('test_end', '4'),
                                        ('test_start', '9')]
    assert ('pass_end', '0') not in run_seq(first_run)
    assert run_seq(new_run) == one_pass(tests)
    assert kvlog.of(evs, 'done')[0]['status'] == 'pass'


def test_cpu_mode_change_redraws_the_smp_field(guest):
    g = guest(append='log=ttyS0,115200 testlist=9', memory='64M', smp=2, limit=90)
    wait_test(g, 9)
    wait_screen(g, r'SMP: 2T \(PAR\)')
    press(g, 'f1', 'f3', 'f3', 'f10', 'f10')
    wait_screen(g, r'SMP: 2T \(RR \)')
    g.wait_serial(r'ev=info mem_mb=', timeout=30, start=g.serial().index('ev=test_start'))


def test_skip_current_test(guest):
    """F5 during the bit fade test (minutes of waiting) ends it at once; the
    pass goes on with the next test, in the same run."""
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=1,10', memory='64M', limit=150)
    wait_test(g, 10)
    time.sleep(1)
    press(g, 'f1')
    expect_window(g, RUNNING_MAIN)
    press(g, 'f5')
    status, evs = wait_done(g, 60)
    assert run_seq(evs) == one_pass([1, 10])
    start = [e for e in evs if e['ev'] == 'test_start' and e['test'] == '10'][0]
    end = [e for e in evs if e['ev'] == 'test_end' and e['test'] == '10'][0]
    assert end['ts'] - start['ts'] < 20   # the first fade wait alone is 40 s
    assert len([e for e in evs if e['ev'] == 'info' and 'mem_mb' in e]) == 1
    assert kvlog.of(evs, 'done')[0]['status'] == 'pass'


@pytest.mark.parametrize('mode', ['seq', 'rr'])
def test_menu_and_skip_in_sequential_modes(guest, mode):
    """In sequential and round-robin sequencing the master CPU of a test
    changes; the menu still opens and F5 still skips the test."""
    g = guest(append=f'log=ttyS0,115200 maxpasses=1 testlist=4,9 cpuseqmode={mode}', memory='64M', smp=2,
              limit=150)
    wait_screen(g, rf'SMP: 2T \({mode.upper():3}\)')
    wait_test(g, 9)
    time.sleep(1)
    press(g, 'f1')
    expect_window(g, RUNNING_MAIN)
    press(g, 'f5')
    status, evs = wait_done(g, 60)
    assert run_seq(evs) == one_pass([4, 9])
    start = [e for e in evs if e['ev'] == 'test_start' and e['test'] == '9'][0]
    end = [e for e in evs if e['ev'] == 'test_end' and e['test'] == '9'][0]
    assert end['ts'] - start['ts'] < 5, (start, end)   # the whole test takes more than 7 s
    assert kvlog.of(evs, 'done')[0]['status'] == 'pass'


def test_escape_during_testing_reboots(guest):
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=9', memory='64M', limit=90)
    wait_test(g, 9)
    press(g, 'esc')
    assert g.wait_exit(20) == 0
    assert kvlog.of(events(g), 'test_end') == []


def test_a_key_only_removes_the_fail_banner(guest):
    """The first error shows the FAIL banner; a key removes it and nothing
    else; it does not come back at the end of the pass; Escape then reboots."""
    g = guest(append='log=ttyS0,115200 maxpasses=3 testlist=9', memory='64M', limit=150)
    wait_test(g, 9)
    time.sleep(0.5)
    poke_until(g, BAD_ADDR, b'\x5a\xa5\x3c\xc3', r'Press any key to remove this banner')
    rows = g.screen_text()
    assert rows[21][23:59] == 'Press any key to remove this banner '
    press(g, 'f1')   # F1 here only removes the banner: no menu opens
    assert wait_until(lambda: 'remove this banner' not in '\n'.join(g.screen_text()), 5)
    time.sleep(0.5)
    assert 'Settings:' not in '\n'.join(g.screen_text())
    g.wait_serial(r'ev=pass_end pass=0 errors=\d+ status=fail', timeout=60)
    time.sleep(1)
    assert 'remove this banner' not in '\n'.join(g.screen_text())
    press(g, 'esc')
    assert g.wait_exit(20) == 0
    assert kvlog.of(events(g), 'done') == []


# -- BadRAM, memmap and bad pages ---------------------------------------------

@pytest.mark.parametrize('mode,data,title,line', [
    ('badram', b'\x5a\xa5\x3c\xc3', 'BadRAM Patterns (excludes tests 0, 3, 8, 11)',
     'badram=0x2345670,0xfffffffffffffffc'),
    ('badram', b'\x5a\xa5\x3c\xc3' * 2, 'BadRAM Patterns (excludes tests 0, 3, 8, 11)',
     'badram=0x2345670,0xfffffffffffffff8'),
    ('memmap', b'\x5a\xa5\x3c\xc3', 'Linux memmap (excludes tests 0, 3, 8, 11)', 'memmap=0x4$0x2345670'),
    ('memmap', b'\x5a\xa5\x3c\xc3' * 2, 'Linux memmap (excludes tests 0, 3, 8, 11)', 'memmap=0x8$0x2345670'),
    ('pages', b'\x5a\xa5\x3c\xc3' * 2, 'Bad pages (excludes tests 0, 3, 8, 11)', '0x2345'),
], ids=['badram-word', 'badram-two-words', 'memmap-word', 'memmap-two-words', 'pages-two-words'])
def test_failing_cells_as_boot_arguments(guest, mode, data, title, line):
    g = guest(append=f'log=ttyS0,115200 nopause nobigstatus testlist=9 reportmode={mode}', memory='64M', limit=90)
    wait_test(g, 9)
    poke_until(g, BAD_ADDR, data, re.escape(title))
    # Every word of the poke is found before the list settles.
    assert wait_until(lambda: g.screen_text()[12].rstrip() == line, 20), show(g.screen_text())
    rows = g.screen_text()
    assert rows[10].rstrip() == title
    assert rows[11].rstrip() == '-' * len(title)
    assert all(r.strip() == '' for r in rows[13:24])


def list_lines(items, prefix, wrap_col):
    """The rows a list takes: items are (text, room needed) and wrap to a new
    row at wrap_col when they would not fit (the separators not counted)."""
    rows = [prefix]
    for i, (text, need) in enumerate(items):
        if i:
            rows[-1] += ','
        if len(rows[-1]) > 80 - need:
            rows.append(' ' * wrap_col)
        rows[-1] += text
    return rows


def hexd(v):
    return len(f'{v:x}')


def memmap_rows(ranges):
    return list_lines([(f'{e + 4 - s:#x}${s:#x}', hexd(e + 4 - s) + hexd(s) + 5) for s, e in ranges], 'memmap=', 7)


def page_rows(ranges):
    items = []
    for s, e in ranges:
        first, last = s >> 12, e >> 12
        if first == last:
            items.append((f'{first:#x}', hexd(first) + 2))
        else:
            items.append((f'{first:#x}..{last:#x}', hexd(first) + hexd(last) + 6))
    return list_lines(items, '', 0)


SPREAD = [0x2000000 + k * 0x10000 for k in range(19)]


@pytest.mark.parametrize('mode,words,title,rows', [
    # 21 distinct words: the closest two are folded into one range, so the
    # list keeps 20 entries; it wraps over several rows.
    ('memmap', SPREAD + [0x2300000, 0x2300100], 'Linux memmap (excludes tests 0, 3, 8, 11)',
     memmap_rows([(a, a) for a in SPREAD] + [(0x2300000, 0x2300100)])),
    # Adjacent words across a page boundary join into one range of two
    # pages; two far-apart words of one page stay two entries.
    ('pages', [0x2010ffc, 0x2011000, 0x2020010, 0x2020800], 'Bad pages (excludes tests 0, 3, 8, 11)',
     page_rows([(0x2010ffc, 0x2011000), (0x2020010, 0x2020010), (0x2020800, 0x2020800)])),
], ids=['memmap-folded', 'pages'])
def test_many_failing_words(guest, mode, words, title, rows):
    g = guest(append=f'log=ttyS0,115200 nopause nobigstatus testlist=9 reportmode={mode}', memory='64M', limit=150)
    wait_test(g, 9)
    want = [title, '-' * len(title)] + rows

    def shown():
        return [r.rstrip() for r in g.screen_text()[10:10 + len(want)]] == want

    deadline = time.time() + 90
    while time.time() < deadline and not shown():
        for a in words:
            g.poke(a, b'\x5a\xa5\x3c\xc3')
    assert shown(), f'expected:\n{show(want)}\nscreen:\n{show(g.screen_text())}'
    assert all(r.strip() == '' for r in g.screen_text()[10 + len(want):24])


def test_changing_the_mode_empties_the_list(guest):
    """A new error reporting mode starts its list afresh: a word that failed
    under BadRAM patterns is not in the memmap list of later errors."""
    g = guest(append='log=ttyS0,115200 nopause nobigstatus testlist=9 reportmode=badram', memory='64M', limit=120)
    wait_test(g, 9)
    poke_until(g, 0x2100000, b'\x5a\xa5\x3c\xc3', r'^badram=0x2100000,0xfffffffffffffffc +$')
    press(g, 'f1', 'f4')
    expect_window(g, error_mode(3))
    press(g, 'f5', 'f10', 'f10')
    poke_until(g, BAD_ADDR, b'\x5a\xa5\x3c\xc3', r'^memmap=')
    assert wait_until(lambda: g.screen_text()[12].rstrip() == 'memmap=0x4$0x2345670', 10), show(g.screen_text())
    assert g.screen_text()[10].rstrip() == 'Linux memmap (excludes tests 0, 3, 8, 11)'


def test_badram_patterns_grow_by_one_bit(guest):
    """Words failing one after another: a word one address bit from a
    single-word pattern joins it; a third word that would double the pattern
    starts a pattern of its own."""
    g = guest(append='log=ttyS0,115200 nopause nobigstatus testlist=9 reportmode=badram', memory='64M', limit=120)
    wait_test(g, 9)
    for addr, text in [(0x2345000, 'badram=0x2345000,0xfffffffffffffffc'),
                       (0x2345010, 'badram=0x2345000,0xffffffffffffffec'),
                       (0x2345020, 'badram=0x2345000,0xffffffffffffffec,0x2345020,0xfffffffffffffffc')]:
        poke_until(g, addr, b'\x5a\xa5\x3c\xc3', '^' + re.escape(text) + ' *$')
