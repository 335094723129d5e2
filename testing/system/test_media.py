"""The release media a user writes with dd boot: the USB disk image (SYSLINUX
for BIOS, EFI/BOOT with BOOTIA32.EFI and BOOTX64.EFI for UEFI) and the ISO
(GRUB for BIOS, an EFI El Torito image with the same EFI/BOOT), as USB
stick, CD and hard disk, under a BIOS, 32-bit UEFI and 64-bit UEFI."""
import os
import re
import shutil
import subprocess

import pytest

import kvbench
import kvlog
from kvbench import efi_volume_offset, ovmf32, ovmf64, set_efi_options, text_of, wait_until
from kvscreen import decode_screen

BUILD = os.path.join(kvbench.ROOT, 'build')
TITLE = '      Korvandell v9.00      '


def media_path(media):
    path = os.path.join(BUILD, media)
    if not os.path.exists(path):
        pytest.fail(f'{path} is missing: run make media')
    return path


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
    path = media_path(media)
    g = guest(path='none', memory='256M', extra=[a.format(path) for a in drive], limit=240)
    # The program's own title, not the boot loader's menu entry of the same name.
    g.wait_screen(r'^ +Korvandell v\d', 180)


XHCI_STICK = ['-device', 'qemu-xhci,id=xhci', '-drive', 'if=none,id=d,format=raw,file={}',
              '-device', 'usb-storage,bus=xhci.0,drive=d']
AHCI_DISK = ['-drive', 'if=none,id=d,format=raw,file={}', '-device', 'ide-hd,drive=d,bus=ide.0']
CDROM = ['-cdrom', '{}']


def smp_field(text):
    return text[7][31:42].rstrip()


@pytest.mark.parametrize('media,drive,memory,smp,words,size', [
    ('korvandell-usb.img', XHCI_STICK, '256M', 1, '', (640, 480)),
    # Memory above 4 GiB (q35 keeps 2 GiB below it), four CPUs from the MADT
    # of the 64-bit configuration table, and a screen mode of the user's.
    ('korvandell-usb.img', AHCI_DISK, '6G', 4, ' screen.mode=800x600', (800, 600)),
    ('korvandell.iso', CDROM, '256M', 1, '', (640, 480)),
], ids=['usb-stick-xhci', 'usb-image-ahci-6G-4cpus', 'iso-cd'])
def test_release_media_boot_64_bit_uefi(guest, tmp_path, media, drive, memory, smp, words, size):
    """64-bit OVMF without BIOS compatibility boots EFI/BOOT/BOOTX64.EFI from
    the medium with the options of its cmdline.txt: the logged pass ends
    clean, the board named in SMBIOS (found through the 64-bit configuration
    table) is in the log, and the status screen is drawn on the GOP frame
    buffer (read back glyph by glyph with the program's font)."""
    copy = str(tmp_path / media)
    shutil.copy(media_path(media), copy)
    set_efi_options(copy, '# written by the test\r\nlog=ttyS0,115200 maxpasses=1\r\n'
                          f'  nopause testlist=0{words}\r\n')
    # The logged run reboots at its end; QEMU then holds the machine still
    # with the last screen in the frame buffer.
    g = guest(path='none', machine='q35', memory=memory, smp=smp, limit=400,
              extra=ovmf64(str(tmp_path)) + [a.format(copy) for a in drive] + [
                  '-action', 'shutdown=pause', '-smbios', 'type=2,manufacturer=Boardmaker,product=KV-64'])
    g.wait_serial(r'ev=done [^\r]*\r\n', timeout=300)
    assert wait_until(lambda: g.running_state() != 'running', 60), 'the program did not reboot after its run'
    events = kvlog.parse(g.serial())
    kvlog.check_passes(events, 1, [0])
    info = {k: v for e in kvlog.of(events, 'info') for k, v in e.items()}
    assert info.get('board') == 'Boardmaker KV-64'
    mem_mb = int(info['mem_mb'])
    total_mb = int(memory[:-1]) * (1024 if memory.endswith('G') else 1)
    # The memory map is the UEFI one converted: most of the RAM, and with
    # 6 GiB all that lies above 4 GiB.
    assert total_mb - 160 <= mem_mb <= total_mb
    cells, origin = decode_screen(g.screenshot(str(tmp_path / 'screen.png')), 0, exact=True)
    w, h = size
    assert origin == ((w - 640) // 2, (h - 400) // 2)
    text = text_of(cells)
    assert text[0][:28] == TITLE, '\n'.join(text)
    assert smp_field(text) == (f'{smp}T (PAR)' if smp > 1 else 'Disabled'), '\n'.join(text)
    if total_mb > 4096:
        # The last window the pass tested, still on the screen, lies above 4 GiB.
        m = re.match(r'(\d+)GB - (\d+)GB ', text[4][39:])
        assert m and int(m.group(1)) >= 4, '\n'.join(text)


def test_release_iso_boots_32_bit_uefi(guest, tmp_path):
    """32-bit OVMF boots EFI/BOOT/BOOTIA32.EFI from the ISO's EFI El Torito
    image (the program itself, without options): its status screen comes up
    on the GOP frame buffer and the test runs."""
    g = guest(path='none', machine='q35,smm=on', memory='256M', uefi_binary=True, limit=400,
              extra=ovmf32(str(tmp_path)) + ['-cdrom', media_path('korvandell.iso')])
    shot = str(tmp_path / 'screen.png')

    def testing():
        g.screenshot(shot)
        try:
            text = text_of(decode_screen(shot, 0, exact=True)[0])
        except AssertionError:   # the firmware's screen, or the form not drawn yet
            return None
        return text if text[7][58:75] == '  Status: Testing' else None

    text = wait_until(testing, 300, step=2)
    assert text, 'no status screen with "Status: Testing" on the frame buffer'
    assert text[0][:28] == TITLE


def test_release_media_efi_volume_holds_both_programs():
    """The FAT volume of EFI/BOOT on each medium holds BOOTIA32.EFI (the image
    itself), BOOTX64.EFI and cmdline.txt, which sets no option."""
    for media in ('korvandell-usb.img', 'korvandell.iso'):
        path = media_path(media)
        vol = f'{path}@@{efi_volume_offset(path)}'
        got = {}
        for name in ('BOOTIA32.EFI', 'BOOTX64.EFI', 'cmdline.txt'):
            r = subprocess.run(['mtype', '-i', vol, f'::/EFI/BOOT/{name}'], capture_output=True, check=True)
            got[name] = r.stdout
        assert got['BOOTIA32.EFI'] == open(os.path.join(BUILD, 'korvandell.bin'), 'rb').read(), media
        assert got['BOOTX64.EFI'] == open(os.path.join(BUILD, 'BOOTX64.EFI'), 'rb').read(), media
        lines = got['cmdline.txt'].decode().splitlines()
        assert lines and all(not ln.strip() or ln.lstrip().startswith('#') for ln in lines), media
