"""The start prompt and the configuration menu under QEMU, driven by PS/2
keys (QMP) and judged by the VGA text screen, its serial mirror and the
machine-readable serial log; also the keys of a running test (Escape, the
PASS/FAIL banner) and the BadRAM, memmap and bad-page lists of an injected
error."""
import re
import time

import pytest

import kvbench
import kvlog
from kvbench import as_mirrored, show, wait_until
from kvlog import one_pass, run_seq
from kvmenu import (HLINE, RUNNING_MAIN, WIN_COLS, WIN_LEFT, WIN_TOP, address_range, at_prompt, boot_options,
                    cpu_mode, cpu_selection, error_mode, expect_window, initial_main, selection_window, window, UNDO_HINT,
                    DEFAULT_TESTS)

# A word the moving-inversions tests visit in a 64 MiB guest, far from the
# program's homes (below 4 MiB, and just above 4 MiB) and from the heaps at
# the top of memory.
BAD_ADDR = 0x2345670


def banner_shown(g):
    return 'Press any key to remove this banner' in g.screen_text()[21]


def remove_banner(g):
    """The FAIL banner of the first error covers rows 12-22, columns 18-61;
    a key removes it."""
    assert wait_until(lambda: banner_shown(g), 60), show(g.screen_text())
    g.press('x')
    assert wait_until(lambda: not banner_shown(g), 30), show(g.screen_text())


def poke_until(g, addr, data, pattern):
    """Writes data at addr again and again (the cell keeps failing) until the
    screen shows pattern."""
    rx = re.compile(pattern)
    g.poke_until([(addr, data)], lambda: any(rx.search(r) for r in g.screen_text()), what=repr(pattern))


# -- the start prompt ---------------------------------------------------------

@pytest.mark.parametrize('pause', [True, False])
def test_testing_starts_three_seconds_after_the_prompt_or_at_once(guest, pause):
    """Without a key the run starts about three seconds after the prompt; with
    "nopause" at once. Timed on the guest's own log clock (the prompt comes
    right after "start"), which here follows the instruction count: how busy
    the host is changes nothing of it."""
    append = 'log=ttyS0,115200 maxpasses=1 testlist=1' + ('' if pause else ' nopause')
    g = guest(append=append, memory='64M', limit=300, virtual_clock=True)
    g.wait_serial(r'ev=pass_start ', timeout=180)
    evs = kvlog.parse(g.serial())
    wait = kvlog.of(evs, 'pass_start')[0]['ts'] - kvlog.of(evs, 'start')[0]['ts']
    if pause:
        # 3000 polls after waits of 1 ms: three seconds and the polling,
        # after the start-up that "nopause" shows alone (0.2 s).
        assert 3.0 <= wait <= 4.0, wait
    else:
        assert wait <= 0.5, wait
    evs = g.wait_done(180)
    assert run_seq(evs) == one_pass([1])


def test_escape_at_the_prompt_reboots(guest):
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=1', memory='64M', limit=300)
    at_prompt(g)
    g.press('esc')
    assert g.wait_exit(90) == 0   # -no-reboot: the reset ends QEMU
    assert kvlog.of(kvlog.parse(g.serial()), 'pass_start') == []


def test_f2_at_the_prompt_toggles_smp_and_restarts_the_wait(guest):
    """Each F2 at the prompt toggles SMP and starts the three seconds again:
    F2 three times two seconds apart, then F1 six seconds after the first
    F2, finds the prompt still waiting (F1 opens the menu before testing),
    and testing starts with SMP off. The keys are spaced on the guest's
    clock, so a busy host cannot push one past the program's wait."""
    g = guest(append='console=ttyS0,115200', memory='64M', smp=2, limit=300)
    at_prompt(g)
    row = 18
    prompt = 'Press <F1> to configure, <F2> to disable SMP, <Enter> to start testing'
    assert g.screen_text()[row] == prompt.center(80)
    g.press_on_guest_clock(('f2', 2000), ('f2', 2000), ('f2', 2000), ('f1', 100))
    expect_window(g, initial_main(), serial=True, timeout=60)
    # Every F2 drew the prompt again, and sent it on the serial line.
    seen = re.findall(r'to (en|dis)able SMP', g.serial())
    drawn = [w for i, w in enumerate(seen) if i == 0 or w != seen[i - 1]]
    assert drawn == ['dis', 'en', 'dis', 'en'], seen
    want = ' ' * 5 + 'Press <F1> to configure, <F2> to enable SMP, <Enter> to start testing ' + ' ' * 5
    # The window covers the middle of the prompt; its end tells the two apart.
    def beside_the_window(text):
        return text[:WIN_LEFT] + text[WIN_LEFT + WIN_COLS:]
    assert beside_the_window(g.screen_text()[row]) == beside_the_window(want)
    assert 'Status: Init.' in g.screen_text()[7]
    assert beside_the_window(kvbench.Mirror(g.serial()).rows()[row]) == as_mirrored(beside_the_window(want))
    g.press('f10')
    g.wait_screen(r'Status: Testing')
    assert 'SMP: Disabled' in g.screen_text()[7]


