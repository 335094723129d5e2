"""The results report under QEMU: F6 in the menu during a run writes
KVNDL_01.TXT and then KVNDL_02.TXT to a usb-storage drive behind xHCI and
behind EHCI, and the drive is checked afterwards with fsck.fat and mtools as
on any PC. Drives that cannot take the report get a clear message and the
run goes on, with the drive as it was; a drive pulled out in the middle of
the write is left with every old file intact and nothing worse than what a
file system check gives back.

The messages are read from the serial mirror of the menu window, which keeps
every one of them however briefly it is shown."""
import os
import re
import shutil
import subprocess

import pytest

from kvbench import show, wait_until

APPEND = 'console=ttyS0,115200 nopause keyboard=both'
MESSAGE = re.compile(r'(Saved KVNDL_\d\d\.TXT successfully\.|Write failed!|No USB drive found\.|'
                     r'USB drive init failed\.|No FAT32 filesystem found\.|All filename slots full\.|'
                     r'Memory allocation failed\.)')
OLD_TEXT = b'An old file the report must leave alone.\r\n'
ENV = dict(os.environ, MTOOLS_SKIP_CHECK='1', PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')


def sh(cmd):
    r = subprocess.run(cmd, shell=True, capture_output=True, env=ENV)
    assert r.returncode == 0, (cmd, r.stdout, r.stderr)
    return r.stdout


def stick(tmp_path, kind):
    """A drive image: a FAT volume with one old file, or a drive the report
    cannot use."""
    img = str(tmp_path / f'{kind}.img')
    old = tmp_path / 'OLD.TXT'
    old.write_bytes(OLD_TEXT)
    if kind == 'fat32':
        sh(f'truncate -s 40M {img} && mkfs.fat -F 32 -n KVSTICK {img} && mcopy -i {img} {old} ::/OLD.TXT')
    elif kind == 'fat16_mbr':
        sh(f"truncate -s 17M {img} && printf 'label: dos\\nstart=2048, type=6\\n' | sfdisk -q {img} && "
           f"mkfs.fat -F 16 -s 1 -h 2048 --offset=2048 {img} 16384 && mcopy -i {img}@@1M {old} ::/OLD.TXT")
    elif kind == 'fat16_4k':
        # 4096-byte sectors, 8 KiB clusters: any report is one cluster and
        # one or two sectors.
        sh(f'truncate -s 48M {img} && mkfs.fat -F 16 -S 4096 -s 2 {img} && mcopy -i {img} {old} ::/OLD.TXT')
    elif kind == 'full':
        sh(f'truncate -s 8M {img} && mkfs.fat -F 16 -s 1 {img} && mcopy -i {img} {old} ::/OLD.TXT')
        free = int(re.search(rb'(\d+)/(\d+) clusters', sh(f'fsck.fat -n {img}')).group(2)) - \
            int(re.search(rb'(\d+)/(\d+) clusters', sh(f'fsck.fat -n {img}')).group(1))
        sh(f'truncate -s {free * 512} {tmp_path}/FILL.BIN && mcopy -i {img} {tmp_path}/FILL.BIN ::/FILL.BIN')
    elif kind == 'root_full':
        sh(f'truncate -s 8M {img} && mkfs.fat -F 16 -s 1 -r 16 {img}')
        names = []
        for i in range(16):
            f = tmp_path / f'F{i:02d}.TXT'
            f.write_bytes(b'x')
            names.append(str(f))
        sh(f'mcopy -i {img} {" ".join(names)} ::/')
    elif kind == 'blank':
        sh(f'truncate -s 16M {img}')
    elif kind == 'exfat':
        sh(f'truncate -s 16M {img} && mkfs.exfat {img}')
    elif kind == 'ntfs':
        sh(f'truncate -s 16M {img} && mkntfs -F -Q -q {img}')
    elif kind == 'corrupt':
        # A FAT32 volume whose boot sector says 0 bytes per sector.
        sh(f'truncate -s 40M {img} && mkfs.fat -F 32 {img} && '
           f"printf '\\000\\000' | dd of={img} bs=1 seek=11 conv=notrunc status=none")
    else:
        raise ValueError(kind)
    return img


def usb_args(controller, drive_opts, device_opts='', sector=512):
    """A controller with one drive: usb-storage, or for 4096-byte sectors
    the bulk-only device with a SCSI disk of that block size."""
    bus = {'xhci': 'qemu-xhci,id=usbc', 'ehci': 'usb-ehci,id=usbc'}[controller]
    args = ['-device', bus, '-drive', f'if=none,id=stick{drive_opts}']
    if sector == 512:
        return args + ['-device', f'usb-storage,bus=usbc.0,drive=stick,id=stick0{device_opts}']
    return args + ['-device', 'usb-bot,bus=usbc.0,id=stick0',
                   '-device', f'scsi-hd,bus=stick0.0,drive=stick,logical_block_size={sector},'
                              f'physical_block_size={sector}{device_opts}']


def boot(guest, extra):
    g = guest(append=APPEND, memory='64M', extra=extra, limit=240)
    g.wait_screen(r'Status: Testing', 120)
    return g


def open_menu(g):
    g.press('f1')
    g.wait_screen(r'<F10> Exit menu', 60)


def save(g, timeout=120):
    """F6; the final message the menu window shows."""
    start = len(g.serial())
    g.press('f6')
    return g.wait_serial(MESSAGE, timeout, start).group(1)


def progress(g):
    rows = g.screen_text()
    return rows[1][29:] + rows[2][29:]


def leave_menu_and_see_the_run_go_on(g):
    before = progress(g)
    g.press('f10')
    assert wait_until(lambda: '<F10> Exit menu' not in '\n'.join(g.screen_text()), 30), show(g.screen_text())
    assert wait_until(lambda: progress(g) != before, 120), 'the run did not go on:\n' + show(g.screen_text())


def mread(img, name, offset=0):
    r = subprocess.run(f'mcopy -n -i {img}@@{offset} ::/{name} -', shell=True, capture_output=True, env=ENV)
    return r.stdout if r.returncode == 0 else None


def fsck(img, offset=0, size=None):
    target = img
    if offset:
        target = img + '.part'
        sh(f'dd if={img} of={target} bs=512 skip={offset // 512} status=none')
    r = subprocess.run(f'fsck.fat -n {target}', shell=True, capture_output=True, env=ENV)
    return r.returncode, r.stdout.decode(errors='replace')


def check_report(text):
    assert text.startswith(b'Korvandell v9.00 Report\r\n=======================\r\n\r\n'), text[:200]
    assert b'\n' not in text.replace(b'\r\n', b''), 'every line ends with CR LF'
    lines = text.decode().split('\r\n')
    assert 'Memory: 63 MB' in lines, lines
    assert 'Per-Test Results:' in lines, lines
    assert any(re.fullmatch(r'  Test 04: \[Moving inversions, 1s & 0s +\]  Errors: 0', l) for l in lines), lines
    assert re.fullmatch(r'Final Result: (In progress|PASS) \(running for \d\d:\d\d:\d\d\)', lines[-2]), lines[-2:]
    assert lines[-1] == ''


@pytest.mark.parametrize('controller,kind,offset', [('xhci', 'fat32', 0), ('ehci', 'fat16_mbr', 1 << 20)])
def test_f6_writes_two_reports(guest, tmp_path, controller, kind, offset):
    img = stick(tmp_path, kind)
    g = boot(guest, usb_args(controller, f',file={img},format=raw'))
    open_menu(g)
    line = g.screen_text()[11][26:59].rstrip()
    assert line == '<F6>  Save to QEMU USB HARDDRIVE', show(g.screen_text())
    assert save(g) == 'Saved KVNDL_01.TXT successfully.'
    g.wait_screen(r'<F6>  Save to QEMU USB HARDDRIVE', 30)   # the menu again
    assert save(g) == 'Saved KVNDL_02.TXT successfully.'
    g.wait_screen(r'<F6>  Save to QEMU USB HARDDRIVE', 30)
    leave_menu_and_see_the_run_go_on(g)
    g.close()

    rc, out = fsck(img, offset)
    assert rc == 0, out
    assert mread(img, 'OLD.TXT', offset) == OLD_TEXT
    first, second = mread(img, 'KVNDL_01.TXT', offset), mread(img, 'KVNDL_02.TXT', offset)
    check_report(first)
    check_report(second)


# Words made to fail under test 4, and the lists the screen shows of them.
FAILING = [0x2000000, 0x2000004, 0x2bcde40, 0x3000ffc]
PAGES = '0x2000,0x2bcd,0x3000'
BADRAM = 'badram=0x2000000,0xfffffffffffffff8,0x2bcde40,0xfffffffffffffffc,0x3000ffc,0xfffffffffffffffc'


def screen_list(rows):
    """The list the message area shows from row 12, its rows joined."""
    text = ''
    for r in rows[12:24]:
        if not r.strip():
            break
        text += r.strip()
    return text


def fail_until(g, shown):
    """Makes the words fail until the screen's list reads shown, for as many
    passes (each one run of test 4) as that takes on a busy host."""
    g.poke_until([(a, b'\x5a\xa5\x3c\xc3') for a in FAILING], lambda: screen_list(g.screen_text()) == shown,
                 progress=g.screen_passes, what=repr(shown))


def test_report_lists_the_failing_cells_as_the_screen_does(guest, tmp_path):
    """Words failing under test 4: the screen's bad pages list, and after a
    switch to BadRAM patterns in the menu the BadRAM list; the report then
    saved holds both lists as the screen gave them, the memmap list in both
    forms, and the failing addresses."""
    img = stick(tmp_path, 'fat32')
    g = guest(append=APPEND + ' nobigstatus testlist=4 reportmode=pages', memory='64M', limit=300,
              extra=usb_args('xhci', f',file={img},format=raw'))
    g.wait_screen(r'Test #4 ', 120)
    fail_until(g, PAGES)
    g.press('f1', 'f4', 'f4', 'f10', 'f10')
    assert wait_until(lambda: 'Settings:' not in '\n'.join(g.screen_text()), 30), show(g.screen_text())
    fail_until(g, BADRAM)
    open_menu(g)
    assert save(g) == 'Saved KVNDL_01.TXT successfully.'
    g.close()

    rc, out = fsck(img)
    assert rc == 0, out
    lines = mread(img, 'KVNDL_01.TXT').decode().split('\r\n')
    final = next(l for l in lines if l.startswith('Final Result:'))
    assert re.fullmatch(r'Final Result: (In progress|FAIL) \(running for \d\d:\d\d:\d\d\)', final), lines
    at = lines.index('Failing Addresses:')
    # QEMU's SMBIOS tables describe its memory as one module, "DIMM 0",
    # which holds every failing address.
    assert lines[at + 1] == '  Address       Expected  Found     Err Bits  Test  Count       Module'
    table = {}
    for l in lines[at + 2:]:
        m = re.fullmatch(r'  ([0-9a-f]{12})  ([0-9a-f]{8})  ([0-9a-f]{8})  ([0-9a-f]{8})  4     (\d+) +(\S.*)', l)
        if not m:
            break
        assert l[64:] == m.group(6) == 'DIMM 0', l
        table[int(m.group(1), 16)] = m.groups()[1:5]
    assert sorted(table) == FAILING, lines[at:]
    for good, bad, bits, count in table.values():
        assert int(good, 16) ^ int(bad, 16) == int(bits, 16) and int(count) >= 1
    lists = lines[lines.index('Failing Cells as Boot Arguments (tests 0, 3, 8 and 11 feed no list):'):]
    assert lists[1:] == [
        "  BadRAM patterns (a kernel with the BadRAM patch, GRUB's badram command):", BADRAM,
        '  Linux memmap, for the kernel command line:', 'memmap=0x8$0x2000000,0x4$0x2bcde40,0x4$0x3000ffc',
        '  Linux memmap in a grub.cfg linux line, each $ written \\$:',
        'memmap=0x8\\$0x2000000,0x4\\$0x2bcde40,0x4\\$0x3000ffc',
        '  Bad pages (4 KiB page numbers):', PAGES, ''], lists


BAD_DRIVES = [
    # kind, drive options, device options, message
    ('full', ',format=raw', '', 'Write failed!'),
    ('root_full', ',format=raw', '', 'Write failed!'),
    ('fat32', ',format=raw,readonly=on', '', 'Write failed!'),
    ('blank', ',format=raw', '', 'No FAT32 filesystem found.'),
    ('exfat', ',format=raw', '', 'No FAT32 filesystem found.'),
    ('ntfs', ',format=raw', '', 'No FAT32 filesystem found.'),
    ('corrupt', ',format=raw', '', 'No FAT32 filesystem found.'),
]


@pytest.mark.parametrize('kind,drive_opts,device_opts,message', BAD_DRIVES,
                         ids=['full', 'root_full', 'read_only', 'unformatted', 'exfat', 'ntfs', 'corrupt'])
def test_bad_drive_gets_a_message_and_is_left_alone(guest, tmp_path, kind, drive_opts, device_opts, message):
    img = stick(tmp_path, kind)
    before = open(img, 'rb').read()
    g = boot(guest, usb_args('xhci', f',file={img}{drive_opts}', device_opts))
    open_menu(g)
    assert save(g) == message
    leave_menu_and_see_the_run_go_on(g)
    g.close()
    assert open(img, 'rb').read() == before, 'the drive was changed'


@pytest.mark.parametrize('controller', ['xhci', 'ehci'])
def test_drive_answering_every_command_with_an_error(guest, controller):
    """A removable drive without a medium answers every command with CHECK
    CONDITION (not ready). The drive that would not initialise is forgotten,
    found again by the controller's rescan on the port it was found on, and
    given up after a second try."""
    g = boot(guest, usb_args(controller, '', ',removable=on'))
    open_menu(g)
    start = len(g.serial())
    assert save(g) == 'USB drive init failed.'
    assert g.serial().count('Scanning for USB drive...', start) == 1, 'searched for again once'
    leave_menu_and_see_the_run_go_on(g)


def test_drive_swapped_for_another(guest, tmp_path):
    """The stick found at start-up is pulled out and another one plugged in
    before F6: the old one is given up at once and the report goes to the
    new one; the old one is left as it was."""
    old = stick(tmp_path, 'fat32')
    before = open(old, 'rb').read()
    new = str(tmp_path / 'new.img')
    shutil.copy(old, new)
    g = boot(guest, usb_args('xhci', f',file={old},format=raw'))
    open_menu(g)
    g.detach('stick0')
    # Into the port the old one was in (QEMU's own choice would be the next).
    g.qmp.cmd('blockdev-add', driver='raw', **{'node-name': 'stick2'},
              file={'driver': 'file', 'filename': new})
    g.qmp.cmd('device_add', driver='usb-storage', drive='stick2', bus='usbc.0', port='1', id='stick1')
    assert save(g) == 'Saved KVNDL_01.TXT successfully.'
    leave_menu_and_see_the_run_go_on(g)
    g.close()
    assert open(old, 'rb').read() == before, 'the old stick was changed'
    rc, out = fsck(new)
    assert rc == 0, out
    check_report(mread(new, 'KVNDL_01.TXT'))
    assert mread(new, 'OLD.TXT') == OLD_TEXT


HARMLESS = ('fsck.fat ', 'FATs differ but appear to be intact.', '  Using first FAT.', 'Reclaimed ',
            'Leaving filesystem unchanged.', ' files, ')

# The drive's block device counts its writes and fails every request after
# the second one, as a drive does whose plug is coming loose. (QEMU cannot
# hold one request and pull the drive at the same time: stopping the guest
# and unplugging the device both wait for every request in flight.)
DYING_AFTER_TWO_WRITES = """
[set-state]
state = "1"
event = "write_aio"
new_state = "2"

[set-state]
state = "2"
event = "write_aio"
new_state = "3"

[inject-error]
state = "3"
event = "read_aio"
errno = "5"

[inject-error]
state = "3"
event = "write_aio"
errno = "5"
"""


def failed_requests(g):
    for dev in g.qmp.cmd('query-blockstats'):
        if dev.get('device') == 'stick':
            st = dev['stats']
            return st['failed_rd_operations'] + st['failed_wr_operations']
    return 0


def test_drive_pulled_out_in_the_middle_of_the_write(guest, tmp_path):
    """The drive fails after the report's data and the first FAT copy are
    written and is pulled out while the writer is still at it: "Write
    failed!", the run goes on, and the volume keeps its old file with
    nothing but a lost cluster chain and a lagging second FAT for a check
    to give back. The next F6 finds the drive gone."""
    img = stick(tmp_path, 'fat16_4k')
    conf = tmp_path / 'dying.conf'
    conf.write_text(DYING_AFTER_TWO_WRITES)
    g = boot(guest, usb_args('xhci', f',file=blkdebug:{conf}:{img},format=raw', sector=4096))
    open_menu(g)
    # The report's data and FAT 1 arrive; FAT 2 and the directory entry
    # never do.
    start = len(g.serial())
    g.press('f6')
    assert wait_until(lambda: failed_requests(g) > 0, 120), g.serial()[start:]
    g.detach('stick0')
    assert g.wait_serial(MESSAGE, 180, start).group(1) == 'Write failed!'
    g.wait_screen(r'<F10> Exit menu', 30)
    assert save(g) == 'No USB drive found.'
    leave_menu_and_see_the_run_go_on(g)
    g.close()

    assert mread(img, 'OLD.TXT') == OLD_TEXT
    assert mread(img, 'KVNDL_01.TXT') is None
    rc, out = fsck(img)
    assert 'FATs differ' in out and 'Reclaimed 1 unused cluster ' in out, out
    assert all(any(h in l for h in HARMLESS) for l in out.splitlines() if l), out
    shutil.copy(img, img + '.fixed')
    subprocess.run(f'fsck.fat -a {img}.fixed', shell=True, capture_output=True, env=ENV)
    rc, out = fsck(img + '.fixed')
    assert rc == 0, out
    assert mread(img + '.fixed', 'OLD.TXT') == OLD_TEXT
