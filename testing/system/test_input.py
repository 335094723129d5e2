"""Keyboard input under QEMU: VT100 sequences on the serial line and PS/2
scancodes (QMP) reduced to the program's key codes, shown by what the menu
does with them; and random input during a run, which must change nothing
but what its keys mean."""
import random
import re
import time

import pytest

import kvbench
import kvlog
from kvbench import show, wait_until
from kvlog import one_pass, run_seq
from kvmenu import (RUNNING_MAIN, address_range, at_prompt, cpu_mode, error_mode, expect_window, initial_main,
                    selection_window, vga_window)

ESC = '\x1b'


# (what is typed, the error mode the menu shows afterwards); the menu starts
# at mode 2.
SERIAL_KEYS = [
    (ESC + '[B', 3),                # down
    (ESC + 'B', 4),                 # down without the bracket
    (ESC + '[A', 3),                # up
    (ESC + 'A', 2),                 # up without the bracket
    (ESC + 'OP', 0),                # F1 (VT100 PF1)
    (ESC + 'OQ', 1),                # F2
    (ESC + '[13~', 2),              # F3
    (ESC + '[14~', 3),              # F4
    (ESC + '[15~', 4),              # F5
    (ESC + '[17~', 5),              # F6
    (ESC + '[2~', 5),               # Insert: no key
    (ESC + '[12~', 1),              # F2
    ('d', 2),                       # the letter is the arrow's code
    (ESC + '[C', 2),                # right: nothing here
    (ESC + '[D', 2),                # left
    (ESC + '[18~', 2),              # F7 ('7'): beyond the last mode
    (ESC + '[20~', 2),              # F9
    (ESC + '[16~', 2),              # no such key
    (ESC + '[15x', 2),              # F5 without its '~': no key
    (ESC + 'OS', 3),                # F4
    ('5', 4),                       # a digit is its F key
    (ESC + 'OU', 5),                # F6 through ESC O ('P' + 5)
    ('u', 4),
    (ESC + 'x', 4),                 # unknown escape: no key
]


def sequence(g, keys, want, reset=None, tries=15):
    """Types an escape sequence until the window shows want.

    QEMU's UART without a FIFO hands the guest one byte at a time, and on a
    busy host the next byte of a sequence can come later than the decoder's
    wait of two character times (QEMU's main loop must run between two
    bytes); the sequence then falls apart as on a slow line (Escape, then
    plain keys). With many guests at once this happens often. Such an attempt
    is repeated from the same state (reset); a sequence decoded wrongly fails
    every time."""
    for attempt in range(tries):
        if reset:
            reset()
        g.type_serial(keys)
        if wait_until(lambda: vga_window(g) == want, 1.5, 0.05):
            return attempt
    pytest.fail(f'{keys!r} did not give:\n{show(want)}\nscreen:\n{show(vga_window(g))}')


def back_to_error_mode(g, mode):
    """After a sequence that fell apart its bytes may have left the error
    mode menu (a '0' is F10, another digit opens another sub-menu): come
    back with plain keys and select mode."""
    errors = [error_mode(m) for m in range(6)]
    for _ in range(4):
        w = vga_window(g)
        if w in errors:
            break
        g.type_serial('4' if w == initial_main() else '0')
    g.type_serial(str(mode + 1))


def test_vt100_sequences_drive_the_menu(guest):
    g = guest(append='console=ttyS0,115200', memory='64M', smp=2, limit=450)
    at_prompt(g)
    # At the prompt a sequence that fell apart would be Escape: reboot.
    g.type_serial('1')
    expect_window(g, initial_main(), serial=True)
    sequence(g, ESC + 'OS', error_mode(2))     # F4
    expect_window(g, error_mode(2), serial=True)
    mode = 2
    repeated = 0
    for keys, want in SERIAL_KEYS:
        start = mode
        repeated += sequence(g, keys, error_mode(want), reset=lambda: back_to_error_mode(g, start))
        expect_window(g, error_mode(want), serial=True)
        mode = want
    sequence(g, ESC + '[21~', initial_main())  # F10
    expect_window(g, initial_main(), serial=True)
    print(f'{repeated} of {len(SERIAL_KEYS)} sequences were repeated after falling apart')
    # Carriage return ends a number; backspace takes back a character.
    g.type_serial('2', '1', *'0x100000', '\r')
    expect_window(g, address_range('1MB', '63.8MB', 'Enter lower limit: 0x100000'), serial=True)
    g.type_serial('2', *'48', '\b', 'm', '\r')
    expect_window(g, address_range('1MB', '4MB', 'Enter upper limit: 4M'), serial=True)
    g.type_serial('0', '0')        # the digit 0 is F10
    g.wait_screen(r'Testing: 1MB - 4MB \[3MB of 3MB\]')
    # Escape alone reboots.
    g.type_serial(ESC)
    assert g.wait_exit(90) == 0