# -- the menu before testing ------------------------------------------------

def test_menu_screens_before_testing(guest):
    """Every screen of the menu opened from the prompt, on the VGA screen and
    on the serial mirror, in the menu's own colours."""
    g = guest(append='console=ttyS0,115200', memory='64M', smp=2, limit=360)
    at_prompt(g)
    g.press('f1')
    expect_window(g, initial_main(), serial=True)
    cells = g.screen_cells()
    # The window is drawn on black; with SMP on, F5 is in the normal colour.
    assert all(attr >> 4 == 0 for _, attr in cells[5][WIN_LEFT:WIN_LEFT + WIN_COLS])
    assert cells[10][26][1] & 0x0F == 7
    mirror = kvbench.Mirror(g.serial())
    assert all(mirror.reverse(r, c) for r in range(3, 21) for c in range(21, 59))

    g.press('f1')
    expect_window(g, selection_window(DEFAULT_TESTS), serial=True)
    g.press('f10')
    expect_window(g, initial_main())
    g.press('f2')
    expect_window(g, address_range('0KB', '63.8MB'), serial=True)
    g.press('f10', 'f3')
    expect_window(g, cpu_mode(0), serial=True)
    g.press('f10', 'f4')
    expect_window(g, error_mode(2), serial=True)
    g.press('f10', 'f5')
    expect_window(g, cpu_selection('*'), serial=True)
    g.press('f10', 'f8')
    expect_window(g, boot_options(False, False), serial=True)
    g.press('f1')
    expect_window(g, boot_options(True, False))
    g.press('f2')
    expect_window(g, boot_options(True, True))
    g.press('f1')   # no trace: it would wait for Enter after every line
    expect_window(g, boot_options(False, True))
    g.press('f10')
    expect_window(g, initial_main())
    # F6 and F7 name what they will do next.
    g.press('f6')
    expect_window(g, initial_main(temp_cpu=False))
    g.press('f7')
    expect_window(g, initial_main(temp_cpu=False, temp_ram=False), serial=True)
    g.press('f10')
    # Leaving restores what was under the window and starts testing.
    g.wait_screen(r'Status: Testing')
    rows = g.screen_text()
    assert 'Settings:' not in '\n'.join(rows)
    assert rows[6] == HLINE * 28 + '\xc1' + HLINE * 13 + '\xc2' + HLINE * 37


def test_f5_is_grey_without_smp(guest):
    g = guest(append='console=ttyS0,115200', memory='64M', smp=1, limit=300)
    at_prompt(g)
    g.press('f1')
    expect_window(g, initial_main())
    assert g.screen_cells()[10][26][1] & 0x0F == 8
    g.press('f5')   # nothing to select with one CPU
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
    g = guest(append='console=ttyS0,115200', memory='128M', smp=70, limit=360)
    at_prompt(g, timeout=60)
    g.press('f1', 'f5')
    header = [(13, 24, 'Current selection:'), (13, 42, '  (scroll \x18 \x19)'), UNDO_HINT]
    all_on = 'B' + '*' * 69
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, all_on)), serial=True)
    g.press('d')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(32, 38, 70, all_on[32:])))
    g.press('d')   # no further: the view already ends at the last CPU
    time.sleep(0.5)
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(32, 38, 70, all_on[32:])))
    g.press('u')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, all_on)))
    g.press('f1', 'f3', '5', 'ret', 'f4', '4', '0', 'ret', '4', '5', 'ret')
    marks = ''.join('B' if i == 0 else '*' if i == 5 or 40 <= i <= 45 else '.' for i in range(70))
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, marks)))
    g.press('f2', '0', 'ret')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, marks) +
                            [(19, 24, 'Invalid CPU number')]))
    g.press('f4', '9', 'ret', '8', 'ret')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, marks) +
                            [(19, 24, 'Invalid CPU range')]))
    g.press('f3', '7', '0', 'ret')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(0, 64, 70, marks) +
                            [(19, 24, 'Invalid CPU number')]))
    g.press('d', 'f5')
    expect_window(g, window('CPU Selection:', CPU_MENU, header + cpu_grid(32, 38, 70, all_on[32:])))


