"""The release media a user writes with dd boot: the USB disk image (SYSLINUX)
and the GRUB ISO, as USB stick, CD and hard disk."""
import os
import time

import pytest

import kvbench

BUILD = os.path.join(kvbench.ROOT, 'build')


def wait_screen(g, text, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if any(text in row for row in g.screen_text()):
            return True
        time.sleep(0.5)
    return False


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
    g = guest(path='none', memory='256M', extra=[a.format(path) for a in drive], limit=60)
    assert wait_screen(g, 'Korvandell', 45), '\n'.join(g.screen_text())
