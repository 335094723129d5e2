"""The stream parser over recorded serial logs of real runs, broken and
interleaved lines, and random bytes (fixed seeds)."""
import random

import pytest

from kvmachine import TESTS
from kvstream import LINE_LIMIT, MAX_PENDING, SCHEMA, Event, Rejected, StreamParser, parse_event
from loggen import feed_all, gen_line, lines_of, noise, read_log

RECORDED = ['passes.log', 'stuck.log', 'lists.log', 'reset.log', 'interrupt.log']
START = b'KVLOG ts=0.0 ev=start version=9.00.5be27f0 arch=x32\r\n'


@pytest.mark.parametrize('name', RECORDED)
def test_recorded_log_gives_every_line_as_an_event(name):
    data = read_log(name)
    p, events = feed_all(data)
    assert [e.line for e in events] == lines_of(data)
    assert (p.torn, p.rejected, p.overflows) == (0, 0, 0)
    # Every field of the line is in the event, as written.
    for e in events:
        for k, v in e.items():
            if k not in ('ev', 'ts'):
                assert f' {k}={v}' in e.line or f' {k}="{v}"' in e.line, (k, v, e.line)
        assert e.line.startswith(f'KVLOG ts={e["ts"]:.1f} ev={e["ev"]}')


def test_recorded_values():
    """Numbers are numbers; an error line gives its address and words."""
    _, ev = feed_all(read_log('stuck.log'))
    errors = [e for e in ev if e['ev'] == 'error']
    assert [(e['test'], e['cpu'], e['addr'], e['expect'], e['actual']) for e in errors] == [
        (4, 0, '0x2000000', '0x0', '0x100'), (6, 0, '0x2000000', '0x80808080', '0x80808180')]
    end = [e for e in ev if e['ev'] == 'pass_end'][0]
    assert (end['pass'], end['errors'], end['status']) == (0, 20, 'fail')
    assert [e for e in ev if e['ev'] == 'info' and 'mem_mb' in e][0]['mem_mb'] == 63
    assert [e['name'] for e in ev if e['ev'] == 'test_start'] == [TESTS[4][0], TESTS[6][0]]
    _, ev = feed_all(read_log('interrupt.log'))
    irq = ev[-1]
    assert (irq['ev'], irq['cpu'], irq['vector'], irq['type'], irq['eip']) == ('interrupt', 0, 6, 'Invalid Op',
                                                                               '0x2000')


@pytest.mark.parametrize('seed', range(4))
def test_any_pieces_give_the_same_events(seed):
    rng = random.Random(seed)
    for name in RECORDED:
        data = read_log(name)
        pieces = [rng.choice((1, 2, 3, 7, 64, 300)) for _ in range(len(data))]
        _, whole = feed_all(data)
        _, cut = feed_all(data, pieces)
        assert cut == whole and [e.line for e in cut] == [e.line for e in whole]


def test_the_screen_mirror_is_no_event():
    data = read_log('mirror.log')
    p, events = feed_all(data, [5] * len(data))
    assert events == [] and p.rejected == 0
    assert len(p.pending) == 0