def test_enter_releases_one_trace_line_and_space_unlocks(guest):
    """With "trace" the start-up trace waits under the scroll lock: each
    Enter lets one more line through; space lifts the lock and testing
    starts."""
    g = guest(append='console=ttyS0,115200 trace nopause', memory='64M', limit=300)
    g.wait_screen(r'^CPU Trace')

    def waiting(other=None):
        """The screen while the trace waits for Enter (the hint says so,
        drawn right before the wait and wiped right after it), and differs
        from other; read again with the guest stopped, so that a screen
        caught part-way through a redraw is not taken."""
        if not g.screen_text()[24][56:].startswith('<Enter> Single step'):
            return None
        with g.frozen():
            a = g.screen_text()
        return a[24][56:].startswith('<Enter> Single step') and a != other and a

    before = wait_until(waiting, 120)
    assert before and before[24].startswith(' <ESC> Exit  <F1> Configuration  <Space> Scroll unlock'), \
        show(g.screen_text())
    assert before[23].strip() != ''
    for _ in range(2):
        g.press('ret')
        after = wait_until(lambda: waiting(before), 60)
        assert after, show(g.screen_text())
        # One line more: the message area moved up by one row.
        assert after[12:23] == before[13:24] and after[23] != before[23], show(after)
        before = after
    g.press('spc')
    g.wait_screen(r'Status: Testing')
    assert g.screen_text()[24][48:54] == 'lock  '


def test_menu_entries_are_checked(guest):
    """Refused entries keep the user in place with the menu's message."""
    g = guest(append='console=ttyS0,115200', memory='64M', limit=360)
    at_prompt(g)
    g.press('f1', 'f1', 'f1')
    expect_window(g, selection_window(set()))
    g.press('f10')
    sel = selection_window(set())
    sel[17 - WIN_TOP] = window('', [], [(17, 24, 'You must select at least one test')])[17 - WIN_TOP]
    expect_window(g, sel)
    assert g.screen_cells()[17][24][1] & 0x0F == 6
    g.press('f3', '1', '2', 'ret')
    sel[17 - WIN_TOP] = window('', [], [(17, 24, 'Invalid test number')])[17 - WIN_TOP]
    expect_window(g, sel)
    g.press('f4', '3', 'ret', '2', 'ret')
    sel[17 - WIN_TOP] = window('', [], [(17, 24, 'Invalid test range')])[17 - WIN_TOP]
    expect_window(g, sel)
    g.press('f4', '3', 'ret', '5', 'ret')
    expect_window(g, selection_window({3, 4, 5}))
    g.press('f2', '4', 'ret')
    expect_window(g, selection_window({3, 5}))
    g.press('f5')
    expect_window(g, selection_window(set(range(12))))
    g.press('f10', 'f2', 'f1', '1', 'g', 'ret')
    # A lower limit not below the upper one is refused and nothing changes.
    expect_window(g, address_range('0KB', '63.8MB', 'Lower must be less than upper'))
    g.press('f2', '0', 'x', '1', '0', '0', '0', '0', '0', 'ret')   # 1 MiB is above the lower limit 0
    expect_window(g, address_range('0KB', '1MB', 'Enter upper limit: 0x100000'))
    g.press('f1', '0', 'x', '1', '0', '0', '0', '0', '0', 'ret')
    expect_window(g, address_range('0KB', '1MB', 'Lower must be less than upper'))
    g.press('f2', '0', 'ret')
    expect_window(g, address_range('0KB', '1MB', 'Upper must be greater than lower'))
    # 1G is page 262144 and 0x100000 page 256, whatever the memory size.
    g.press('f2', '1', 'g', 'ret')
    expect_window(g, address_range('0KB', '1GB', 'Enter upper limit: 1G'))
    g.press('f1', '0', 'x', '1', '0', '0', '0', '0', '0', 'ret')
    expect_window(g, address_range('1MB', '1GB', 'Enter lower limit: 0x100000'))
    g.press('f3')
    expect_window(g, address_range('0KB', '63.8MB', 'Enter lower limit: 0x100000'))


