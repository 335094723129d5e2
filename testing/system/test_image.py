"""The build's checks reject an image or a BOOTX64.EFI whose header fields
disagree with its own sections, and both compilers' images and 64-bit UEFI
entries run."""
import os
import struct
import subprocess

import pytest

import kvbench
import kvlog

ROOT = kvbench.ROOT
ELF = os.path.join(ROOT, 'build', 'korvandell.elf')
EFI64_ELF = os.path.join(ROOT, 'build', 'efi64.elf')


def check(path, with_elf=True):
    cmd = ['/usr/bin/python3', os.path.join(ROOT, 'tools', 'mkimage.py'), '--check', path]
    if with_elf:
        cmd += ['--image', ELF]
    return subprocess.run(cmd, capture_output=True, text=True)


def u32(data, off):
    return struct.unpack_from('<I', data, off)[0]


def spoil_pe_field(data, opt_offset, delta=0x1000):
    struct.pack_into('<I', data, 0x471 + 24 + opt_offset, u32(data, 0x471 + 24 + opt_offset) + delta)


SPOILERS = {
    'syssize': lambda d: struct.pack_into('<I', d, 0x1F4, u32(d, 0x1F4) + 0x40),
    'init_size': lambda d: struct.pack_into('<I', d, 0x260, u32(d, 0x260) - 0x2000),
    'version text': lambda d: d.__setitem__(slice(0x46F, 0x470), b'1'),
    'entry point': lambda d: spoil_pe_field(d, 16, 0x100000),
    'size of image': lambda d: spoil_pe_field(d, 56),
    'size of code': lambda d: spoil_pe_field(d, 4),
    '.data raw offset': lambda d: struct.pack_into('<I', d, 0x471 + 24 + 0x90 + 40 + 20,
                                                   u32(d, 0x471 + 24 + 0x90 + 40 + 20) + 0x200),
    'sbat text': lambda d: d.__setitem__(slice(len(d) - 0x200, len(d) - 0x1FF), b'X'),
    'body byte': lambda d: d.__setitem__(slice(0x1100, 0x1101), bytes([d[0x1100] ^ 1])),
    'boot flag': lambda d: struct.pack_into('<H', d, 0x1FE, 0x55AB),
}


def test_built_image_passes_its_check(image):
    r = check(image)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize('what', sorted(SPOILERS))
def test_check_rejects_a_spoiled_field(image, tmp_path, what):
    data = bytearray(open(image, 'rb').read())
    SPOILERS[what](data)
    bad = tmp_path / 'bad.bin'
    bad.write_bytes(data)
    r = check(str(bad))
    assert r.returncode != 0
    assert 'mkimage:' in r.stderr


def test_clang_image_runs(guest):
    clang = os.path.join(ROOT, 'build', 'clang', 'korvandell.bin')
    if not os.path.exists(clang):
        pytest.fail(f'{clang} is missing: run make BUILD=build/clang COMPILER=clang')
    g = kvbench.Guest(image=clang, path='kernel', memory='64M',
                      append='log=ttyS0,115200 maxpasses=1 nopause testlist=1,4', limit=360)
    with g:
        g.wait_serial(r'ev=done [^\r]*\r\n', timeout=300)
        done = kvlog.of(kvlog.parse(g.serial()), 'done')
        assert done[0]['status'] == 'pass'


def check_efi64(path):
    cmd = ['/usr/bin/python3', os.path.join(ROOT, 'tools', 'mkefi64.py'), '--check', path, '--elf', EFI64_ELF]
    return subprocess.run(cmd, capture_output=True, text=True)


# PE32+ offsets: the PE header at 0x40, its optional header 24 bytes on, the
# section table after the 0xF0-byte optional header.
PE64_OPT, PE64_SECTIONS = 0x40 + 24, 0x40 + 24 + 0xF0


def spoil32(d, off, delta):
    struct.pack_into('<I', d, off, u32(d, off) + delta)


EFI64_SPOILERS = {
    'machine': lambda d: struct.pack_into('<H', d, 0x44, 0x014C),
    'entry point': lambda d: spoil32(d, PE64_OPT + 16, 0x100000),
    'size of image': lambda d: spoil32(d, PE64_OPT + 56, 0x1000),
    'size of code': lambda d: spoil32(d, PE64_OPT + 4, 0x1000),
    'base relocation directory': lambda d: spoil32(d, PE64_OPT + 112 + 5 * 8, 0x1000),
    '.data raw offset': lambda d: spoil32(d, PE64_SECTIONS + 40 + 20, 0x200),
    'sbat text': lambda d: d.__setitem__(slice(len(d) - 0x200, len(d) - 0x1FF), b'X'),
    'body byte': lambda d: d.__setitem__(slice(0x500, 0x501), bytes([d[0x500] ^ 1])),
}


def test_built_efi64_passes_its_check():
    r = check_efi64(kvbench.DEFAULT_EFI64)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize('what', sorted(EFI64_SPOILERS))
def test_efi64_check_rejects_a_spoiled_field(tmp_path, what):
    data = bytearray(open(kvbench.DEFAULT_EFI64, 'rb').read())
    EFI64_SPOILERS[what](data)
    bad = tmp_path / 'bad.efi'
    bad.write_bytes(data)
    r = check_efi64(str(bad))
    assert r.returncode != 0
    assert 'mkefi64:' in r.stderr


def test_clang_efi64_runs(guest, tmp_path):
    """BOOTX64.EFI built by clang (carrying the clang image) on 64-bit OVMF."""
    clang = os.path.join(ROOT, 'build', 'clang', 'BOOTX64.EFI')
    if not os.path.exists(clang):
        pytest.fail(f'{clang} is missing: run make BUILD=build/clang COMPILER=clang efi64')
    esp = tmp_path / 'esp' / 'EFI' / 'BOOT'
    esp.mkdir(parents=True)
    (esp / 'BOOTX64.EFI').write_bytes(open(clang, 'rb').read())
    (esp / 'cmdline.txt').write_text('log=ttyS0,115200 maxpasses=1 nopause testlist=1,4\n')
    g = guest(path='none', machine='q35', memory='64M', limit=360, extra=kvbench.ovmf64(str(tmp_path)) + [
        '-drive', f'file=fat:rw:{tmp_path / "esp"},format=raw,if=none,id=esp', '-device', 'virtio-blk-pci,drive=esp'])
    kvlog.check_passes(g.wait_done(300), 1, [1, 4])
