"""Reads the machine-readable serial log: one event per line,
"KVLOG ts=<s>.<t> ev=<event> name=value ..." with quoted string values."""
import re

LINE = re.compile(r'^KVLOG ts=(\d+)\.(\d) ev=(\w+)(.*)$')
FIELD = re.compile(r' (\w+)=("[^"]*"|\S*)')


def parse(text):
    """Events in order, each a dict with 'ev', 'ts' and its fields."""
    events = []
    for raw in text.replace('\r', '').split('\n'):
        m = LINE.match(raw)
        if not m:
            continue
        ev = {'ev': m.group(3), 'ts': int(m.group(1)) + int(m.group(2)) / 10}
        for name, value in FIELD.findall(m.group(4)):
            ev[name] = value[1:-1] if value.startswith('"') else value
        events.append(ev)
    return events


def of(events, name):
    return [e for e in events if e['ev'] == name]


def run_seq(events):
    """The (event, pass or test number) order of a run's pass and test lines."""
    return [(e['ev'], e.get('pass', e.get('test'))) for e in events
            if e['ev'] in ('pass_start', 'test_start', 'test_end', 'pass_end')]


def one_pass(tests, pass_num=0):
    """run_seq of one clean pass over tests."""
    seq = [('pass_start', str(pass_num))]
    for t in tests:
        seq += [('test_start', str(t)), ('test_end', str(t))]
    return seq + [('pass_end', str(pass_num))]


def check_passes(events, passes, tests):
    """The events of a clean run come in their order: start, the run's info,
    then per pass pass_start, test_start/test_end per test, pass_end; no
    errors, and the closing "done" line counts the passes."""
    names = [e['ev'] for e in events]
    assert names[0] == 'start'
    assert names.index('pass_start') > names.index('info')
    expected = []
    for p in range(passes):
        expected += one_pass(tests, p)
    assert run_seq(events) == expected
    for e in of(events, 'test_end'):
        assert e['errors'] == '0'
    for e in of(events, 'pass_end'):
        assert (e['errors'], e['status']) == ('0', 'pass')
    assert of(events, 'error') == []
    done = of(events, 'done')
    assert len(done) == 1 and names[-1] == 'done'
    assert (done[0]['passes'], done[0]['status']) == (str(passes), 'pass')