# (what, bytes, event lines expected, torn, rejected reason or None)
LONG_MSG = 'x' * 300
CUT_WARNING = ('KVLOG ts=1.0 ev=warning msg="' + LONG_MSG)[:LINE_LIMIT]
CASES = [
    ('reset cuts a line; the new boot goes on on the same line',
     b'KVLOG ts=3.7 ev=test_end te' + START, [START[:-2].decode()], 1, None),
    ('firmware and escapes before the first line',
     b'\x1b[2J\x1b[1;1HSeaBIOS (version 1.16.2)\r\niPXE 1.0 \x1b[0m' + START, [START[:-2].decode()], 0, None),
    ('a lost line end joins two lines: the first is cut short',
     b'KVLOG ts=1.0 ev=test_end test=4 errors=0KVLOG ts=1.0 ev=test_start test=6 name="A b"\r\n',
     ['KVLOG ts=1.0 ev=test_start test=6 name="A b"'], 1, None),
    ('lines ended by LF alone, or by CR alone',
     b'KVLOG ts=1.0 ev=pass_start pass=0\nKVLOG ts=1.1 ev=pass_start pass=1\r',
     ['KVLOG ts=1.0 ev=pass_start pass=0', 'KVLOG ts=1.1 ev=pass_start pass=1'], 0, None),
    ('an error line that lost its end',
     b'KVLOG ts=0.2 ev=error type=data test=4 cpu=0 addr=0x20\r\n', [], 0, 'error without expect'),
    ('a byte of noise in a value',
     b'KVLOG ts=0.2 ev=error type=data test=4 cpu=0 addr=0x20\xff0000 expect=0x0 actual=0x100\r\n', [], 0,
     'bytes outside ASCII'),
    ('mirror escapes inside a line',
     b'KVLOG ts=1.0 ev=tick pass=0 pass_pct=5\x1b[2;35H test=4 test_pct=1 errors=0\r\n', [], 0,
     'control characters in the line'),
    ('a percentage above 100',
     b'KVLOG ts=1.0 ev=tick pass=0 pass_pct=101 test=4 test_pct=1 errors=0\r\n', [], 0,
     'tick with bad pass_pct=101'),
    ('a status the program has not',
     b'KVLOG ts=1.0 ev=done passes=1 status=maybe\r\n', [], 0, 'done with bad status=maybe'),
    ('a field twice',
     b'KVLOG ts=1.0 ev=test_end test=4 test=5 errors=0\r\n', [], 0, 'field test twice'),
    ('a hexadecimal address without its digits',
     b'KVLOG ts=0.2 ev=error type=data test=4 cpu=0 addr=0x expect=0x0 actual=0x1\r\n', [], 0,
     'error with bad addr=0x'),
    ('text glued to a quoted value',
     b'KVLOG ts=1.0 ev=test_start test=6 name="A b"c\r\n', [], 0, 'malformed field at column 33'),
    ('a broken time stamp', b'KVLOG ts=1.x ev=tick\r\n', [], 0, 'malformed header'),
    ('longer than the program writes',
     b'KVLOG ts=1.0 ev=info cpu="' + LONG_MSG.encode() + b'"\r\n', [], 0, 'longer than a log line'),
    ('a line the program cut at its limit keeps what is whole',
     CUT_WARNING.encode() + b'\r\n', [CUT_WARNING], 0, None),
    ('events and fields a newer program adds pass through',
     b'KVLOG ts=9.9 ev=badram_list pass=0 list="0x1,0x2" more=yes\r\n'
     b'KVLOG ts=9.9 ev=pass_end pass=0 errors=2 status=fail memmap=0x8$0x8000000\r\n',
     ['KVLOG ts=9.9 ev=badram_list pass=0 list="0x1,0x2" more=yes',
      'KVLOG ts=9.9 ev=pass_end pass=0 errors=2 status=fail memmap=0x8$0x8000000'], 0, None),
    ('a list line with two lists',
     b'KVLOG ts=1.0 ev=list pass=0 part=1/1 badram=0x1,0x2 pages=0x1\r\n', [], 0, 'list without exactly one list'),
    ('a list part beyond its count',
     b'KVLOG ts=1.0 ev=list pass=0 part=3/2 pages=0x1\r\n', [], 0, 'list with bad part=3/2'),
    ('the word on a screen is no event', b'Saw KVLOG in the manual\r\n', [], 0, None),
    ('the stream ends in the middle of a line', b'KVLOG ts=1.0 ev=pass_start pa', [], 1, None),
]


@pytest.mark.parametrize('what,data,expected,torn,reason', CASES, ids=[c[0] for c in CASES])
def test_broken_lines(what, data, expected, torn, reason):
    p, events = feed_all(data)
    assert [e.line for e in events] == expected
    assert p.torn == torn
    assert (p.last_rejected.reason if p.last_rejected else None) == reason


def test_cut_line_and_new_fields_are_kept():
    _, (cut,) = feed_all(CUT_WARNING.encode() + b'\r\n')
    assert cut.cut and 'msg' not in cut
    _, (new, end) = feed_all(next(c[1] for c in CASES if c[0].startswith('events and fields a newer')))
    assert new == {'ev': 'badram_list', 'ts': 9.9, 'pass': '0', 'list': '0x1,0x2', 'more': 'yes'}
    assert end['memmap'] == '0x8$0x8000000' and end['errors'] == 2


def test_garbage_without_line_ends_stays_bounded():
    rng = random.Random(7)
    p = StreamParser()
    for _ in range(300):
        chunk = bytes(rng.choice(b'abc KVLOG ts=0.1\x1b[;H\x00\xff') for _ in range(rng.randint(1, 5000)))
        assert p.feed(chunk.replace(b'\r', b'').replace(b'\n', b'')) == []
        assert len(p.pending) <= MAX_PENDING
    assert p.overflows > 0
    # A mark split across the point where the garbage was dropped still counts.
    p.feed(b'y' * (MAX_PENDING + 10) + b'KVL')
    assert [e.line for e in p.feed(b'OG ts=2.0 ev=pass_start pass=3\r\n')] == ['KVLOG ts=2.0 ev=pass_start pass=3']


def mirror_mixed(rng, log, mirror, at_line_ends):
    """The log with pieces of the mirror put in at random places (a
    concentrator merging two ports); also the spans of log lines hit."""
    lines = lines_of(log)
    starts, pos = [], 0
    for ln in lines:
        starts.append(pos)
        pos += len(ln) + 2
    if at_line_ends:
        cuts = sorted(rng.sample(starts, k=min(len(starts), rng.randint(1, 6))))
    else:
        cuts = sorted(rng.randrange(len(log)) for _ in range(rng.randint(1, 6)))
    out, hit, prev = bytearray(), set(), 0
    for c in cuts:
        out += log[prev:c]
        a = rng.randrange(len(mirror))
        out += mirror[a:a + rng.randint(1, 400)]
        prev = c
        for i, s in enumerate(starts):
            if s < c <= s + len(lines[i]):
                hit.add(i)
    out += log[prev:]
    return bytes(out), lines, hit


