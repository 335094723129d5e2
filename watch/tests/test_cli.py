"""The command as a lab runs it: sources of every kind, the exit status,
the JSON summary and the JUnit report, the line output and the live table."""
import json
import os
import pty
import signal
import socket
import subprocess
import sys
import threading
import tty
import xml.etree.ElementTree as ET

import pytest

from loggen import read_log

KVWATCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'kvwatch.py')
LIMIT = 60   # seconds any one command may take: it waits on the streams, which end


def kvwatch(*args, stdin=None, timeout=LIMIT):
    return subprocess.run([sys.executable, KVWATCH, *args], input=stdin, capture_output=True,
                          timeout=timeout)


def log_file(tmp_path, name, data=None):
    p = tmp_path / name
    p.write_bytes(read_log(name) if data is None else data)
    return str(p)


def untested(tmp_path):
    return log_file(tmp_path, 'untested.log', read_log('passes.log').replace(b'status=pass', b'status=untested'))


# (machines: name -> log, exit status)
WHOLE_LOGS = [
    ({'a': 'passes.log'}, 0),
    ({'a': 'stuck.log'}, 1),
    ({'a': 'reset.log'}, 2),
    ({'a': 'interrupt.log'}, 2),
    ({'a': 'passes.log', 'b': 'stuck.log', 'c': 'reset.log'}, 1),
    ({'a': 'passes.log', 'b': 'reset.log'}, 2),
    ({'a': 'passes.log', 'b': 'untested'}, 3),
]


@pytest.mark.parametrize('machines,status', WHOLE_LOGS, ids=['+'.join(m.values()) for m, _ in WHOLE_LOGS])
def test_exit_status_and_reports(tmp_path, machines, status):
    srcs = [f'{n}=file:' + (untested(tmp_path) if log == 'untested' else log_file(tmp_path, log))
            for n, log in machines.items()]
    js, xml = tmp_path / 's.json', tmp_path / 'j.xml'
    r = kvwatch('--once', '--json', str(js), '--junit', str(xml), *srcs)
    assert r.returncode == status, r.stdout.decode() + r.stderr.decode()
    s = json.loads(js.read_text())
    assert s['exit_status'] == status and [m['name'] for m in s['machines']] == list(machines)
    suite = ET.parse(xml).getroot().find('testsuite')
    cases = {c.get('name'): c for c in suite.findall('testcase')}
    assert list(cases) == list(machines)
    for m in s['machines']:
        case = cases[m['name']]
        kind = {'pass': None, 'fail': 'failure', 'incomplete': 'error', 'untested': 'error'}[m['verdict']]
        assert [c.tag for c in case if c.tag in ('failure', 'error')] == ([kind] if kind else [])
        assert case.find('system-out').text.startswith('KVLOG ts=0.0 ev=start')
    assert int(suite.get('failures')) == sum(m['verdict'] == 'fail' for m in s['machines'])


def test_failing_machine_in_the_reports(tmp_path):
    js, xml = tmp_path / 's.json', tmp_path / 'j.xml'
    r = kvwatch('--once', '--json', str(js), '--junit', str(xml), 'good=' + log_file(tmp_path, 'passes.log'),
                'bad=' + log_file(tmp_path, 'stuck.log'), 'two=' + log_file(tmp_path, 'lists.log'))
    assert r.returncode == 1
    bad = json.loads(js.read_text())['machines'][1]
    two = ET.parse(xml).getroot().find(".//testcase[@name='two']/failure").text.splitlines()
    assert two[-3:] == ['badram list after pass 1: 0x2000000,0xfffffffffffffffc',
                        'memmap list after pass 1: 0x4$0x2000000', 'pages list after pass 1: 0x2000']
    assert (bad['verdict'], bad['errors'], bad['first_error']['addr'], bad['first_error']['bits']) == (
        'fail', 20, '0x2000000', '0x100')
    failure = ET.parse(xml).getroot().find(".//testcase[@name='bad']/failure")
    assert failure.get('message') == '20 errors, first at 0x2000000 bits 0x100'
    assert 'at 0x2000000: expected 0x80808080, found 0x80808180, bits 0x100' in failure.text
    out = r.stdout.decode()
    assert 'bad: ERROR in pass 0 test 4: data at 0x2000000 bits 0x100' in out
    assert 'bad: verdict fail: 20 errors, first at 0x2000000 bits 0x100' in out
    assert 'two: memmap list after pass 0: 0x4$0x2000000' in out


