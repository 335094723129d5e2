"""The lists of failing cells a user takes away: cells made to fail under
test 4 (their words written through the GDB stub again and again) give the
Linux memmap list on the screen, in its plain and its grub.cfg form; the
serial log's "list" lines at the end of a pass hold the same lists; and a
Debian kernel booted through GRUB with the screen's grub.cfg line reserves
exactly the failing bytes (read from its e820 lines on the serial console;
without a root file system it panics right after, which ends QEMU)."""
import glob
import os
import re
import shutil
import subprocess

import pytest

import kvbench
import kvlog

# Failing words in a 128 MiB guest: two neighbours and two single words,
# away from the program's homes, its heaps at the top of memory, and from
# where a kernel booted in 256 MiB puts itself (16 MiB and up, some 60 MiB).
BAD_WORDS = [0x6000000, 0x6000004, 0x6bcde40, 0x7000ffc]
RANGES = [(0x6000000, 0x6000007), (0x6bcde40, 0x6bcde43), (0x7000ffc, 0x7000fff)]
PLAIN = 'memmap=0x8$0x6000000,0x4$0x6bcde40,0x4$0x7000ffc'
GRUB = 'memmap=0x8\\$0x6000000,0x4\\$0x6bcde40,0x4\\$0x7000ffc'
BADRAM = '0x6000000,0xfffffffffffffff8,0x6bcde40,0xfffffffffffffffc,0x7000ffc,0xfffffffffffffffc'
PAGES = '0x6000,0x6bcd,0x7000'


def linux_kernel():
    """The kernel of Debian's linux-image package, if it is installed."""
    if os.environ.get('KV_LINUX_KERNEL'):
        return os.environ['KV_LINUX_KERNEL']
    found = sorted(glob.glob('/boot/vmlinuz-*-amd64'))
    return found[-1] if found else None


@pytest.fixture(scope='module')
def failing_run(image):
    """One run with the words failing, seen until the screen shows the whole
    list and a pass has ended after that: (screen rows, log events, the pass
    whose lists to read)."""
    g = kvbench.Guest(image=image, append='log=ttyS0,115200 nopause nobigstatus testlist=4 reportmode=memmap',
                      memory='128M', limit=300)
    g.start()
    try:
        g.wait_serial(r'ev=test_start test=4 ', 90)
        rows = []

        def listed():
            rows[:] = g.screen_text()
            return rows[12].rstrip() == PLAIN

        g.poke_until([(a, b'\x5a\xa5\x3c\xc3') for a in BAD_WORDS], listed, what=PLAIN)
        # Every failing word is in the list now: the next pass end gives
        # the log's lists of the same errors.
        start = len(g.serial())
        m = g.wait_serial(r'ev=pass_end pass=(\d+) ', 60, start)
        events = kvlog.parse(g.serial())
        yield rows, events, int(m.group(1))
    finally:
        g.close()


def test_log_lists_equal_the_screens(failing_run):
    rows, events, pass_num = failing_run
    assert rows[10].rstrip() == 'Linux memmap (excludes tests 0, 3, 8, 11)'
    assert rows[13].rstrip() == 'For a grub.cfg line, where $ needs a backslash:'
    assert rows[14].rstrip() == GRUB
    lists = kvlog.lists(events, pass_num)
    assert lists == {'badram': BADRAM, 'memmap': PLAIN[len('memmap='):], 'pages': PAGES}
    # The list lines come right before the pass_end line they belong to.
    names = [(e['ev'], e.get('pass')) for e in events]
    at = names.index(('pass_end', str(pass_num)))
    assert names[at - 3:at] == [('list', str(pass_num))] * 3


def grub_iso(kernel, line, workdir):
    """A GRUB ISO whose one entry boots kernel with line, as the user guide
    says to write it in a grub.cfg (serial console added to read it)."""
    d = os.path.join(workdir, 'iso')
    os.makedirs(os.path.join(d, 'boot', 'grub'))
    shutil.copy(kernel, os.path.join(d, 'boot', 'vmlinuz'))
    with open(os.path.join(d, 'boot', 'grub', 'grub.cfg'), 'w') as f:
        f.write('set timeout=0\nmenuentry "Linux" {\n'
                f'  linux /boot/vmlinuz console=ttyS0,115200 panic=-1 {line}\n}}\n')
    out = os.path.join(workdir, 'linux.iso')
    r = subprocess.run(['grub-mkrescue', '-o', out, d], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr[-2000:]
    return out


def test_linux_reserves_exactly_the_failing_bytes(request, guest, tmp_path):
    kernel = linux_kernel()
    if not kernel:
        pytest.skip('no Debian kernel in /boot (apt-get install linux-image-amd64, or KV_LINUX_KERNEL=path)')
    rows, _, _ = request.getfixturevalue('failing_run')
    line = rows[14].rstrip()
    iso = grub_iso(kernel, line, str(tmp_path))
    g = guest(path='none', memory='256M', vga=False, extra=['-cdrom', iso], limit=240)
    g.wait_serial(r'Kernel panic|Kernel command line:.*\r\n', 180)
    text = g.serial()
    # GRUB passed the list on with its '$' as the kernel wants it.
    assert re.search(r'Command line: .*' + re.escape(PLAIN) + r'(\s|$)', text), text[:3000]
    reserved = [(int(a, 16), int(b, 16)) for a, b in
                re.findall(r'user: \[mem 0x([0-9a-f]+)-0x([0-9a-f]+)\] reserved', text)]
    for r in RANGES:
        assert r in reserved, (r, reserved)
    # Nothing more of the failing memory's neighbourhood: the bytes around
    # each range stay usable.
    usable = [(int(a, 16), int(b, 16)) for a, b in
              re.findall(r'user: \[mem 0x([0-9a-f]+)-0x([0-9a-f]+)\] usable', text)]
    for start, end in RANGES:
        assert any(b == start - 1 for _, b in usable) and any(a == end + 1 for a, _ in usable), usable
