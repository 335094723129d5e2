"""32-bit UEFI: the PE entry started by the firmware's shell with load
options, and GRUB's EFI handover entry; both end a logged run in pass."""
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