def test_menu_changes_drive_the_run(guest):
    """Tests, address range and CPU sequencing chosen in the menu before
    testing are the run's: the log shows only the chosen tests, the screen
    the chosen range and mode."""
    g = guest(append='log=ttyS0,115200 maxpasses=1', memory='64M', smp=2, limit=600)
    at_prompt(g)
    g.press('f1', 'f1', 'f1', 'f3', '6', 'ret', 'f3', '1', 'ret')
    expect_window(g, selection_window({1, 6}))
    g.press('f10', 'f2', 'f1', '8', 'm', 'ret', 'f2', '3', '2', 'm', 'ret')
    expect_window(g, address_range('8MB', '32MB', 'Enter upper limit: 32M'))
    g.press('f10', 'f3', 'f2', 'down')
    expect_window(g, cpu_mode(2))
    g.press('up')
    expect_window(g, cpu_mode(1))
    g.press('f10', 'f10')
    g.wait_screen(r'SMP: 2T \(SEQ\)')
    g.wait_screen(r'Testing: 8MB - 32MB \[24MB of 24MB\]')
    # A word above the upper limit is not tested: its failing never shows.
    wait_test(g, 6)
    while 'ev=test_end test=6' not in g.serial():
        g.poke(BAD_ADDR, b'\x5a\xa5\x3c\xc3')
        time.sleep(0.2)
    evs = g.wait_done(450)
    status = g.exit_code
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
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=9', memory='64M', limit=450)
    wait_test(g, 9)
    g.press('f1')
    expect_window(g, RUNNING_MAIN)
    g.press('f6', 'f7')   # no USB: F6 does nothing, nor does F7 during testing
    time.sleep(0.3)
    expect_window(g, RUNNING_MAIN)
    g.press('f4')
    expect_window(g, error_mode(2))
    g.press('f5')
    expect_window(g, error_mode(4))
    g.press('f10')
    expect_window(g, RUNNING_MAIN)
    g.press('f8')   # during testing F8 leaves the menu like F10
    assert wait_until(lambda: 'Settings:' not in '\n'.join(g.screen_text()), 60)
    poke_until(g, BAD_ADDR, b'\x5a\xa5\x3c\xc3', r'^Linux memmap')
    remove_banner(g)
    assert wait_until(lambda: g.screen_text()[12].rstrip() == 'memmap=0x4$0x2345670', 60), show(g.screen_text())
    rows = g.screen_text()
    assert rows[10].rstrip() == 'Linux memmap (excludes tests 0, 3, 8, 11)'
    assert rows[11].rstrip() == '-' * 41
    assert rows[12].rstrip() == 'memmap=0x4$0x2345670'
    evs = g.wait_done(360)
    assert run_seq(evs) == one_pass([9])
    # One run: the run-start lines came once.
    assert [e['ev'] for e in evs].count('pass_start') == 1
    assert len([e for e in evs if e['ev'] == 'info' and 'mem_mb' in e]) == 1
    err = kvlog.of(evs, 'error')
    assert len(err) == 1 and err[0]['addr'] == '0x2345670'
    assert kvlog.of(evs, 'done')[0]['status'] == 'fail'