def test_standard_input():
    r = kvwatch('-', stdin=read_log('stuck.log'))
    assert r.returncode == 1
    assert 'stdin: done: fail after 1 pass, errors 20, first at 0x2000000 bits 0x100' in r.stdout.decode()


@pytest.mark.parametrize('args,message', [
    ([], 'the following arguments are required'),
    (['tcp:nohost'], 'write tcp:HOST:PORT'),
    (['serial:/dev/ttyS0,fast'], 'the speed must be a number'),
    (['ftp:x'], 'not a source'),
    (['file:/a/log', 'file:/b/log'], 'two sources named log'),
    (['-', 'stdin'], 'standard input can be read only once'),
    (['--runs', '0', '-'], '--runs must be at least 1'),
])
def test_bad_command_lines(args, message):
    r = kvwatch(*args)
    assert r.returncode == 4 and message in r.stderr.decode()


class Server:
    """A stream server on a TCP port or a unix socket: each connection gets
    the next of `parts` and is closed (or held open when hold)."""

    def __init__(self, parts, path=None, hold=False, chunk=37, go=None):
        if path:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(path)
        else:
            self.sock = socket.socket()
            self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(4)
        self.port = None if path else self.sock.getsockname()[1]
        self.parts, self.hold, self.chunk, self.go = list(parts), hold, chunk, go
        self.conns = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        for part in self.parts:
            c, _ = self.sock.accept()
            if self.go is not None:
                self.go.wait(LIMIT)
            for i in range(0, len(part), self.chunk):
                c.sendall(part[i:i + self.chunk])
            if self.hold:
                self.conns.append(c)
            else:
                c.close()

    def close(self):
        for c in self.conns:
            c.close()
        self.sock.close()