# (qcode, the error mode afterwards); the menu starts at mode 2. Every key
# is pressed and released, so a release that gave a code would show too.
PS2_KEYS = [
    ('down', 3), ('up', 2),           # grey arrows: E0 50, E0 48
    ('kp_2', 3), ('kp_8', 2),         # keypad arrows: 50, 48
    ('f1', 0), ('6', 5), ('f3', 2), ('2', 1), ('f6', 5),
    ('f7', 5), ('left', 5), ('right', 5), ('ret', 5), ('kp_enter', 5), ('a', 5),
    ('f5', 4), ('kp_8', 3), ('up', 2), ('up', 1), ('up', 0), ('up', 0), ('kp_2', 1),
]


def test_ps2_keys_drive_the_menu(guest):
    g = guest(append='console=ttyS0,115200', memory='64M', limit=360)
    at_prompt(g)
    g.press('1')
    expect_window(g, initial_main())
    g.press('f4')
    expect_window(g, error_mode(2))
    for key, mode in PS2_KEYS:
        g.press(key)
        expect_window(g, error_mode(mode))
    g.press('0')
    expect_window(g, initial_main())
    g.press('f10')
    g.wait_screen(r'Status: Testing')
    assert 'Settings:' not in '\n'.join(g.screen_text())


def test_keyboard_usb_never_reads_ps2(guest):
    """With keyboard=usb neither Escape nor F1 on the PS/2 keyboard does
    anything: the run starts by itself and ends normally. (A USB keyboard
    is there, so that the scan does not count down ten seconds for one.)"""
    g = guest(append='log=ttyS0,115200 keyboard=usb maxpasses=1 testlist=1', memory='64M', limit=300,
              extra=['-device', 'qemu-xhci,id=xhci', '-device', 'usb-kbd,bus=xhci.0,display=vga0'])
    at_prompt(g)
    g.press('f1', 'esc')
    time.sleep(0.5)
    assert 'Settings:' not in '\n'.join(g.screen_text())
    g.wait_serial(r'ev=test_start test=1 ', timeout=90)
    g.press('esc')
    evs = g.wait_done(180)
    status = g.exit_code
    assert run_seq(evs) == one_pass([1])
    assert status == 0


# Keys that mean something to a running test beyond the display: Escape
# reboots and F1 (or the digit 1) opens the menu, which then takes the
# following keys. Every other key must leave the run as it is.
ACTIVE_QNUMS = {0x01, 0x02, 0x3B}   # Escape, 1, F1 (QEMU key numbers: set 1 scancodes)
QCODES = ['2', '3', '4', '5', '6', '7', '8', '9', '0', 'minus', 'equal', 'backspace', 'tab', 'q', 'w', 'e',
          'r', 't', 'y', 'u', 'i', 'o', 'p', 'bracket_left', 'bracket_right', 'ret', 'ctrl', 'a', 's', 'd', 'f',
          'g', 'h', 'j', 'k', 'l', 'semicolon', 'apostrophe', 'grave_accent', 'shift', 'backslash', 'z', 'x',
          'c', 'v', 'b', 'n', 'm', 'comma', 'dot', 'slash', 'shift_r', 'asterisk', 'alt', 'spc', 'caps_lock',
          'f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'f8', 'f9', 'f10', 'num_lock', 'scroll_lock', 'kp_divide',
          'kp_multiply', 'kp_subtract', 'kp_add', 'kp_enter', 'kp_decimal', 'kp_0', 'kp_1', 'kp_2', 'kp_3',
          'kp_4', 'kp_5', 'kp_6', 'kp_7', 'kp_8', 'kp_9', 'less', 'f11', 'f12', 'print', 'home', 'pgup', 'pgdn',
          'end', 'left', 'up', 'down', 'right', 'insert', 'delete', 'pause', 'menu', 'meta_l', 'meta_r',
          'alt_r', 'ctrl_r', 'ro', 'hiragana', 'henkan', 'yen', 'muhenkan', 'katakanahiragana']


def random_ps2(g, rng, count):
    """Random keys: named ones, raw key numbers (set 1 make codes, 0x80 for
    the E0 prefix), mouse movements and random press/release events."""
    for _ in range(count):
        kind = rng.randrange(4)
        if kind == 0:
            g.send_key(rng.choice(QCODES), hold=rng.choice([10, 50]))
        elif kind == 1:
            n = rng.choice([n for n in range(1, 0x100) if n not in ACTIVE_QNUMS and n & 0x7F])
            try:
                g.qmp.cmd('send-key', keys=[{'type': 'number', 'data': n}], **{'hold-time': 20})
            except kvbench.BenchError:
                pass   # a number QEMU has no key for
        elif kind == 2:
            # The mouse on the auxiliary port of the same controller.
            g.qmp.cmd('input-send-event', events=[
                {'type': 'rel', 'data': {'axis': 'x', 'value': rng.randrange(-50, 50)}},
                {'type': 'btn', 'data': {'down': rng.random() < 0.5, 'button': 'left'}}])
        else:
            # A press or a release alone, in any order.
            g.qmp.cmd('input-send-event', events=[{'type': 'key', 'data': {
                'down': rng.random() < 0.5, 'key': {'type': 'qcode', 'data': rng.choice(QCODES)}}}])
        time.sleep(rng.choice([0.0, 0.01, 0.05]))