@pytest.mark.parametrize('change', ['tests', 'cpumode', 'range'])
def test_menu_change_during_testing_restarts_the_run(guest, change):
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=9,4', memory='64M', smp=2, limit=600)
    wait_test(g, 9)
    g.press('f1')
    expect_window(g, RUNNING_MAIN)
    if change == 'tests':
        g.press('f1', 'f1', 'f3', '7', 'ret')
        expect_window(g, selection_window({7}))
        tests = [7]
    elif change == 'cpumode':
        g.press('f3', 'f3')
        expect_window(g, cpu_mode(2))
        tests = [4, 9]
    else:
        g.press('f2', 'f2', '3', '2', 'm', 'ret')
        expect_window(g, address_range('0KB', '32MB', 'Enter upper limit: 32M'))
        tests = [4, 9]
    g.press('f10', 'f10')
    if change == 'range':
        g.wait_screen(r'Testing: 4MB - 32MB \[28MB of 3\d\.\dMB\]', timeout=60)
    evs = g.wait_done(540)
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
    g = guest(append='log=ttyS0,115200 testlist=9', memory='64M', smp=2, limit=300)
    wait_test(g, 9)
    g.wait_screen(r'SMP: 2T \(PAR\)')
    g.press('f1', 'f3', 'f3', 'f10', 'f10')
    g.wait_screen(r'SMP: 2T \(RR \)')
    g.wait_serial(r'ev=info mem_mb=', timeout=90, start=g.serial().index('ev=test_start'))


def skip_in_the_menu(g):
    """F1 a second into the test, on the guest's clock (a busy host adds
    nothing to it), and F5 as soon as the menu of a running test shows."""
    g.press_on_guest_clock(('shift', 1000), ('f1', 100))
    expect_window(g, RUNNING_MAIN, timeout=60)
    g.press('f5')


def test_skip_current_test(guest):
    """F5 during the bit fade test (minutes of waiting) ends it at once; the
    pass goes on with the next test, in the same run."""
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=1,10', memory='64M', limit=450)
    wait_test(g, 10)
    skip_in_the_menu(g)
    evs = g.wait_done(180)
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
              limit=450)
    g.wait_screen(rf'SMP: 2T \({mode.upper():3}\)')
    wait_test(g, 9)
    skip_in_the_menu(g)
    evs = g.wait_done(180)
    assert run_seq(evs) == one_pass([4, 9])
    start = [e for e in evs if e['ev'] == 'test_start' and e['test'] == '9'][0]
    end = [e for e in evs if e['ev'] == 'test_end' and e['test'] == '9'][0]
    assert end['ts'] - start['ts'] < 5, (start, end)   # the whole test takes more than 7 s
    assert kvlog.of(evs, 'done')[0]['status'] == 'pass'


def test_escape_during_testing_reboots(guest):
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=9', memory='64M', limit=300)
    wait_test(g, 9)
    g.press('esc')
    assert g.wait_exit(90) == 0
    assert kvlog.of(kvlog.parse(g.serial()), 'test_end') == []


def test_a_key_removes_the_fail_banner_and_f1_also_opens_the_menu(guest):
    """The first error shows the FAIL banner; a key removes it and does
    nothing else, F1 (the key a user reaches for) also opens the menu; the
    banner does not come back at the end of the pass; Escape then reboots."""
    g = guest(append='log=ttyS0,115200 maxpasses=3 testlist=9', memory='64M', limit=450)
    wait_test(g, 9)
    time.sleep(0.5)
    poke_until(g, BAD_ADDR, b'\x5a\xa5\x3c\xc3', r'Press any key to remove this banner')
    rows = g.screen_text()
    assert rows[21][23:59] == 'Press any key to remove this banner '
    g.press('f1')
    expect_window(g, RUNNING_MAIN, timeout=60)
    assert 'remove this banner' not in '\n'.join(g.screen_text())
    g.press('esc')   # leaves the menu
    assert wait_until(lambda: 'Settings:' not in '\n'.join(g.screen_text()), 30), show(g.screen_text())
    g.wait_serial(r'ev=pass_end pass=0 errors=\d+ status=fail', timeout=180)
    time.sleep(1)
    assert 'remove this banner' not in '\n'.join(g.screen_text())
    g.press('esc')
    assert g.wait_exit(90) == 0
    assert kvlog.of(kvlog.parse(g.serial()), 'done') == []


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
    g = guest(append=f'log=ttyS0,115200 nopause nobigstatus testlist=9 reportmode={mode}', memory='64M', limit=300)
    wait_test(g, 9)
    poke_until(g, BAD_ADDR, data, re.escape(title))
    # Every word of the poke is found before the list settles.
    assert wait_until(lambda: g.screen_text()[12].rstrip() == line, 60), show(g.screen_text())
    rows = g.screen_text()
    assert rows[10].rstrip() == title
    assert rows[11].rstrip() == '-' * len(title)
    after = 13
    if mode == 'memmap':
        # The same list for a grub.cfg line follows.
        assert rows[13].rstrip() == 'For a grub.cfg line, where $ needs a backslash:'
        assert rows[14].rstrip() == line.replace('$', '\\$')
        after = 15
    assert all(r.strip() == '' for r in rows[after:24])


