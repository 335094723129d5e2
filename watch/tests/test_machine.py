"""What a machine's events come to: its state, errors, incidents, the time
left and the verdict, over recorded runs and made-up event sequences."""
import json
import os
import random
import re

import pytest

from kvmachine import (EXIT, FAIL, INCOMPLETE, PASS, TESTS, UNTESTED, Machine, later_pass_factor,
                       worst)
from loggen import feed_all, gen_line, read_log
from kvstream import StreamParser


def follow(data, m=None, clock=None, **kw):
    """A machine fed the log's events, each arriving at its log time (plus
    clock's offset): as a live stream would bring them."""
    m = m or Machine('m', **kw)
    m.watch_started(0.0)
    _, events = feed_all(data)
    for ev in events:
        m.handle(ev, ev['ts'] + (clock or 0.0))
    return m


def events_of(text):
    return feed_all(text.encode())[1]


# (log, runs wanted, verdict, reason, errors, reboots, settled)
RECORDED = [
    ('passes.log', PASS, 'done', 0, 0, True),
    ('stuck.log', FAIL, '20 errors, first at 0x2000000 bits 0x100', 20, 0, True),
    ('lists.log', FAIL, '80 errors, first at 0x2000000 bits 0x100', 80, 0, True),
    ('reset.log', INCOMPLETE, 'rebooted before "done"', 0, 1, True),
    ('interrupt.log', INCOMPLETE, 'unexpected interrupt (Invalid Op) on CPU 0', 0, 0, False),
    ('fatal.log', INCOMPLETE, 'start-up failed: Failed to start CPU core 3', 0, 1, False),
]


@pytest.mark.parametrize('log,verdict,reason,errors,reboots,settled', RECORDED, ids=[r[0] for r in RECORDED])
def test_recorded_runs(log, verdict, reason, errors, reboots, settled):
    m = follow(read_log(log))
    assert m.verdict() == (verdict, reason)
    assert (m.errors, m.reboots, m.settled) == (errors, reboots, settled)
    json.dumps(m.summary(100.0))


def test_first_error_and_every_error_line():
    m = follow(read_log('stuck.log'))
    assert m.first_error == {'type': 'data', 'test': 4, 'cpu': 0, 'addr': '0x2000000', 'expect': '0x0',
                             'actual': '0x100', 'bits': '0x100', 'ts': 0.2, 'run': 1, 'pass': 0}
    assert [(e['test'], e['bits']) for e in m.error_lines] == [(4, '0x100'), (6, '0x100')]
    assert m.run.pass_results == [{'pass': 0, 'errors': 20, 'status': 'fail', 'seconds': 3.5}]


def test_an_interrupted_run_and_its_reboot():
    data = read_log('interrupt.log')
    m = follow(data)
    assert m.state() == 'interrupted' and not m.settled
    m.link_state('ended', 'end of input', 10.0)
    assert m.settled and m.verdict()[0] == INCOMPLETE
    # The reboot after the report starts a run that passes: still not a
    # clean run.
    m = follow(data + read_log('passes.log'))
    assert m.finished and m.reboots == 1
    assert m.verdict() == (INCOMPLETE, 'unexpected interrupt (Invalid Op) on CPU 0')
    assert [i['kind'] for i in m.incidents] == ['interrupt', 'rebooted']


def test_errors_outweigh_a_reboot():
    m = follow(read_log('stuck.log').replace(b'ev=done passes=1 status=fail\r\n', b'') + read_log('passes.log'))
    assert m.reboots == 1 and m.finished
    assert m.verdict() == (FAIL, '20 errors, first at 0x2000000 bits 0x100')


def test_time_left_from_a_real_two_pass_run():
    """The estimate against what the recorded run really took: within a
    third of it (two seconds near the end) at the start of the second pass and at its ticks, and
    shrinking with the time that passes between events."""
    data = read_log('passes.log')
    _, events = feed_all(data)
    end = events[-1]['ts']
    m = Machine('m', passes=2)
    m.watch_started(0.0)
    checked = 0
    for ev in events:
        m.handle(ev, ev['ts'])
        if m.run.pass_num == 1 and ev['ev'] in ('test_start', 'tick') and not m.run.done:
            left, whole = m.time_left(ev['ts'])
            assert whole
            truth = end - ev['ts']
            assert abs(left - truth) <= max(truth / 3, 2.0), (ev.line, left)
            later, _ = m.time_left(ev['ts'] + 1.0)
            assert later == pytest.approx(max(0.0, left - 1.0), abs=0.01) or later < left
            checked += 1
    assert checked >= 4
    assert m.time_left(end) is None


