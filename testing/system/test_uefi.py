"""UEFI: the 32-bit PE entry started by the firmware's shell with load
options, GRUB's EFI handover entry, and the 64-bit entry BOOTX64.EFI
started by the shell by its name alone; each ends a logged run in pass.
Under Secure Boot the firmware refuses BOOTX64.EFI as built and starts it
signed with an enrolled key."""
import os
import re
import shutil
import subprocess

import pytest

import kvbench
import kvlog


def test_pe_entry_with_load_options(guest, image, tmp_path):
    # No EFI/BOOT/BOOTIA32.EFI: the firmware falls through to its shell,
    # which runs startup.nsh and hands the words after the file name to the
    # program as its load options.
    esp = tmp_path / 'esp'
    (esp / 'EFI' / 'KV').mkdir(parents=True)
    (esp / 'EFI' / 'KV' / 'KV.EFI').write_bytes(open(image, 'rb').read())
    (esp / 'startup.nsh').write_text('fs0:\\EFI\\KV\\KV.EFI log=ttyS0,115200 maxpasses=1 nopause testlist=1\r\n')
    g = guest(path='none', memory='512M', machine='q35,smm=on', limit=720, extra=[
        '-global', 'driver=cfi.pflash01,property=secure,value=on',
        '-drive', 'if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd',
        '-drive', f'if=pflash,format=raw,unit=1,file={copy_vars(tmp_path)}',
        '-drive', f'file=fat:rw:{esp},format=raw,if=none,id=esp', '-device', 'virtio-blk-pci,drive=esp'],
        uefi_binary=True)
    g.wait_serial(r'ev=done [^\r]*\r\n', timeout=600)
    events = kvlog.parse(g.serial())
    done = kvlog.of(events, 'done')
    assert done and done[0]['status'] == 'pass'
    # The memory map came from the UEFI one: most of the 512 MiB is usable.
    info = {k: v for e in kvlog.of(events, 'info') for k, v in e.items()}
    assert 400 <= int(info['mem_mb']) <= 512


def copy_vars(tmp_path):
    dst = tmp_path / 'vars.fd'
    dst.write_bytes(open('/usr/share/OVMF/OVMF32_VARS_4M.fd', 'rb').read())
    return dst


def test_grub_efi_handover(guest):
    g = guest(path='uefi-grub', memory='512M', append='log=ttyS0,115200 maxpasses=1 nopause testlist=1', limit=720)
    g.wait_serial(r'ev=done [^\r]*\r\n', timeout=600)
    events = kvlog.parse(g.serial())
    assert kvlog.of(events, 'done')[0]['status'] == 'pass'
    assert [e['test'] for e in kvlog.of(events, 'test_end')] == ['1']


def test_x64_entry_reads_the_options_file_beside_it(guest, tmp_path):
    """64-bit OVMF's shell starts BOOTX64.EFI from a folder of its own with
    nothing but its name: the options come from cmdline.txt in that folder
    (not from EFI/BOOT, which holds another one)."""
    if not os.path.exists(kvbench.DEFAULT_EFI64):
        pytest.fail(f'{kvbench.DEFAULT_EFI64} is missing: run make')
    esp = tmp_path / 'esp'
    (esp / 'EFI' / 'KV').mkdir(parents=True)
    (esp / 'EFI' / 'BOOT').mkdir(parents=True)
    shutil.copy(kvbench.DEFAULT_EFI64, esp / 'EFI' / 'KV' / 'KV64.EFI')
    (esp / 'EFI' / 'KV' / 'cmdline.txt').write_text('# its own options\nlog=ttyS0,115200 maxpasses=1 nopause testlist=4\n')
    (esp / 'EFI' / 'BOOT' / 'cmdline.txt').write_text('log=ttyS0,115200 maxpasses=1 nopause testlist=0\n')
    (esp / 'startup.nsh').write_text('fs0:\\EFI\\KV\\KV64.EFI\r\n')
    g = guest(path='none', machine='q35', memory='256M', limit=400, extra=kvbench.ovmf64(str(tmp_path)) + [
        '-drive', f'file=fat:rw:{esp},format=raw,if=none,id=esp', '-device', 'virtio-blk-pci,drive=esp'])
    events = g.wait_done(300)
    kvlog.check_passes(events, 1, [4])


@pytest.mark.parametrize('signed', [False, True], ids=['unsigned', 'signed'])
def test_x64_entry_under_secure_boot(guest, tmp_path, signed):
    """Secure Boot on, with a test key enrolled in db: the file as built is
    refused ("Access Denied") and nothing of the program runs; signed with
    that key (sbsign, as the README says), it boots and passes."""
    for tool in ('sbsign', 'openssl'):
        if not shutil.which(tool):
            pytest.fail(f'{tool} is missing: scripts/setup.sh installs it')
    esp = tmp_path / 'esp'
    (esp / 'EFI' / 'BOOT').mkdir(parents=True)
    target = esp / 'EFI' / 'BOOT' / 'BOOTX64.EFI'
    if signed:
        key = tmp_path / 'db.key'
        subprocess.run(['openssl', 'pkey', '-in', kvbench.SNAKEOIL_KEY, '-passin', 'pass:snakeoil', '-out', str(key)],
                       check=True, capture_output=True)
        subprocess.run(['sbsign', '--key', str(key), '--cert', kvbench.SNAKEOIL_CERT, '--output', str(target),
                        kvbench.DEFAULT_EFI64], check=True, capture_output=True)
    else:
        shutil.copy(kvbench.DEFAULT_EFI64, target)
    (esp / 'EFI' / 'BOOT' / 'cmdline.txt').write_text('log=ttyS0,115200 maxpasses=1 nopause testlist=0\n')
    g = guest(path='none', machine='q35,smm=on', memory='256M', limit=400,
              extra=kvbench.ovmf64_secure_boot(str(tmp_path)) + [
                  '-drive', f'file=fat:rw:{esp},format=raw,if=none,id=esp', '-device', 'virtio-blk-pci,drive=esp'])
    if signed:
        kvlog.check_passes(g.wait_done(300), 1, [0])
        return
    # The firmware tries every boot option, then gives up.
    g.wait_serial(r'No bootable option or device was found', timeout=300)
    serial = g.serial()
    assert re.search(r'failed to load Boot\d+ "UEFI Misc Device" [^\r\n]*: Access Denied', serial), serial[-2000:]
    assert 'KVLOG' not in serial
