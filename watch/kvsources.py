"""Where the streams come from: serial devices, TCP and unix sockets, files
being written, standard input.

A source is written NAME=SPEC or SPEC:

    serial:/dev/ttyUSB0,115200      a serial device at its speed (8N1)
    /dev/ttyS1                       the same at 115200
    rfc2217://host:port              a network serial port (pyserial URL)
    tcp:host:port, tcp:[::1]:port    a TCP stream (a serial concentrator, QEMU)
    unix:/path/to/socket             a unix stream socket (QEMU)
    file:/path/to/log                a file being written, followed as it grows
    -, stdin                         standard input

Each source runs in its own thread and puts what it reads into one queue as
(name, kind, payload, host time): kind 'data' with bytes, or 'link' with
(state, note), state being 'waiting', 'connected', 'closed' or 'ended'.
Sockets and serial devices that cannot be opened, or that close, are tried
again every second; a file that does not exist yet is waited for. Standard
input, and files when not followed, end at their end.
"""
import os
import re
import socket
import sys
import threading
import time

RETRY = 1.0      # seconds between attempts to open a source
POLL = 0.2       # seconds between looks at a file that has not grown
READ_TIMEOUT = 0.5


class SpecError(ValueError):
    pass


class Source:
    def __init__(self, name, kind, target, speed=None, text=''):
        self.name, self.kind, self.target, self.speed = name, kind, target, speed
        self.text = text or f'{kind}:{target}'

    def __repr__(self):
        return f'Source({self.name!r}, {self.kind!r}, {self.target!r}, {self.speed!r})'


def parse_spec(text):
    """A Source from NAME=SPEC or SPEC; raises SpecError with the reason."""
    name = None
    m = re.match(r'^([A-Za-z0-9_.\-]+)=(.+)$', text)
    if m and not text.startswith(('/', 'file:', 'unix:')):
        name, text = m.group(1), m.group(2)
    spec = text
    if spec in ('-', 'stdin'):
        return Source(name or 'stdin', 'stdin', '-', text=spec)
    if '://' in spec:
        return Source(name or spec.split('://', 1)[1], 'url', spec, text=spec)
    kind, _, rest = spec.partition(':')
    if kind == 'serial' or (not rest and spec.startswith('/dev/')):
        dev = rest if kind == 'serial' else spec
        speed = 115200
        if ',' in dev:
            dev, _, s = dev.rpartition(',')
            if not s.isdigit() or int(s) == 0:
                raise SpecError(f'{text}: the speed must be a number of bits per second')
            speed = int(s)
        if not dev:
            raise SpecError(f'{text}: no device')
        return Source(name or os.path.basename(dev), 'serial', dev, speed, text=spec)
    if kind == 'tcp':
        m = re.match(r'^(\[[0-9a-fA-F:.]+\]|[^:\[\]]+):(\d+)$', rest)
        if not m or not 0 < int(m.group(2)) < 65536:
            raise SpecError(f'{text}: write tcp:HOST:PORT')
        host = m.group(1).strip('[]')
        return Source(name or f'{m.group(1)}:{m.group(2)}', 'tcp', (host, int(m.group(2))), text=spec)
    if kind == 'unix':
        if not rest:
            raise SpecError(f'{text}: write unix:PATH')
        return Source(name or os.path.basename(rest), 'unix', rest, text=spec)
    if kind == 'file':
        if not rest:
            raise SpecError(f'{text}: write file:PATH')
        return Source(name or os.path.basename(rest), 'file', rest, text=spec)
    if os.path.isfile(spec) or not rest and os.sep in spec:
        return Source(name or os.path.basename(spec), 'file', spec, text=spec)
    raise SpecError(f'{text}: not a source (serial:DEV[,SPEED], tcp:HOST:PORT, unix:PATH, file:PATH or -)')