def test_time_left_of_the_whole_run_from_the_first_pass():
    """Booted for three passes: at the first pass's tick the estimate covers
    all three, the later ones longer by the test table's factors."""
    _, events = feed_all(read_log('passes.log'))
    tick = next(i for i, e in enumerate(events) if e['ev'] == 'tick' and e['pass_pct'] > 0)
    m = Machine('m', passes=3)
    for ev in events[:tick + 1]:
        m.handle(ev, ev['ts'])
    left, whole = m.time_left(events[tick]['ts'])
    pass0 = next(e['ts'] for e in events if e['ev'] == 'pass_end')
    pass1 = next(e['ts'] for e in events if e['ev'] == 'pass_end' and e['pass'] == 1) - pass0
    truth = pass0 + 2 * pass1 - events[tick]['ts']
    assert whole and abs(left - truth) <= truth / 3
    # Without the number of passes, the time left is the pass's.
    m2 = Machine('m')
    for ev in events[:tick + 1]:
        m2.handle(ev, ev['ts'])
    assert m2.time_left(events[tick]['ts'])[1] is False


@pytest.mark.parametrize('test,factor', [(4, 3.0), (3, 3.2), (9, 2.0), (6, 3.0), (8, 3.0), (10, 3.0)])
def test_later_pass_factors(test, factor):
    assert later_pass_factor(test) == pytest.approx(factor)


def test_silence_and_coming_back():
    _, events = feed_all(read_log('passes.log'))
    m = Machine('m')
    m.watch_started(0.0)
    for ev in events[:16]:
        m.handle(ev, 100.0)
    m.check_silence(100.0 + 600, 600)
    assert not m.silent
    m.check_silence(100.0 + 601, 600)
    assert m.silent and m.settled and m.verdict() == (INCOMPLETE, 'silent')
    assert m.incidents[-1]['text'] == 'silent for 601 s (in pass 1, test 3)'
    m.handle(events[16], 800.0)
    assert not m.silent and m.incidents[-1]['text'] == 'heard again after 700 s'
    for ev in events[17:]:
        m.handle(ev, 800.0)
    assert m.verdict() == (PASS, 'done')


def test_a_machine_never_heard():
    m = Machine('m')
    m.watch_started(50.0)
    m.check_silence(651.0, 600)
    assert m.silent and m.incidents[-1]['text'] == 'no event for 601 s'
    assert m.verdict() == (INCOMPLETE, 'silent')


def test_joined_in_the_middle():
    data = read_log('passes.log')
    at = data.index(b'KVLOG ts=30.3 ev=tick')
    m = follow(data[at:])
    assert m.boots == 0 and m.verdict() == (PASS, 'done')
    m = follow(data[at:data.index(b'KVLOG ts=30.7')])
    assert (m.state(), m.run.pass_num, m.run.test, m.run.test_pct) == ('testing', 1, 4, 94)


def test_restart_from_the_menu_is_no_incident():
    text = read_log('passes.log').decode()
    first, rest = text.split('KVLOG ts=5.5 ev=test_end', 1)
    again = text[text.index('KVLOG ts=0.0 ev=info'):]
    m = follow((first + again).encode())
    assert (m.restarts, m.reboots, len(m.runs)) == (1, 0, 2)
    assert m.verdict() == (PASS, 'done')


def test_runs_of_a_machine_that_cycles():
    data = read_log('passes.log')
    m = follow(data * 3, runs_wanted=2)
    assert (m.boots, m.reboots, m.runs_done, m.finished) == (2, 0, 2, True)
    assert m.after_finish == len(feed_all(data)[1])
    assert m.verdict() == (PASS, '2 runs done')


def test_nothing_tested():
    m = follow(read_log('passes.log').replace(b'status=pass', b'status=untested'))
    assert m.verdict() == (UNTESTED, 'nothing was tested')


