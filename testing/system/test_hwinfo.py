"""Showing the machine under QEMU: the SMBIOS tables QEMU builds from
-smbios options on the screen and in the serial log, the measured cache and
memory speeds, the memory module a failing address lies in, and the SMBus
controllers of the pc (PIIX4) and q35 (ICH9) machines driven to their blank
SPD EEPROMs without a module appearing that is not there."""
import os
import re

import pytest

import kvlog

SMBIOS = ['-smbios', 'type=0,vendor=Korvan BIOS,version=4.2',
          '-smbios', 'type=1,manufacturer=Korvan Systems,product=KV-1000,serial=SYS-20261222',
          '-smbios', 'type=2,manufacturer=Korvan Boards,product=KB-9000,serial=BRD-0042',
          '-smbios', 'type=17,loc_pfx=SLOT,manufacturer=Korvan Memory,part=KVM-3200-16,speed=3200']
SPEED = re.compile(r' *\d+(?:\.\d+)? [KMGT]B/s *')   # "%S6kB/s"


def test_tables_speeds_and_the_module_of_an_error(guest):
    g = guest(append='log=ttyS0,115200 nopause testlist=4', memory='64M', extra=SMBIOS, bench=True, limit=240)
    g.wait_serial(r'ev=test_start test=4 ', timeout=120)
    events = kvlog.parse(g.serial())
    info = {k: v for e in kvlog.of(events, 'info') for k, v in e.items() if k not in ('ev', 'ts')}
    assert info['board'] == 'Korvan Boards KB-9000'
    assert info['sys_serial'] == 'SYS-20261222'
    assert info['board_serial'] == 'BRD-0042'
    assert not kvlog.of(events, 'spd'), 'QEMU has no SPD data'

    rows = g.screen_text()
    # The board on the bottom message row, centred on column 40.
    assert rows[23][30:51] == 'Korvan Boards KB-9000', rows[23]
    # QEMU's memory device has no type name: its speed stands alone.
    assert rows[11].rstrip() == 'Memory DMI Information'
    assert rows[12].rstrip() == '-' * 22
    assert rows[13].rstrip() == ' - 64MB 3200 MT/s - Korvan Memory KVM-3200-16', rows[13]
    # Every level and the memory measured (QEMU's TSC is the clock); QEMU
    # has no CPU temperature sensor.
    for r in (2, 3, 4, 5):
        assert SPEED.fullmatch(rows[r][18:28]) and rows[r][18:28].strip(), rows[r]
    assert rows[1][18:28] == '      N/A ', rows[1]

    # A cell that changes under test 4: the error line of the log and the
    # address list name the memory device QEMU describes.
    g.poke_until([(0x2000000, b'\x55\xaa\x55\xaa')], lambda: 'ev=error' in g.serial(), what='error line',
                 look=0.3)
    err = kvlog.of(kvlog.parse(g.serial()), 'error')[0]
    assert err['addr'] == '0x2000000' and err['dimm'] == 'SLOT 0', err
    # The FAIL banner covers the middle of the first error line; its end,
    # after the running count, names the module.
    g.wait_screen(r'[0-9a-f]{7}  \d+ SLOT 0 *$', 30, 'the error line with its module')


def smbus_transfers(trace_file):
    """(address register value) of every transaction the guest set up on
    QEMU's SMBus host controller, from QEMU's trace of port writes."""
    writes = []
    rx = re.compile(r"memory_region_ops_write .* addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size 1 name 'pm-smbus'")
    with open(trace_file, errors='replace') as f:
        for line in f:
            m = rx.search(line)
            if m:
                writes.append((int(m.group(1), 16), int(m.group(2), 16)))
    base = min(a for a, _ in writes) & ~0x3F
    return [v for a, v in writes if a - base == 4]


@pytest.mark.parametrize('machine', ['pc', 'q35'])
def test_smbus_reads_the_blank_spds_and_finds_no_module(guest, tmp_path, machine):
    trace = str(tmp_path / 'io.log')
    g = guest(append='log=ttyS0,115200 nopause', machine=machine, memory='128M', limit=120,
              extra=['-d', 'trace:memory_region_ops_write', '-D', trace])
    g.wait_serial(r'ev=pass_start', timeout=60)
    rows = g.wait_screen(r'Status: Testing', 30)
    g.close()
    slva = smbus_transfers(trace)
    # Each slot's SPD (addresses 0x50..0x57) read, and nothing decoded from
    # the zeros they answer with.
    for slot in range(8):
        assert (0x50 + slot) << 1 | 1 in slva, f'slot {slot} not read: {[hex(v) for v in slva]}'
    assert not kvlog.of(kvlog.parse(g.serial()), 'spd')
    assert 'Memory SPD Information' not in '\n'.join(rows)
    assert rows[11].rstrip() == 'Memory DMI Information', rows[11]
    # The guest skipped the speed measurement ("nobench").
    assert [rows[r][18:28] for r in (2, 3, 4, 5)] == ['      N/A '] * 4, rows[2:6]