class Reader(threading.Thread):
    """Reads one source into the queue until stop is set."""

    def __init__(self, source, queue, stop, follow=True, clock=time.time):
        super().__init__(daemon=True, name='kvwatch-' + source.name)
        self.source, self.queue, self.stop, self.follow, self.clock = source, queue, stop, follow, clock
        self.fail_note = None

    def put(self, kind, payload):
        self.queue.put((self.source.name, kind, payload, self.clock()))

    def link(self, state, note=''):
        self.put('link', (state, note))

    def run(self):
        try:
            getattr(self, 'run_' + self.source.kind)()
        except Exception as e:   # a reader must end with a word, whatever went wrong
            self.link('ended', f'{type(e).__name__}: {e}')

    def wait_retry(self, note):
        if note != self.fail_note:
            self.link('waiting', note)
            self.fail_note = note
        self.stop.wait(RETRY)

    # -- sockets --
    def run_tcp(self):
        self._run_socket(lambda: socket.create_connection(self.source.target, timeout=RETRY * 2))

    def run_unix(self):
        def connect():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.settimeout(RETRY * 2)
                s.connect(self.source.target)
            except OSError:
                s.close()
                raise
            return s
        self._run_socket(connect)

    def _run_socket(self, connect):
        while not self.stop.is_set():
            try:
                s = connect()
            except OSError as e:
                self.wait_retry(e.strerror or str(e))
                continue
            self.fail_note = None
            self.link('connected')
            s.settimeout(READ_TIMEOUT)
            note = ''
            try:
                while not self.stop.is_set():
                    try:
                        data = s.recv(65536)
                    except socket.timeout:
                        continue
                    except OSError as e:
                        note = e.strerror or str(e)
                        break
                    if not data:
                        break
                    self.put('data', data)
            finally:
                s.close()
            if self.stop.is_set():
                return
            if not self.follow:
                self.link('ended', note or 'closed')
                return
            self.link('closed', note)
            self.stop.wait(RETRY)

    # -- serial devices --
    def run_serial(self):
        import serial
        self._run_serial(lambda: serial.Serial(self.source.target, self.source.speed, timeout=READ_TIMEOUT))

    def run_url(self):
        import serial
        self._run_serial(lambda: serial.serial_for_url(self.source.target, timeout=READ_TIMEOUT))

    def _run_serial(self, open_port):
        import serial
        while not self.stop.is_set():
            try:
                port = open_port()
            except (serial.SerialException, OSError, ValueError) as e:
                self.wait_retry(str(e))
                continue
            self.fail_note = None
            self.link('connected', f'{self.source.speed} bit/s' if self.source.speed else '')
            note = ''
            try:
                while not self.stop.is_set():
                    try:
                        data = port.read(max(1, port.in_waiting))
                    except (serial.SerialException, OSError) as e:
                        note = str(e)
                        break
                    if data:
                        self.put('data', data)
            finally:
                port.close()
            if self.stop.is_set():
                return
            self.link('closed', note)
            self.stop.wait(RETRY)

    # -- files --
    def run_file(self):
        path = self.source.target
        while not self.stop.is_set():
            try:
                f = open(path, 'rb')
            except OSError as e:
                if not self.follow:
                    self.link('ended', e.strerror or str(e))
                    return
                self.wait_retry(e.strerror or str(e))
                continue
            self.link('connected')
            try:
                if self._follow_file(f, path):
                    return
            finally:
                f.close()

    def _follow_file(self, f, path):
        """Reads f to its end and on as it grows; True at the end, False
        when the file was replaced or cut short and must be opened again."""
        ino = os.fstat(f.fileno()).st_ino
        while not self.stop.is_set():
            data = f.read(65536)
            if data:
                self.put('data', data)
                continue
            if not self.follow:
                self.link('ended', 'end of file')
                return True
            self.stop.wait(POLL)
            try:
                st = os.stat(path)
            except OSError:
                continue
            if st.st_ino != ino or st.st_size < f.tell():
                self.link('closed', 'file replaced')
                return False
        return True

    # -- standard input --
    def run_stdin(self):
        fd = sys.stdin.fileno()
        self.link('connected')
        while not self.stop.is_set():
            data = os.read(fd, 65536)
            if not data:
                break
            self.put('data', data)
        self.link('ended', 'end of input')