def test_what_a_newer_program_adds_is_kept_and_shown():
    m = Machine('m')
    for ev in events_of('KVLOG ts=0.0 ev=start version=9.01 arch=x32\r\n'
                        'KVLOG ts=0.0 ev=pass_start pass=0\r\n'
                        'KVLOG ts=1.0 ev=pass_end pass=0 errors=2 status=fail memmap=0x8$0x8000000\r\n'
                        'KVLOG ts=1.0 ev=badram list="0x8000000,0xfffffffc"\r\n'):
        m.handle(ev, 1.0)
    assert m.extra == [{'ev': 'pass_end', 'ts': 1.0, 'memmap': '0x8$0x8000000'}]
    assert m.other == ['KVLOG ts=1.0 ev=badram list="0x8000000,0xfffffffc"']
    changes = m.take_changes()
    assert 'pass_end also says memmap=0x8$0x8000000' in changes
    assert 'badram: list=0x8000000,0xfffffffc' in changes
    s = m.summary(2.0)
    assert s['extra_fields'] == m.extra and s['other_events'] == m.other


@pytest.mark.parametrize('verdicts,status', [
    ([PASS], 0), ([PASS, PASS], 0), ([PASS, FAIL], 1), ([INCOMPLETE, FAIL], 1), ([PASS, INCOMPLETE], 2),
    ([UNTESTED, INCOMPLETE], 2), ([PASS, UNTESTED], 3), ([FAIL, UNTESTED, INCOMPLETE, PASS], 1)])
def test_exit_status_of_the_worst_machine(verdicts, status):
    assert EXIT[worst(verdicts)] == status


def test_test_table_matches_the_names_in_logs():
    _, events = feed_all(read_log('passes.log') + read_log('stuck.log'))
    for ev in events:
        if ev['ev'] == 'test_start':
            assert TESTS[ev['test']][0] == ev['name']


@pytest.mark.parametrize('seed', range(3))
def test_any_order_of_events(seed):
    """Events of every kind in any order never break the model: it keeps
    a verdict, counts, a time left that is not negative and a summary that
    JSON can write."""
    rng = random.Random(seed)
    for _ in range(150):
        m = Machine('m', runs_wanted=rng.randint(1, 3), passes=rng.choice([None, 1, 4]))
        m.watch_started(0.0)
        p = StreamParser()
        now = 0.0
        for _ in range(rng.randint(1, 60)):
            now += rng.random() * 20
            for ev in p.feed((gen_line(rng) + '\r\n').encode()):
                m.handle(ev, now)
            m.check_silence(now, 30)
            left = m.time_left(now)
            assert left is None or left[0] >= 0
        v, reason = m.verdict()
        assert v in EXIT and reason
        assert m.errors >= 0 and m.state()
        json.dumps(m.summary(now))


