"""Turns the bytes of one serial stream into event-log events.

A lab's serial line is hostile input: firmware and boot-loader output with
terminal escapes comes first, a screen mirror may be mixed in, a machine that
resets cuts its last line short and starts a new one on the same line, noise
flips bytes, and a stream may end in the middle of a line. The program writes
one event per line,

    KVLOG ts=<seconds>.<tenths> ev=<event> name=value name="quoted value" ...

ending in CR LF, at most LINE_LIMIT characters before it. The rules here:

- A line ends at LF or CR. Only the last "KVLOG ts=" of a line can start a
  whole event: text before it was firmware or mirror output, and a "KVLOG"
  before it was cut short (a torn line, counted and dropped).
- An event line is printable ASCII, holds name=value fields separated by
  single spaces and is no longer than the program writes. The events the
  program knows have their fields checked (numbers are numbers, percentages
  are percentages, statuses are known words); a line that breaks these rules
  is dropped and counted, with the reason, rather than read half right.
- Events and fields this module does not know are kept as they are, so a
  newer program's additions pass through.
- Garbage without line ends never makes the buffer grow without bound.
"""
import re

MARK = b'KVLOG ts='
LINE_LIMIT = 253          # characters of a line before its CR LF
MAX_PENDING = 4096        # bytes kept while waiting for a line end

HEADER = re.compile(r'KVLOG ts=(\d{1,10})\.(\d) ev=([a-z_][a-z0-9_]{0,31})')
FIELD = re.compile(r' ([A-Za-z_][A-Za-z0-9_]{0,31})=("[ !#-~]*"|[!#-~]*)')

STATUSES = ('pass', 'fail', 'untested')
LINE_ENDS = re.compile(rb'[\r\n]+')


def _uint(v):
    return re.fullmatch(r'\d{1,20}', v) is not None


def _int(v):
    return re.fullmatch(r'-?\d{1,20}', v) is not None


def _hex(v):
    return re.fullmatch(r'0x[0-9a-f]{1,16}', v) is not None


def _pct(v):
    return _uint(v) and int(v) <= 100


def _status(v):
    return v in STATUSES


def _part(v):
    m = re.fullmatch(r'(\d{1,4})/(\d{1,4})', v)
    return m is not None and 1 <= int(m.group(1)) <= int(m.group(2))


def _word(v):
    return re.fullmatch(r'[a-z_]{1,16}', v) is not None


# Fields every line of a known event must carry, with their checks; other
# fields are optional and kept as text. Numbers become ints.
SCHEMA = {
    'start': {},
    'info': {},
    'spd': {},
    'warning': {},
    'pass_start': {'pass': _uint},
    'test_start': {'test': _uint},
    'tick': {'pass': _uint, 'pass_pct': _pct, 'test': _uint, 'test_pct': _pct, 'errors': _uint},
    'error': {'type': _word, 'test': _uint, 'cpu': _uint, 'addr': _hex, 'expect': _hex, 'actual': _hex},
    'test_end': {'test': _uint, 'errors': _int},
    'pass_end': {'pass': _uint, 'errors': _uint, 'status': _status},
    'done': {'passes': _uint, 'status': _status},
    'interrupt': {'cpu': _uint, 'vector': _uint},
    'list': {'pass': _uint, 'part': _part},
}
# Optional fields that must still be well formed when present.
OPTIONAL = {
    'info': {'mem_mb': _uint},
    'spd': {'slot': _int, 'size_mb': _uint},
}
NUMBERS = {'pass', 'pass_pct', 'test', 'test_pct', 'errors', 'cpu', 'passes', 'vector', 'mem_mb', 'slot',
           'size_mb'}


class Event(dict):
    """One event: 'ev', 'ts' (seconds, float) and its fields. Numbers of the
    known events are ints, everything else text without its quotes. The
    line it came from is in .line."""
    line = ''
    cut = False   # the program cut the line at its limit; its last field is left out


class Rejected:
    """A line that looked like an event but was not a whole, valid one."""

    def __init__(self, line, reason):
        self.line, self.reason = line, reason

    def __repr__(self):
        return f'Rejected({self.reason!r}, {self.line[:60]!r})'


