"""Many machines from one boot server, followed on their serial lines: four
guests boot the image over the network (QEMU's TFTP server, iPXE with the
script of watch/netboot/) and watch/kvwatch.py follows their event logs on
unix sockets and TCP ports, one of the guests with a stuck bit."""
import json
import os
import shutil
import socket
import subprocess
import xml.etree.ElementTree as ET

import pytest

import kvbench

KVWATCH = os.path.join(kvbench.ROOT, 'watch', 'kvwatch.py')
SCRIPT = os.path.join(kvbench.ROOT, 'watch', 'netboot', 'boot.ipxe')
STUCK_ADDR, STUCK_BIT = 0x2000000, 0x100
OPTIONS = 'log=ttyS0,115200 maxpasses=1 nopause'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


@pytest.mark.slow(30)
def test_four_machines_booted_over_the_network_one_failing(image, tmp_path):
    """The watch ends when all four are done, with exit status 1 (memory
    errors), a JSON summary that names the failing machine's address and
    stuck bit, and a JUnit report with one failure; the per-machine script
    gave one machine its own test."""
    tftp = tmp_path / 'tftp'
    tftp.mkdir()
    shutil.copy(image, tftp / 'korvandell.bin')
    shutil.copy(SCRIPT, tftp / 'boot.ipxe')
    (tftp / 'site.ipxe').write_text(f'#!ipxe\nset kvopts {OPTIONS} testlist=4\n')
    (tftp / '52-54-00-00-00-04.ipxe').write_text(f'#!ipxe\nset kvopts {OPTIONS} testlist=6\n')
    serial = {'a': ('unix', str(tmp_path / 'a.sock')), 'b': ('unix', str(tmp_path / 'b.sock')),
              'c': ('tcp', free_port()), 'd': ('tcp', free_port())}
    sources = [f'{n}=unix:{w}' if k == 'unix' else f'{n}=tcp:127.0.0.1:{w}' for n, (k, w) in serial.items()]
    summary, junit, out = tmp_path / 'watch.json', tmp_path / 'watch.xml', tmp_path / 'watch.out'
    watch = subprocess.Popen(['/usr/bin/python3', KVWATCH, '--silence', '240', '--timeout', '400',
                              '--json', str(summary), '--junit', str(junit), *sources],
                             stdout=open(out, 'wb'), stderr=subprocess.STDOUT)
    guests = []
    try:
        for i, (name, (kind, where)) in enumerate(serial.items()):
            chardev = (f'socket,id=s0,path={where}' if kind == 'unix' else f'socket,id=s0,host=127.0.0.1,port={where}')
            extra = kvbench.netboot_args(str(tftp), mac=f'52:54:00:00:00:{i + 1:02x}')
            # QEMU waits for the watch to connect before it starts the guest;
            # the failing one waits for its stuck bit too (-S).
            extra += ['-chardev', chardev + ',server=on,wait=on', '-serial', 'chardev:s0']
            if name == 'b':
                extra.append('-S')
            g = kvbench.Guest(path='none', image=image, memory='64M', serial=False, extra=extra, limit=450,
                              workdir=str(tmp_path))
            guests.append(g)
            g.start()
            if name == 'b':
                stuck = g.stuck_bits(STUCK_ADDR, STUCK_BIT, STUCK_BIT)
        status = watch.wait(timeout=420)
    finally:
        if watch.poll() is None:
            watch.kill()
            watch.wait()
        for g in guests:
            g.close()
    text = out.read_text(errors='replace')
    assert status == 1, text
    assert stuck.hits > 0 and stuck.error is None

    s = json.loads(summary.read_text())
    by = {m['name']: m for m in s['machines']}
    assert (s['verdict'], s['exit_status']) == ('fail', 1)
    for name in 'acd':
        assert (by[name]['verdict'], by[name]['state'], by[name]['errors'], by[name]['passes']) == (
            'pass', 'done', 0, 1), by[name]
    assert [by[n]['test_name'] for n in 'acd'] == ['Moving inversions, 1s & 0s'] * 2 + [
        'Moving inversions, 8 bit pattern']
    bad = by['b']
    assert (bad['verdict'], bad['state'], bad['status']) == ('fail', 'done', 'fail')
    first = bad['first_error']
    assert (first['addr'], first['bits'], first['test'], first['expect']) == (hex(STUCK_ADDR), hex(STUCK_BIT), 4,
                                                                              '0x0')
    assert bad['errors'] >= 1 and bad['reason'].startswith(f'{bad["errors"]} errors, first at {hex(STUCK_ADDR)}')
    assert all(m['bad_lines'] == 0 and m['reboots'] == 0 for m in s['machines'])

    suite = ET.parse(junit).getroot().find('testsuite')
    assert (suite.get('tests'), suite.get('failures'), suite.get('errors')) == ('4', '1', '0')
    assert suite.find("testcase[@name='b']/failure") is not None
    assert f'b: ERROR in pass 0 test 4: data at {hex(STUCK_ADDR)} bits {hex(STUCK_BIT)}' in text
    for name in 'acd':
        assert f'{name}: done: pass after 1 pass, errors 0' in text
