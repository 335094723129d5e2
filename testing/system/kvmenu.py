"""The configuration menu's windows as the program draws them, for the tests
that drive the menu (by PS/2 keys or the serial console) and judge it by the
VGA screen and its serial mirror."""
import kvbench
from kvbench import as_mirrored, show, wait_until

# The menu window: rows 3-20, columns 21-58.
WIN_TOP, WIN_LEFT, WIN_ROWS, WIN_COLS = 3, 21, 18, 38
HLINE = '\xc4'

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
    rows = kvbench.Mirror(g.serial()).rows()
    return [row[WIN_LEFT:WIN_LEFT + WIN_COLS] for row in rows[WIN_TOP:WIN_TOP + WIN_ROWS]]


def expect_window(g, expected, serial=False, timeout=30):
    """The VGA window (and with serial its mirror) comes to show expected."""
    got = wait_until(lambda: vga_window(g) == expected and vga_window(g), timeout)
    assert got, f'screen window:\n{show(vga_window(g))}\nexpected:\n{show(expected)}'
    if serial:
        want = [as_mirrored(r) for r in expected]
        got = wait_until(lambda: mirror_window(g) == want, timeout)
        assert got, f'mirror window:\n{show(mirror_window(g))}\nexpected:\n{show(want)}'


def at_prompt(g, timeout=120):
    """Waits for the start-up prompt (three seconds before testing starts
    by itself)."""
    g.wait_screen(r'Press <F1> to configure', timeout)