def test_tcp_and_unix_sockets_and_a_serial_url(tmp_path):
    tcp = Server([read_log('passes.log')])
    unix = Server([read_log('stuck.log')], path=str(tmp_path / 's.sock'))
    # A serial port drops what came before it was opened: the URL's server
    # sends once the command says it is connected.
    go = threading.Event()
    url = Server([read_log('reset.log')], hold=True, go=go)
    p = subprocess.Popen([sys.executable, KVWATCH, '--once', '--json', str(tmp_path / 's.json'),
                          f'a=tcp:127.0.0.1:{tcp.port}', f'b=unix:{tmp_path / "s.sock"}',
                          f'c=socket://127.0.0.1:{url.port}'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        seen = b''
        while b'c: connected' not in seen:
            line = p.stdout.readline()
            assert line, seen + p.stderr.read()
            seen += line
        go.set()
        out, err = p.communicate(timeout=LIMIT)
    finally:
        if p.poll() is None:
            p.kill()
        for s in (tcp, unix, url):
            s.close()
    assert p.returncode == 1, seen + out + err
    s = json.loads((tmp_path / 's.json').read_text())
    assert [(m['name'], m['verdict'], m['reason']) for m in s['machines']] == [
        ('a', 'pass', 'done'), ('b', 'fail', '20 errors, first at 0x2000000 bits 0x100'),
        ('c', 'incomplete', 'rebooted before "done"')]


def test_a_connection_that_drops_is_taken_up_again():
    """A concentrator drops the connection between two lines; the command
    connects again and follows the run to its end."""
    data = read_log('passes.log')
    half = data.index(b'KVLOG ts=20.3')
    srv = Server([data[:half], data[half:]])
    try:
        r = kvwatch(f'tcp:127.0.0.1:{srv.port}')
    finally:
        srv.close()
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert 'stream closed' in out and out.count('connected') == 2


def test_serial_device(tmp_path):
    """A serial line (a pseudo-terminal standing in for the device). The
    machine writes once the port is open: opening it drops what came before."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    data = read_log('stuck.log')
    p = subprocess.Popen([sys.executable, KVWATCH, '--json', str(tmp_path / 's.json'), f'box=serial:{name},9600'],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = p.stdout.readline()
        assert first.endswith(b'box: connected (9600 bit/s)\n'), first + p.stderr.read()
        for i in range(0, len(data), 50):
            os.write(master, data[i:i + 50])
        out, err = p.communicate(timeout=LIMIT)
    finally:
        if p.poll() is None:
            p.kill()
        os.close(master)
        os.close(slave)
    assert p.returncode == 1, out + err
    assert json.loads((tmp_path / 's.json').read_text())['machines'][0]['first_error']['addr'] == '0x2000000'


def test_a_file_being_written(tmp_path):
    path = tmp_path / 'growing.log'
    data = read_log('passes.log')
    stop = threading.Event()

    def write():
        with open(path, 'wb', buffering=0) as f:
            for i in range(0, len(data), 90):
                f.write(data[i:i + 90])
                if stop.wait(0.01):
                    return
    p = subprocess.Popen([sys.executable, KVWATCH, f'file:{path}'], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    t = threading.Thread(target=write, daemon=True)
    t.start()
    try:
        out, err = p.communicate(timeout=LIMIT)
    finally:
        stop.set()
    assert p.returncode == 0, out + err
    assert b'growing.log: done: pass after 2 passes' in out


def test_silent_stream(tmp_path):
    """A machine stops in the middle of a test and says no more; the
    connection stays open. After --silence seconds it counts as silent."""
    data = read_log('passes.log')
    srv = Server([data[:data.index(b'KVLOG ts=27.9')]], hold=True)
    try:
        r = kvwatch('--silence', '1', '--json', str(tmp_path / 's.json'), f'rack1=tcp:127.0.0.1:{srv.port}')
    finally:
        srv.close()
    assert r.returncode == 2
    m = json.loads((tmp_path / 's.json').read_text())['machines'][0]
    assert (m['verdict'], m['reason'], m['state'], m['pass'], m['test']) == ('incomplete', 'silent', 'silent', 1, 3)
    assert 'rack1: silent for' in r.stdout.decode()


def test_stopped_by_a_signal_writes_the_summary(tmp_path):
    data = read_log('stuck.log')
    srv = Server([data[:data.index(b'KVLOG ts=0.7')]], hold=True)
    js = tmp_path / 's.json'
    p = subprocess.Popen([sys.executable, KVWATCH, '--json', str(js), f'tcp:127.0.0.1:{srv.port}'],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Wait for the error to be shown, then stop the command.
        seen = b''
        while b'ERROR' not in seen:
            line = p.stdout.readline()
            assert line, p.stderr.read()
            seen += line
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=LIMIT)
    finally:
        srv.close()
        if p.poll() is None:
            p.kill()
    assert p.returncode == 1
    assert b'stopped by a signal' in out
    m = json.loads(js.read_text())['machines'][0]
    assert (m['verdict'], m['state'], m['first_error']['addr']) == ('fail', 'testing', '0x2000000')


def test_timeout(tmp_path):
    srv = Server([read_log('passes.log')[:300]], hold=True)
    try:
        r = kvwatch('--timeout', '1', '--json', str(tmp_path / 's.json'), f'tcp:127.0.0.1:{srv.port}')
    finally:
        srv.close()
    assert r.returncode == 2
    m = json.loads((tmp_path / 's.json').read_text())['machines'][0]
    assert m['reason'] == 'not done (stopped after 1 s (--timeout))'


@pytest.mark.parametrize('columns', [160, 80])
def test_live_table(tmp_path, columns):
    """The table as a terminal shows it: a row per machine with its test,
    bars, errors and first error, the verdicts under it. A narrow terminal
    loses the bars and the tests' names, never a machine's name, state,
    errors or first error."""
    env = dict(os.environ, COLUMNS=str(columns), TERM='xterm')
    r = subprocess.run([sys.executable, KVWATCH, '--live', '--once', '--passes', '2',
                        'good=' + log_file(tmp_path, 'passes.log'), 'bad=' + log_file(tmp_path, 'stuck.log')],
                       capture_output=True, timeout=LIMIT, env=env)
    out = r.stdout.decode()
    assert r.returncode == 1, out + r.stderr.decode()
    rows = [ln for ln in out.splitlines() if ln.startswith(('│ good', '│ bad', '┃ Machine'))]
    assert len(rows) >= 3 and all(len(ln) <= columns for ln in rows), out
    assert ('Moving inversions, 8 bit' in out and '━' in out) == (columns == 160)
    bad = [[c.strip() for c in ln.split('│')] for ln in rows if ln.startswith('│ bad')][-1]
    assert bad[1:3] == ['bad', 'fail'] and bad[-3:] == ['20', '0x2000000 bits 0x100', '']
    assert 'bad: ERROR in pass 0 test 4' in out
    assert out.rstrip().endswith('bad: fail: 20 errors, first at 0x2000000 bits 0x100')
