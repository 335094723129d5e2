"""Helpers of the watch's tests: reading logs, and logs made up at random
as the program would write them."""
import os

from kvmachine import TESTS
from kvstream import SCHEMA, StreamParser

LOGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'logs')


def read_log(name):
    with open(os.path.join(LOGS, name), 'rb') as f:
        return f.read()


def lines_of(data):
    """The event lines of a clean log, as the program wrote them."""
    return [ln.decode() for ln in data.split(b'\r\n') if ln.startswith(b'KVLOG')]


def feed_all(data, pieces=None):
    p = StreamParser()
    out = []
    if pieces is None:
        out += p.feed(data)
    else:
        at = 0
        for n in pieces:
            out += p.feed(data[at:at + n])
            at += n
        out += p.feed(data[at:])
    p.finish()
    return p, out


WORDS = ['data', 'addr', 'parity', 'ecc', 'uecc']


def gen_line(rng):
    """A random line as the program writes it (or a newer program would)."""
    ts = f'{rng.randint(0, 99999)}.{rng.randint(0, 9)}'
    ev = rng.choice(list(SCHEMA) + ['temps', 'future_event'])
    n = lambda hi=99: rng.randint(0, hi)  # noqa: E731
    h = lambda: '0x%x' % rng.getrandbits(rng.choice((4, 32, 40)))  # noqa: E731
    fields = {
        'start': ' version=9.00.5be27f0 arch=x32',
        'info': rng.choice([f' mem_mb={n(65535)}', ' cpu="QEMU Virtual CPU version 2.5+"',
                            ' rtc="2026-12-22 12:49:25"']),
        'spd': f' slot={n(7)} size_mb={n(65535)} type=DDR4 freq={n(3200)} ecc=0 mfg="Acme"',
        'warning': ' msg="Memory from 4 GiB up is out of this CPU\'s reach"',
        'pass_start': f' pass={n()}',
        'test_start': ' test=%d name="%s"' % (lambda t: (t, TESTS[t][0]))(n(11)),
        'tick': f' pass={n()} pass_pct={n(100)} test={n(11)} test_pct={n(100)} errors={n(10**6)}',
        'error': f' type={rng.choice(WORDS)} test={n(11)} cpu={n(511)} addr={h()} expect={h()} actual={h()}',
        'test_end': f' test={n(11)} errors={n(2147483647)}',
        'pass_end': f' pass={n()} errors={n(10**6)} status={rng.choice(["pass", "fail", "untested"])}',
        'done': f' passes={n()} status={rng.choice(["pass", "fail", "untested"])}',
        'interrupt': f' cpu={n(3)} vector={n(31)} type="Invalid Op" code=0x0 eip={h()}',
        'list': (lambda k: f' pass={n(3)} part={rng.randint(1, k)}/{k} ' + rng.choice(
            [f'badram={h()},{h()}', f'memmap={h()}${h()},{h()}${h()}', f'pages={h()}..{h()},{h()}']))(rng.randint(1, 3)),
        'temps': f' cpu={n()} dimm="DIMM {n(7)}" more=1',
        'future_event': f' pass={n()} list="{h()},{h()}"',
    }[ev]
    return f'KVLOG ts={ts} ev={ev}{fields}'


def noise(rng, n):
    return bytes(rng.choice(b'abcXYZ019 =."\x1b[;H\x00\x07\xfe') for _ in range(n))