@pytest.mark.parametrize('at_line_ends', [True, False], ids=['between-lines', 'anywhere'])
def test_screen_mirror_mixed_into_the_log(at_line_ends):
    """Lines the mirror did not break are all read, in order; a broken one
    is dropped, or (when the piece put in it was plain text that still makes
    a valid line) read with that text in it: nothing else appears."""
    rng = random.Random(11)
    mirror = read_log('mirror.log')
    for trial in range(150):
        log = read_log(RECORDED[trial % len(RECORDED)])
        data, lines, hit = mirror_mixed(rng, log, mirror, at_line_ends)
        _, events = feed_all(data, [rng.randint(1, 200) for _ in range(len(data) // 50)])
        got = [e.line for e in events]
        whole = [ln for i, ln in enumerate(lines) if i not in hit]
        it = iter(got)
        assert all(any(g == w for g in it) for w in whole), (whole, got)
        assert len(got) <= len(lines)
        for g in got:
            assert g in lines or any(len(g) > len(lines[i]) for i in hit), g
        if at_line_ends:
            assert got == lines


# -- property tests over generated logs ------------------------------------

@pytest.mark.parametrize('seed', range(3))
def test_generated_logs_with_damage(seed):
    """Every line left whole is read, in order, also after noise on its line
    or a line cut short before it. Lines cut short, joined or with a byte
    changed are dropped, or read only as what the stream really holds (a cut
    line that a noise line ends, a changed byte that became a line end): no
    event comes from noise alone."""
    rng = random.Random(1000 + seed)
    for _ in range(200):
        lines = [gen_line(rng) for _ in range(rng.randint(1, 30))]
        data, keep, flipped, torn = bytearray(), [], [], []
        for ln in lines:
            raw = ln.encode()
            what = rng.choice(['whole'] * 5 + ['noise-before', 'noise-line', 'torn', 'no-end', 'flip'])
            if what == 'noise-line':
                data += noise(rng, rng.randint(0, 80)).replace(b'\r', b'') + b'\r\n'
                what = 'whole'
            if what == 'noise-before':
                data += noise(rng, rng.randint(1, 80))
                what = 'whole'
            if what == 'torn':
                part = raw[:rng.randint(len('KVLOG ts='), len(raw) - 1)]
                data += part
                torn.append(part.decode())
            elif what == 'no-end':
                data += raw
            elif what == 'flip':
                i = rng.randrange(len(raw))
                raw = raw[:i] + bytes([rng.randrange(256)]) + raw[i + 1:]
                data += raw + b'\r\n'
                flipped.append(raw.decode('latin-1'))
            else:
                data += raw + b'\r\n'
                keep.append(ln)
        p, events = feed_all(bytes(data), [rng.randint(1, 64) for _ in range(len(data) // 8)])
        got = [e.line for e in events]
        it = iter(got)
        assert all(any(g == k for g in it) for k in keep), (keep, got)
        for g in got:
            # A changed byte that became a line end leaves the line's start;
            # a cut line that noise ends may still read as one.
            assert g in lines or g in flipped or any(f.startswith(g) and f[len(g)] in '\r\n' for f in flipped) \
                or any(g.startswith(t) for t in torn), g
        assert p.events == len(got) <= len(lines)


ALPHABET = [b'KVLOG ts=', b'1', b'0.', b'.5', b' ev=', b'tick', b'error', b'done', b' pass=', b' pass_pct=',
            b' test=', b' test_pct=', b' errors=', b' status=', b'pass', b'fail', b' addr=0x', b'ff', b'"',
            b'name="a b"', b'=', b' ', b'\r\n', b'\n', b'\r', b'\x1b[2;3H', b'\x00', b'\xff', b'zz',
            b' type=data cpu=0 expect=0x0 actual=0x1']


def check_event(ev):
    assert isinstance(ev, Event) and ev['ts'] >= 0 and ev['ev'].isidentifier()
    schema = SCHEMA.get(ev['ev'], {})
    for name in schema:
        assert name in ev
    for name in ('pass_pct', 'test_pct'):
        if name in schema:
            assert 0 <= ev[name] <= 100
    if 'status' in schema:
        assert ev['status'] in ('pass', 'fail', 'untested')
    assert len(ev.line) <= LINE_LIMIT and ev.line.isprintable()


@pytest.mark.parametrize('seed', range(3))
def test_random_bytes(seed):
    """Whatever comes, the parser returns: its events are well formed,
    each is the text of a line of the input, and reading that text again
    gives the same event; what it holds back stays bounded."""
    rng = random.Random(seed)
    for _ in range(400):
        if rng.random() < 0.3:
            data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 3000)))
        else:
            data = b''.join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 400)))
        p = StreamParser()
        events, at = [], 0
        while at < len(data):
            n = rng.randint(1, 500)
            events += p.feed(data[at:at + n])
            at += n
            assert len(p.pending) <= MAX_PENDING
        p.finish()
        assert p.events == len(events) <= p.lines
        for ev in events:
            check_event(ev)
            assert ev.line.encode() in data
            again = parse_event(ev.line)
            assert not isinstance(again, Rejected) and again == ev