def test_test_table_is_the_programs():
    """Names and iteration counts as the program's table has them."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'engine', 'test.cpp')
    rows = re.findall(r'make_entry\((?:true|false), \d+, \d+, (\d+), "\[(.*)\]"\)', open(src).read())
    assert [(name, int(it)) for it, name in rows] == [TESTS[t] for t in range(len(TESTS))]


def test_a_log_without_a_clock_is_timed_by_arrival():
    """Without a clock rate every line says ts=0.0: the host's arrival times
    stand in for the durations and the time left."""
    data = read_log('passes.log')
    _, timed = feed_all(data)
    _, flat = feed_all(re.sub(rb'ts=\d+\.\d', b'ts=0.0', data))
    m = Machine('m', passes=2)
    for ev, real in zip(flat, timed):
        m.handle(ev, 1000.0 + real['ts'])
        if real.line.startswith('KVLOG ts=10.5 ev=test_start'):
            break
    assert m.run.durations[0] == pytest.approx({3: 5.5, 4: 1.0, 6: 4.0})
    left, whole = m.time_left(1010.5)
    assert whole and abs(left - (41.9 - 10.5)) <= (41.9 - 10.5) / 3


def test_lists_and_modules_of_a_real_run():
    m = follow(read_log('lists.log'))
    assert m.summary(20.0)['lists'] == {
        'badram': {'pass': 1, 'entries': '0x2000000,0xfffffffffffffffc', 'missing_parts': []},
        'memmap': {'pass': 1, 'entries': '0x4$0x2000000', 'missing_parts': []},
        'pages': {'pass': 1, 'entries': '0x2000', 'missing_parts': []}}
    assert {e['dimm'] for e in m.error_lines} == {'DIMM 0'} and len(m.error_lines) == 4


LISTS = '''KVLOG ts=0.0 ev=start version=9.00.5be27f0 arch=x32
KVLOG ts=0.0 ev=pass_start pass=0
KVLOG ts=0.0 ev=test_start test=4 name="Moving inversions, 1s & 0s"
KVLOG ts=0.2 ev=error type=data test=4 cpu=0 addr=0x2000000 expect=0x0 actual=0x100 dimm="DIMM 0"
KVLOG ts=0.7 ev=test_end test=4 errors=4
KVLOG ts=0.7 ev=list pass=0 part=1/1 badram=0x2000000,0xfffffffc
KVLOG ts=0.7 ev=list pass=0 part=1/2 memmap=0x4$0x2000000
KVLOG ts=0.7 ev=list pass=0 part=2/2 memmap=0x4$0x3000000
KVLOG ts=0.7 ev=list pass=0 part=1/1 pages=0x2000,0x3000
KVLOG ts=0.7 ev=pass_end pass=0 errors=4 status=fail
KVLOG ts=0.7 ev=pass_start pass=1
KVLOG ts=2.6 ev=list pass=1 part=1/1 badram=0x2000000,0xfffffffc
KVLOG ts=2.6 ev=list pass=1 part=2/2 memmap=0x4$0x3000000
KVLOG ts=2.6 ev=list pass=1 part=1/1 pages=0x2000,0x3000
KVLOG ts=2.6 ev=pass_end pass=1 errors=4 status=fail
'''.replace('\n', '\r\n')


def test_lists_of_failing_cells():
    """The lists at the end of each pass, joined from their parts; a list
    said again unchanged is not shown again; a lost part is said."""
    m = Machine('m')
    changes = []
    for ev in events_of(LISTS):
        m.handle(ev, ev['ts'])
        changes += m.take_changes()
    lists = [c for c in changes if ' list after pass ' in c]
    assert lists == ['badram list after pass 0: 0x2000000,0xfffffffc',
                     'memmap list after pass 0: 0x4$0x2000000,0x4$0x3000000',
                     'pages list after pass 0: 0x2000,0x3000',
                     'memmap list after pass 1, parts [1] of 2 lost: 0x4$0x3000000']
    assert m.summary(3.0)['lists'] == {
        'badram': {'pass': 1, 'entries': '0x2000000,0xfffffffc', 'missing_parts': []},
        'memmap': {'pass': 1, 'entries': '0x4$0x3000000', 'missing_parts': [1]},
        'pages': {'pass': 1, 'entries': '0x2000,0x3000', 'missing_parts': []}}
    # What the program says of an error beyond the known fields stays with it.
    assert m.first_error['dimm'] == 'DIMM 0'
    assert 'ERROR in pass 0 test 4: data at 0x2000000 bits 0x100 (expected 0x0, found 0x100, cpu 0, dimm DIMM 0)' \
        in changes
    assert not any('also says' in c for c in changes)


@pytest.mark.parametrize('log,passes,verdict,finished', [
    ('passes.log', 2, PASS, True), ('passes.log', 3, INCOMPLETE, False), ('lists.log', 1, FAIL, True)])
def test_enough_passes_without_a_done_line(log, passes, verdict, finished):
    """A machine booted without maxpasses never says "done": with the number
    of passes to watch for, it is finished after that many."""
    data = b''.join(ln + b'\r\n' for ln in read_log(log).split(b'\r\n') if b'ev=done' not in ln and ln)
    m = follow(data, passes=passes)
    assert (m.finished, m.verdict()[0], m.runs_done) == (finished, verdict, int(finished))
    m = follow(read_log(log), passes=passes)   # with the "done" line the run counts once
    assert m.runs_done == 1 and m.finished
    # The "done" line that follows the last pass asked for is the run's.
    assert m.summary(50.0)['status'] == {'passes.log': 'pass', 'lists.log': 'fail'}[log]