def list_lines(items, prefix, wrap_col):
    """The rows a list takes: items are (text, room needed) and wrap to a new
    row at wrap_col when they would not fit with the ',' that follows them."""
    rows = [prefix]
    for i, (text, need) in enumerate(items):
        if i:
            rows[-1] += ','
        if len(rows[-1]) > 80 - need - (i + 1 < len(items)):
            rows.append(' ' * wrap_col)
        rows[-1] += text
    return rows


def hexd(v):
    return len(f'{v:x}')


def memmap_rows(ranges):
    """The list, then the same for a grub.cfg line (each '$' written '\\$')
    when both fit the message area."""
    plain = list_lines([(f'{e + 4 - s:#x}${s:#x}', hexd(e + 4 - s) + hexd(s) + 5) for s, e in ranges], 'memmap=', 7)
    grub = list_lines([(f'{e + 4 - s:#x}\\${s:#x}', hexd(e + 4 - s) + hexd(s) + 6) for s, e in ranges], 'memmap=', 7)
    if len(plain) + 1 + len(grub) <= 12:
        return plain + ['For a grub.cfg line, where $ needs a backslash:'] + grub
    return plain + ['In a grub.cfg line write each $ as \\$ (GRUB expands $).']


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
    g = guest(append=f'log=ttyS0,115200 nopause nobigstatus testlist=9 reportmode={mode}', memory='64M', limit=450)
    wait_test(g, 9)
    want = [title, '-' * len(title)] + rows

    def shown():
        return [r.rstrip() for r in g.screen_text()[10:10 + len(want)]] == want

    g.poke_until([(a, b'\x5a\xa5\x3c\xc3') for a in words], shown, what='\n'.join(want))
    assert shown(), f'expected:\n{show(want)}\nscreen:\n{show(g.screen_text())}'
    assert all(r.strip() == '' for r in g.screen_text()[10 + len(want):24])


def test_changing_the_mode_empties_the_list(guest):
    """A new error reporting mode starts its list afresh: a word that failed
    under BadRAM patterns is not in the memmap list of later errors."""
    g = guest(append='log=ttyS0,115200 nopause nobigstatus testlist=9 reportmode=badram', memory='64M', limit=360)
    wait_test(g, 9)
    poke_until(g, 0x2100000, b'\x5a\xa5\x3c\xc3', r'^badram=0x2100000,0xfffffffffffffffc +$')
    g.press('f1', 'f4')
    expect_window(g, error_mode(3))
    g.press('f5', 'f10', 'f10')
    poke_until(g, BAD_ADDR, b'\x5a\xa5\x3c\xc3', r'^memmap=')
    assert wait_until(lambda: g.screen_text()[12].rstrip() == 'memmap=0x4$0x2345670', 60), show(g.screen_text())
    assert g.screen_text()[10].rstrip() == 'Linux memmap (excludes tests 0, 3, 8, 11)'


def test_badram_patterns_grow_by_one_bit(guest):
    """Words failing one after another: a word one address bit from a
    single-word pattern joins it; a third word that would double the pattern
    starts a pattern of its own."""
    g = guest(append='log=ttyS0,115200 nopause nobigstatus testlist=9 reportmode=badram', memory='64M', limit=360)
    wait_test(g, 9)
    for addr, text in [(0x2345000, 'badram=0x2345000,0xfffffffffffffffc'),
                       (0x2345010, 'badram=0x2345000,0xffffffffffffffec'),
                       (0x2345020, 'badram=0x2345000,0xffffffffffffffec,0x2345020,0xfffffffffffffffc')]:
        poke_until(g, addr, b'\x5a\xa5\x3c\xc3', '^' + re.escape(text) + ' *$')