def random_bytes(rng, n, exclude=()):
    return bytes(rng.choice([b for b in range(256) if b not in (0x1B, ord('1')) + tuple(exclude)])
                 for _ in range(n))


@pytest.mark.slow(40)
def test_random_ps2_keys_during_a_logged_run(guest):
    """Random PS/2 keys, and random bytes on the serial line (which carries
    the log and is not read), during two passes: the run is the same."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    g = guest(append='log=ttyS0,115200 nopause maxpasses=2 testlist=1,4,9', memory='64M', limit=1000)
    g.wait_serial(r'ev=pass_start ', timeout=90)
    # Keys until the run ends by itself (the time only bounds a hang).
    deadline = time.time() + 900
    keys = 0
    while time.time() < deadline and 'ev=done' not in g.serial():
        try:
            random_ps2(g, rng, 1)
            keys += 1
            if keys % 10 == 0:
                g.serial_write(random_bytes(rng, 32))
        except (OSError, kvbench.BenchError):
            # The guest reboots (and QEMU ends) right after "done".
            if 'ev=done' not in g.serial():
                raise
    assert 'ev=done' in g.serial(), f'seed {seed}\n' + g.serial()[-2000:] + show(g.screen_text())
    assert keys > 200, keys
    evs = g.wait_done(90)
    status = g.exit_code
    assert run_seq(evs) == one_pass([1, 4, 9], 0) + one_pass([1, 4, 9], 1), f'seed {seed}'
    assert kvlog.of(evs, 'done')[0]['status'] == 'pass'
    assert len([e for e in evs if e['ev'] == 'info' and 'mem_mb' in e]) == 1, f'seed {seed}'
    assert status == 0


def hint(g):
    return g.screen_text()[24][48:54]


@pytest.mark.slow(25)
def test_random_serial_bytes_during_a_run(guest):
    """Random bytes on the serial console (all but Escape and the digit 1,
    and the space kept as a marker) during a run: it goes on testing the
    same tests without errors, and the menu afterwards shows the settings
    unchanged. The program reads one key a tick, so the bytes are sent
    about as fast as it reads them; the space that follows them toggles the
    scroll lock hint once all are read."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    g = guest(append='console=ttyS0,115200 nopause nobigstatus testlist=4,9', memory='64M', limit=600)
    g.wait_screen(r'Status: Testing')
    assert hint(g) == 'Lock  '
    seen = set()
    deadline = time.time() + 15
    while time.time() < deadline:
        g.serial_write(random_bytes(rng, 8, exclude=b' '))
        time.sleep(0.25)
        m = re.search(r'Test #(\d+) ', g.screen_text()[3])
        if m:
            seen.add(int(m.group(1)))
    g.serial_write(' ')
    assert wait_until(lambda: hint(g) == 'unlock', 60, 0.2), (seed, hint(g))
    g.serial_write(' ')
    assert wait_until(lambda: hint(g) == 'lock  ', 90, 0.1), (seed, hint(g))
    rows = g.screen_text()
    assert seen <= {4, 9} and seen, (seed, seen)
    assert re.search(r'Errors: 0 ', rows[8]), (seed, show(rows))
    # Testing goes on: the first pass ended, and the clock moves.
    passes = lambda: int(re.search(r'Pass:\s+(\d+)', g.screen_text()[8]).group(1))
    assert wait_until(lambda: passes() >= 1, 90), seed
    clock = g.screen_text()[7][51:58]
    assert wait_until(lambda: g.screen_text()[7][51:58] != clock, 90), (seed, clock)
    before = passes()
    g.type_serial('1')
    expect_window(g, RUNNING_MAIN, serial=True)
    g.type_serial('1')
    expect_window(g, selection_window({4, 9}))
    g.type_serial('0', '4')
    expect_window(g, error_mode(2))
    g.type_serial('0', '3')
    expect_window(g, cpu_mode(0))
    g.type_serial('0', '2')
    expect_window(g, address_range('0KB', '63.8MB'))
    g.type_serial('0', '0')
    assert wait_until(lambda: 'Settings:' not in '\n'.join(g.screen_text()), 90)
    rows = g.screen_text()
    assert 'Errors: 0 ' in rows[8] and passes() >= before, show(rows)   # no new run
