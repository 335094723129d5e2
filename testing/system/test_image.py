"""The build's image check rejects a file whose header fields disagree with
its own sections, and both compilers' images run."""
import os
import struct
import subprocess

import pytest

import kvbench
import kvlog

ROOT = kvbench.ROOT
ELF = os.path.join(ROOT, 'build', 'korvandell.elf')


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
