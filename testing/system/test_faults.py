"""What the program does when the machine does not behave: a serial console
asked for where no UART answers, an unexpected exception in a logged run
that no one watches, and a machine without room for the program."""
import re

import pytest

import kvlog
from kvmenu import at_prompt, expect_window, initial_main

# Free conventional memory, identity-mapped, used by nothing the program runs.
PLANT = 0x2000
UD2 = b'\x0f\x0b'


# (console option, what stands behind it): QEMU without a serial device has
# nothing at COM1 (every port reads all ones); nothing is mapped at
# 0xFE000000 on its PC machine (reads give 0, writes vanish).
ABSENT = [
    ('console=ttyS0,115200', 'no-com1'),
    ('console=mmio32,0xfe000000', 'unmapped-mmio'),
]


@pytest.mark.parametrize('console', [a[0] for a in ABSENT], ids=[a[1] for a in ABSENT])
def test_console_without_a_uart_leaves_the_keyboard_working(guest, console):
    """The start-up gets to its prompt, and F1 on the PS/2 keyboard opens the
    menu: the missing UART is neither waited for nor read as keys."""
    g = guest(append=console, memory='64M', serial=False, limit=360)
    at_prompt(g)
    g.send_key('f1')
    expect_window(g, initial_main())
    assert g.running()


def test_unexpected_interrupt_is_logged_and_an_unattended_run_reboots(guest):
    """An invalid instruction during a logged run with maxpasses: the report
    is on the screen and on the log as an "interrupt" line, and without a key
    the machine reboots after a while (QEMU's -no-reboot ends QEMU), so a rig
    sees the end of the run."""
    # One CPU: with two, the other one's barrier wake-up (an NMI) could come
    # in before the planted instruction runs, and be what is reported.
    g = guest(append='log=ttyS0,115200 maxpasses=1 testlist=3', memory='64M', smp=1, limit=450)
    g.wait_serial(r'ev=test_start test=3 [^\r]*\r\n', timeout=270)
    g.poke_many([(PLANT, UD2)], jump=PLANT)
    m = g.wait_serial(r'(?m)^KVLOG [^\r]* ev=interrupt [^\r]*\r\n', timeout=180)
    ev = kvlog.parse(m.group(0))[0]
    assert {k: ev.get(k) for k in ('cpu', 'vector', 'type', 'code', 'eip', 'cs')} == {
        'cpu': '0', 'vector': '6', 'type': 'Invalid Op', 'code': '0x0', 'eip': hex(PLANT), 'cs': '0x10'}
    assert re.fullmatch(r'0x[0-9a-f]+', ev['eflags']) and re.fullmatch(r'0x[0-9a-f]+', ev['esp'])
    # The line goes out after the report is drawn.
    with g.frozen():
        screen = g.screen_text()
    assert screen[10].startswith('Unexpected interrupt on CPU 0')
    assert screen[12].startswith('Type: Invalid Op')
    assert screen[13].startswith('  IP: %08x' % PLANT)
    assert screen[24].startswith('Press any key to reboot...')
    # Bounded by the program's own wait for a key (ten seconds) and a busy host.
    assert g.wait_exit(360) == 0, 'no reboot after the report'
    events = kvlog.parse(g.serial())
    assert [e['ev'] for e in events if e['ev'] in ('interrupt', 'pass_end', 'done')] == ['interrupt']


def test_no_room_for_the_program_is_logged_and_an_unattended_run_reboots(guest):
    """4 MiB of RAM leave no room for the program's home at or above 4 MiB:
    the screen says why and "Cannot relocate program. Press any key to
    reboot...", the log has a "fatal" line with the range that had no room,
    and a logged run with maxpasses reboots after a while without a key, so a
    rig sees the machine come back."""
    g = guest(append='log=ttyS0,115200 maxpasses=1 nopause', memory='4M', limit=300)
    m = g.wait_serial(r'(?m)^KVLOG [^\r]* ev=fatal [^\r]*\r\n', timeout=120)
    assert kvlog.parse(m.group(0))[0]['msg'] == \
        'Cannot relocate program: insufficient free space in range 0x400000 to 0x7fffffff'
    # The line goes out after the screen says it.
    with g.frozen():
        screen = '\n'.join(g.screen_text())
    assert 'Insufficient free space in range 0x400000 to 0x7fffffff' in screen, screen
    assert 'Cannot relocate program. Press any key to reboot...' in screen, screen
    # Bounded by the program's own wait for a key (ten seconds) and a busy host.
    assert g.wait_exit(180) == 0, 'no reboot without a key'
    assert [e['ev'] for e in kvlog.parse(g.serial())] == ['start', 'fatal']
