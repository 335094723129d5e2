"""What real firmware and loaders hand over beyond SeaBIOS's defaults: QEMU's
minimal BIOS (qboot), command lines longer than the old 255 characters, and a
CPU with PAE but only 32 physical address bits. Each run is judged by its
serial log and, where the user is told something, by the screen."""
import os
import re

import pytest

import kvlog
from kvbench import expected_segments

QBOOT = '/usr/share/qemu/qboot.rom'
LOG = 'log=ttyS0,115200 nopause testlist=0'
NOTE_32_BITS = "Memory from 4 GiB up is out of this CPU's reach: 2048 MiB not tested"


def info(events):
    return {k: v for e in kvlog.of(events, 'info') for k, v in e.items() if k not in ('ev', 'ts')}


def warnings(events):
    return [e['msg'] for e in kvlog.of(events, 'warning')]


@pytest.mark.skipif(not os.path.exists(QBOOT), reason=f'{QBOOT} (qemu-system-data) is not installed')
def test_qboot_memory_map_is_read_whole(guest):
    """qboot answers INT 15h E820 only for callers whose stack segment is
    their data segment; the set-up calls it that way and gets all of the
    1 GiB (before, E820 failed and an unchecked E801 reply gave 58 MiB)."""
    g = guest(memory='1G', extra=['-bios', QBOOT], append=LOG + ' maxpasses=1', limit=240)
    events = g.wait_done(120)
    kvlog.check_passes(events, 1, [0])
    # All of it but the legacy area and what the firmware keeps for itself.
    assert 1016 <= int(info(events)['mem_mb']) <= 1024
    assert warnings(events) == []


def test_3000_character_first_word_keeps_the_options_after_it(guest):
    """GRUB and users put long words first; the options after them (here
    separated by tabs, as loaders allow) must still apply: the log, the pass
    limit and no pause."""
    append = 'BOOT_IMAGE=/' + 'x' * 3000 + '\tlog=ttyS0,115200\tmaxpasses=1 nopause\ttestlist=0'
    g = guest(memory='64M', append=append, limit=200)
    events = g.wait_done(100)
    kvlog.check_passes(events, 1, [0])
    assert warnings(events) == []


def test_cut_command_line_is_reported_on_screen_and_in_the_log(guest):
    """A line longer than the program reads (4095 characters and the NUL) is
    cut; the user is told so instead of losing options silently."""
    g = guest(memory='64M', append=LOG + ' ' + 'y' * 5000, limit=200)
    g.wait_serial(r'ev=pass_start', timeout=100)
    note = 'Boot command line cut after 4096 characters: the rest is ignored'
    assert warnings(kvlog.parse(g.serial())) == [note]
    g.wait_screen(re.escape(note), timeout=60, what='the note on the screen')


def test_cpu_with_32_address_bits_tests_below_4gib_and_says_so(guest):
    """QEMU's qemu32 has PAE but neither PSE-36 nor CPUID leaf 0x80000008:
    its physical addresses have 32 bits. The 2 GiB QEMU puts above 4 GiB are
    left out with a note, and the run passes over the rest instead of
    faulting in the 4 GiB window."""
    g = guest(memory='5G', cpu='qemu32', append=LOG + ' maxpasses=1', limit=300)
    events = g.wait_done(180)
    kvlog.check_passes(events, 1, [0])
    low = [(s, e) for s, e in expected_segments('pc', 5 << 30) if e <= 0x100000]
    assert int(info(events)['mem_mb']) == sum(e - s for s, e in low) // 256
    assert warnings(events) == [NOTE_32_BITS]


def test_note_of_memory_out_of_reach_is_on_the_screen(guest):
    g = guest(memory='5G', cpu='qemu32', append=LOG, limit=300)
    rows = g.wait_screen(re.escape(NOTE_32_BITS), timeout=180, what='the note on the screen')
    assert 'Testing' in rows[7]