def parse_event(text):
    """An Event from one line's text starting at "KVLOG", or a Rejected."""
    if len(text) > LINE_LIMIT:
        return Rejected(text, 'longer than a log line')
    m = HEADER.match(text)
    if not m:
        return Rejected(text, 'malformed header')
    ev = Event(ev=m.group(3), ts=int(m.group(1)) + int(m.group(2)) / 10)
    ev.line = text
    pos = m.end()
    cut = len(text) == LINE_LIMIT   # the program cut it: the last field may be short
    while pos < len(text):
        f = FIELD.match(text, pos)
        if not f or (f.end() < len(text) and text[f.end()] != ' '):
            if cut:
                ev.cut = True
                break
            return Rejected(text, f'malformed field at column {pos}')
        name, value = f.group(1), f.group(2)
        if cut and f.end() == len(text):
            ev.cut = True
            break   # may have lost its end
        if name in ev or name in ('ev', 'ts'):
            return Rejected(text, f'field {name} twice')
        ev[name] = value[1:-1] if value.startswith('"') else value
        pos = f.end()
    schema = SCHEMA.get(ev['ev'])
    if schema is not None:
        for name, check in schema.items():
            if name not in ev:
                return Rejected(text, f'{ev["ev"]} without {name}')
            if not check(ev[name]):
                return Rejected(text, f'{ev["ev"]} with bad {name}={ev[name]}')
        if ev['ev'] == 'list' and len(ev) != 5:
            return Rejected(text, 'list without exactly one list')
        for name, check in OPTIONAL.get(ev['ev'], {}).items():
            if name in ev and not check(ev[name]):
                return Rejected(text, f'{ev["ev"]} with bad {name}={ev[name]}')
        checked = set(schema) | set(OPTIONAL.get(ev['ev'], {}))
        for name in NUMBERS & checked & set(ev):
            ev[name] = int(ev[name])
    return ev


def parse_line(raw):
    """(event or None, torn count, rejected or None) for one line of bytes
    without its line end."""
    first = raw.find(MARK)
    if first < 0:
        return None, 0, None
    last = raw.rfind(MARK)
    torn = raw.count(MARK) - 1 if last != first else 0
    body = raw[last:]
    try:
        text = body.decode('ascii')
    except UnicodeDecodeError:
        return None, torn, Rejected(body.decode('latin-1'), 'bytes outside ASCII')
    if not text.isprintable():
        return None, torn, Rejected(text, 'control characters in the line')
    r = parse_event(text)
    if isinstance(r, Rejected):
        return None, torn, r
    return r, torn, None


class StreamParser:
    """Feed it the stream's bytes in any pieces; it returns the events of
    the lines completed so far. Counters say what was dropped."""

    def __init__(self):
        self.pending = bytearray()
        self.lines = 0          # lines seen (event or not)
        self.events = 0
        self.torn = 0           # event lines cut short by another one
        self.rejected = 0       # event lines that broke the rules
        self.overflows = 0      # times garbage without line ends was dropped
        self.last_rejected = None

    def feed(self, data):
        """Events of the lines that data completes; problems go to the
        counters and, for the caller, into self.problems of this call."""
        self.problems = []
        out = []
        buf = self.pending
        buf += data
        end = max(buf.rfind(b'\n'), buf.rfind(b'\r'))
        if end >= 0:
            for raw in LINE_ENDS.split(bytes(buf[:end])):
                if raw:
                    self._line(raw, out)
            del buf[:end + 1]
        if len(buf) > MAX_PENDING:
            self._shorten()
        return out

    def finish(self):
        """The stream has ended: a last line without its end is cut short."""
        self.problems = []
        if self.pending.find(MARK) >= 0:
            self.torn += 1
            self.problems.append(Rejected(self.pending.decode('latin-1'), 'stream ended inside the line'))
        self.pending = bytearray()
        return []

    def _line(self, raw, out):
        self.lines += 1
        ev, torn, rej = parse_line(raw)
        self.torn += torn
        if rej is not None:
            self.rejected += 1
            self.last_rejected = rej
            self.problems.append(rej)
        if ev is not None:
            self.events += 1
            out.append(ev)

    def _shorten(self):
        # No line end for a long time: only a line started near the end can
        # still become an event; keep that, or the last few bytes (a mark may
        # be split across pieces).
        self.overflows += 1
        buf = self.pending
        at = buf.rfind(MARK)
        if at >= 0 and len(buf) - at <= LINE_LIMIT:
            if at > 0:
                self.torn += buf.count(MARK, 0, at)
            del buf[:at]
        else:
            self.torn += buf.count(MARK)
            del buf[:len(buf) - (len(MARK) - 1)]
