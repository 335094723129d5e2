"""The release media a user writes with dd boot: the USB disk image (SYSLINUX)
and the GRUB ISO, as USB stick, CD and hard disk."""
import os

import pytest

import kvbench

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
