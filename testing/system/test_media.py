"""The release media a user writes with dd boot: the USB disk image (SYSLINUX)
and the GRUB ISO, as USB stick, CD and hard disk; and a machine without a
monitor is driven through their boot menus from a serial terminal."""
import os

import pytest

import kvbench
import kvlog
from kvbench import show, wait_until

BUILD = os.path.join(kvbench.ROOT, 'build')


@pytest.mark.parametrize('media,drive', [
    ('korvandell-usb.img', ['-device', 'piix3-usb-uhci,id=uhci', '-drive', 'if=none,id=d,format=raw,snapshot=on,file={}',
                            '-device', 'usb-storage,bus=uhci.0,drive=d']),
    ('korvandell-usb.img', ['-drive', 'if=ide,format=raw,snapshot=on,file={}']),
    ('korvandell.iso', ['-cdrom', '{}']),
    ('korvandell.iso', ['-device', 'qemu-xhci,id=xhci', '-drive', 'if=none,id=d,format=raw,snapshot=on,file={}',
                        '-device', 'usb-storage,bus=xhci.0,drive=d']),
    ('korvandell.img', ['-drive', 'if=floppy,format=raw,snapshot=on,file={}']),
])
def test_release_media_boot(guest, media, drive):
    path = os.path.join(BUILD, media)
    if not os.path.exists(path):
        pytest.fail(f'{path} is missing: run make media')
    g = guest(path='none', memory='256M', extra=[a.format(path) for a in drive], limit=240)
    # The program's own title, not the boot loader's menu entry of the same name.
    g.wait_screen(r'^ +Korvandell v\d', 180)


# -- headless: the boot menus on the serial line --------------------------

DOWN, ENTER = '\x1b[B', '\r'


def media(name):
    path = os.path.join(BUILD, name)
    if not os.path.exists(path):
        pytest.fail(f'{path} is missing: run make media')
    return path


def test_usb_stick_menu_on_the_serial_line_boots_the_event_log(guest):
    """SYSLINUX shows its menu on the screen and on COM1; from the terminal,
    the event log entry is chosen and its command line edited (Tab) to one
    short test and one pass: the log shows the pass and the run ends."""
    stick = media('korvandell-usb.img')
    g = guest(path='none', memory='64M', limit=240,
              extra=['-device', 'piix3-usb-uhci,id=uhci', '-drive', f'if=none,id=d,format=raw,snapshot=on,file={stick}',
                     '-device', 'usb-storage,bus=uhci.0,drive=d'])
    g.wait_serial(r'Korvandell, event log on COM1 \(115200\)', 120)
    entries = ['Korvandell', 'Korvandell, serial console on COM1 (115200)', 'Korvandell, event log on COM1 (115200)']
    assert wait_until(lambda: all(any(e in r for r in g.screen_text()) for e in entries), 30), show(g.screen_text())
    g.type_serial(DOWN, DOWN, '\t')
    g.wait_serial(r'> [^\r\n]*log=ttyS0,115200', 30)
    g.type_serial(' testlist=0 maxpasses=1' + ENTER)
    events = g.wait_done(120)
    assert [(e['pass'], e['status']) for e in kvlog.of(events, 'pass_end')] == [('0', 'pass')]
    assert kvlog.of(events, 'done')[0]['status'] == 'pass'
    # No mirror on the log's line: the terminal gets events only.
    assert 'Korvandell v9.00' not in g.serial()


def test_iso_menu_on_the_serial_line_boots_the_serial_console(guest):
    """GRUB shows its menu on the screen and on COM1; from the terminal the
    serial console entry is chosen and edited ('e', end of the linux line,
    Ctrl-X): the terminal shows the program's screen through the first pass,
    its PASS banner included."""
    iso = media('korvandell.iso')
    g = guest(path='none', memory='64M', limit=240, extra=['-cdrom', iso])
    g.wait_serial(r'Korvandell, event log on COM1 \(115200\)', 120)
    assert wait_until(lambda: any('serial console on COM1 (115200)' in r for r in g.screen_text()), 30), \
        show(g.screen_text())
    g.type_serial(DOWN, 'e')
    g.wait_serial(r'Minimum Emacs-like screen editing', 30)
    g.type_serial(DOWN, DOWN, '\x05', ' testlist=0 nopause', '\x18')
    mirror = kvbench.Mirror()

    def passed():
        rows = mirror.feed(g.serial()).rows()
        return rows if 'Press any key to remove this banner' in rows[21] and 'Pass:  1' in rows[8] else None

    rows = wait_until(passed, 120)
    assert rows, show(kvbench.Mirror(g.serial()).rows())
    assert rows[13][23:59] == '######      ##      #####    #####  '
    assert 'Status: Pass' in rows[7]
