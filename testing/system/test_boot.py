"""Every boot path reaches the program, with the firmware memory map QEMU gave it."""
import re

import pytest

GIB = 1 << 30


def expected_ram(machine, mem):
    """Usable RAM ranges SeaBIOS reports for QEMU's pc/q35 layout of mem bytes."""
    split = 3 * GIB if machine == 'pc' else 2 * GIB
    limit = 0xE0000000 if machine == 'pc' else 0xB0000000  # 3.5 GiB / 2.75 GiB
    low = split if mem >= limit else mem
    ranges = [(0, 0x9FC00), (0x100000, low - 0x20000)]  # SeaBIOS keeps 128 KiB at the top of low RAM
    if mem > low:
        ranges.append((4 * GIB, 4 * GIB + mem - low))
    return ranges


def e820_lines(text):
    return [(int(a, 16), int(b, 16), int(t, 16))
            for a, b, t in re.findall(r'e820 ([0-9a-f]{12}) - ([0-9a-f]{12}) type ([0-9a-f]{2})', text)]


@pytest.mark.parametrize('path', ['floppy', 'kernel', 'grub'])
@pytest.mark.parametrize('mem', ['256M', '6G'])
def test_memory_map_on_serial_and_screen(guest, path, mem):
    size = int(mem[:-1]) << (20 if mem.endswith('M') else 30)
    g = guest(path=path, memory=mem, append='kv_probe=1', limit=60)
    g.wait_serial(r'hello done', timeout=40)
    serial = g.serial()
    assert 'Korvandell v9.00' in serial
    entries = e820_lines(serial)
    assert [(a, b) for a, b, t in entries if t == 1] == expected_ram('pc', size)
    # The reserved holes are there as well: the BIOS area below 1 MiB and
    # the firmware at the top of the 32-bit space.
    assert (0xF0000, 0x100000, 2) in entries
    assert any(t == 2 and b == 4 * GIB for a, b, t in entries)
    # The screen shows the same lines.
    screen = '\n'.join(g.screen_text())
    assert 'Korvandell v9.00' in screen
    assert e820_lines(screen) == entries


@pytest.mark.parametrize('path,load', [('floppy', 0x10000), ('kernel', 0x100000), ('grub', 0x100000)])
def test_runs_at_its_load_address(guest, path, load):
    """The floppy loads the image at 64 KiB, the Linux paths at 1 MiB: the same
    file runs at both, so its relocations were applied."""
    g = guest(path=path, memory='128M', limit=60)
    m = g.wait_serial(r'load address 0x([0-9a-f]{8})  paging (\S+)\r', timeout=40)
    assert int(m.group(1), 16) == load
    assert m.group(2) == 'long-mode'


@pytest.mark.parametrize('cpu,mode', [('pentium', 'off'), ('pentium3', 'PAE'), ('qemu64', 'long-mode')])
def test_paging_mode_follows_the_cpu(guest, cpu, mode):
    g = guest(path='kernel', memory='128M', cpu=cpu, limit=60)
    m = g.wait_serial(r'paging (\S+)\r', timeout=40)
    assert m.group(1) == mode


def test_grub_passes_its_command_line(guest):
    g = guest(path='grub', memory='128M', append='console=ttyS0,115200 nopause', limit=60)
    m = g.wait_serial(r'cmdline: (.*)\r', timeout=40)
    assert m.group(1) == 'BOOT_IMAGE=/boot/korvandell.bin console=ttyS0,115200 nopause'
