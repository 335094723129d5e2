"""What one machine's event stream says: where its run stands, its errors,
its incidents, an estimate of the time left, and its verdict.

A machine boots ("start"), begins a run (its "info" lines; a restart from
the menu begins another run without a new "start"), runs passes of tests
with a progress "tick" at most every ten seconds, and ends the run with
"done" when it was booted with maxpasses, rebooting then. The model takes
events in any order a broken stream can bring them and never fails on them:
what does not fit is noted as an incident.
"""

# The program's test table: number -> (name in the log, iterations). The
# first pass runs every test with a third of its iterations (test 9 with
# every second bit offset), so a later pass takes longer by about these
# factors.
TESTS = {
    0: ('Address test, walking ones, no cache', 6),
    1: ('Address test, own address in window', 6),
    2: ('Address test, own address + window', 6),
    3: ('Bus stress, R/W turnaround, random', 32),
    4: ('Moving inversions, 1s & 0s', 6),
    5: ('Moving inversions, random sequence', 128),
    6: ('Moving inversions, 8 bit pattern', 3),
    7: ('Modulo 20, random pattern', 8),
    8: ('Block move', 81),
    9: ('Moving inversions, 32 bit pattern', 1),
    10: ('Bit fade test, 0s, 1s, random', 120),
    11: ('Rowhammer, Blacksmith-style', 24),
}


def later_pass_factor(test):
    """How much longer test takes in a later pass than in the first."""
    if test == 9:
        return 2.0
    it = TESTS.get(test, ('', 3))[1]
    return it / max(1, it // 3)


# Verdicts, and the exit status of a watch whose worst machine has it.
PASS, FAIL, INCOMPLETE, UNTESTED = 'pass', 'fail', 'incomplete', 'untested'
EXIT = {PASS: 0, FAIL: 1, INCOMPLETE: 2, UNTESTED: 3}
WORST_FIRST = (FAIL, INCOMPLETE, UNTESTED, PASS)
KEEP_ERRORS = 1000        # error lines kept per machine
KEEP_LINES = 2000         # event lines kept per machine for the reports
KEEP_OTHER = 200          # lines of events this model does not know, per machine


# The fields the program writes with each event this model reads; others
# (from a newer program) are kept as they come, with the event's name.
KNOWN_FIELDS = {
    'start': {'version', 'arch'},
    'info': None, 'spd': None, 'warning': {'msg'},
    'pass_start': {'pass'},
    'test_start': {'test', 'name'},
    'tick': {'pass', 'pass_pct', 'test', 'test_pct', 'errors'},
    'error': {'type', 'test', 'cpu', 'addr', 'expect', 'actual'},
    'test_end': {'test', 'errors'},
    'pass_end': {'pass', 'errors', 'status'},
    'done': {'passes', 'status'},
    'interrupt': None,
    'fatal': {'msg'},
    'list': None,
}


def bits_of(expect, actual):
    return '0x%x' % (int(expect, 16) ^ int(actual, 16))


class Run:
    """One run: from its "info" lines (or the first event seen) to "done"."""

    def __init__(self, index, boot, t):
        self.index, self.boot = index, boot
        self.started = t
        self.info = {}
        self.spd = []
        self.warnings = []
        self.interrupts = []
        self.fatal = None
        self.pass_num = None
        self.pass_t0 = None
        self.pass_pct = 0
        self.test = None
        self.test_name = ''
        self.test_t0 = None
        self.test_pct = 0
        self.tick_t = None          # time of the last tick of this pass
        self.tick_pass_pct = 0
        self.errors = 0             # the run's error count (the log's low word)
        self.error_lines = []
        self.passes_done = 0
        self.pass_results = []
        self.durations = ({}, {})   # test -> seconds, in the first pass and a later one
        self.pass_tests = {}        # pass -> tests in the order they ran
        self.pass_seconds = {}
        self.done = None
        self.counted = False        # counted among the machine's finished runs
        self.cut = None             # why the run ended without "done"
        self.lists = {}             # name -> the run's list after the last pass that gave it
        self.list_parts = {}        # (pass, name) -> {part: (parts, text)} while a list comes in

    @property
    def tested(self):
        return self.pass_num is not None

    def summary(self):
        return {'run': self.index, 'boot': self.boot, 'passes': self.passes_done, 'errors': self.errors,
                'status': self.done['status'] if self.done else None, 'cut': self.cut,
                'pass_results': self.pass_results, 'lists': self.lists, 'info': self.info,
                'warnings': self.warnings,
                'interrupts': self.interrupts}


class Machine:
    """One row of the table: the machine on one stream."""

    def __init__(self, name, source='', runs_wanted=1, passes=None):
        self.name, self.source = name, source
        self.runs_wanted = runs_wanted
        self.passes_wanted = passes
        self.runs = []
        self.boots = 0
        self.reboots = 0
        self.restarts = 0
        self.runs_done = 0
        self.incidents = []
        self.error_lines = []       # over all runs
        self.first_error = None
        self.other = []             # events not known here, as their lines
        self.extra = []             # fields not known here of known events
        self.extra_now = {}         # those of the event being taken
        self.lines = []             # event lines for the reports
        self.bad_lines = 0
        self.torn_lines = 0
        self.last_problem = None
        self.link = 'waiting'       # the stream: waiting, connected, closed, ended
        self.link_note = ''
        self.first_heard = None     # host time of the first event
        self.last_event_host = None
        self.last_event_t = None    # the time of the last event (see _time)
        self.t = 0.0                # the time of the event being taken
        self.boot_host = None       # host time of the boot's first event
        self.boot_ts_moves = False  # the boot's log time has left 0.0
        self.started_host = None
        self.silent = False
        self.silent_since = None
        self.ended = False          # the stream can bring nothing more
        self.finished = False       # the runs asked for are done
        self.after_finish = 0       # events ignored once finished
        self.stopped = None         # why the watch ended before this machine settled
        self.changes = []           # what happened since the last take_changes()

    # -- the stream --
    def watch_started(self, now):
        self.started_host = now

    def link_state(self, state, note, now):
        if self.finished or (state == self.link and note == self.link_note):
            return
        self.link, self.link_note = state, note
        if state == 'ended':
            self.ended = True
            self._incident('ended', now, 'stream ended' + (': ' + note if note else '') + self._where())
        elif state == 'connected':
            self._change('connected' + (f' ({note})' if note else ''))
        elif state == 'closed':
            self._change('stream closed' + (': ' + note if note else '') + '; reconnecting')
        elif state == 'waiting' and note:
            self._change('waiting: ' + note)

    def problems(self, parser, rejected):
        self.bad_lines = parser.rejected
        self.torn_lines = parser.torn
        if rejected:
            self.last_problem = rejected[-1].reason
            for r in rejected:
                self._change(f'dropped a bad line ({r.reason}): {r.line[:80]!r}')

    def stop(self, why):
        """The watch ends now."""
        if not self.settled:
            self.stopped = why

    # -- time --
    def now_t(self, now):
        """The log's time now: the last event's time plus the host time since."""
        if self.last_event_t is None:
            return None
        return self.last_event_t + max(0.0, now - self.last_event_host)

    def check_silence(self, now, limit):
        if self.finished or self.ended or self.silent or limit is None:
            return
        since = self.last_event_host if self.last_event_host is not None else self.started_host
        if since is not None and now - since > limit:
            self.silent = True
            self.silent_since = since
            heard = 'no event' if self.last_event_host is None else 'silent'
            self._incident('silent', now, f'{heard} for {now - since:.0f} s' + self._where())

    # -- events --
    @property
    def run(self):
        return self.runs[-1] if self.runs else None

    def handle(self, ev, now):
        """Takes one event; the host time now is when it arrived."""
        if self.finished:
            r = self.run
            if ev['ev'] == 'done' and r is not None and r.counted and r.done is None:
                r.done = {'passes': ev['passes'], 'status': ev['status']}   # the end of the run counted
            else:
                self.after_finish += 1
            return
        if self.silent:
            self.silent = False
            self._incident('heard again', now, f'heard again after {now - self.silent_since:.0f} s')
        if self.first_heard is None:
            self.first_heard = now
        self.t = self._time(ev, now)
        self.last_event_host, self.last_event_t = now, self.t
        self.lines.append(ev.line)
        del self.lines[:-KEEP_LINES]
        name = ev['ev']
        handler = getattr(self, '_on_' + name, None)
        if handler is None:
            self.other.append(ev.line)
            del self.other[:-KEEP_OTHER]
            fields = ' '.join(f'{k}={v}' for k, v in ev.items() if k not in ('ev', 'ts'))
            self._change(f'{name}: {fields}'.rstrip(': '))
            return
        known = KNOWN_FIELDS.get(name)
        extra = {} if known is None else {k: v for k, v in ev.items() if k not in known and k not in ('ev', 'ts')}
        if extra:
            self.extra.append(dict(ev=name, ts=ev['ts'], **extra))
            del self.extra[:-KEEP_OTHER]
        self.extra_now = extra
        handler(ev, now)
        if extra and name != 'error':
            self._change(f'{name} also says ' + ' '.join(f'{k}={v}' for k, v in extra.items()))

    def _time(self, ev, now):
        """The time of an event for durations and estimates: the log's own
        time, or, on a machine whose log time stays at 0.0 (it has no clock
        rate), the host time since the boot's first event arrived."""
        if ev['ev'] == 'start' or self.boot_host is None:
            self.boot_host, self.boot_ts_moves = now, False
        if ev['ts'] > 0:
            self.boot_ts_moves = True
        return ev['ts'] if self.boot_ts_moves else now - self.boot_host

    def _new_run(self, t):
        r = Run(len(self.runs) + 1, self.boots, t)
        self.runs.append(r)
        return r

    def _cut_run(self, why, now, kind):
        r = self.run
        if r is None or r.done is not None or r.cut is not None:
            return False
        r.cut = why
        self._incident(kind, now, why + self._where())
        return True

    def _on_start(self, ev, now):
        r = self.run
        if r is not None and r.done is None:
            self.reboots += 1
            if r.cut is None:
                self._cut_run('rebooted before "done"', now, 'rebooted')
            else:
                self._incident('rebooted', now, 'rebooted after: ' + r.cut)
        self.boots += 1
        self._new_run(self.t)
        self._change(f'started (boot {self.boots}, version {ev.get("version", "?")})')

    def _run_for_setup(self, ev, now):
        # Facts of a run come before its first pass; after one, they begin
        # another run (a restart from the menu).
        r = self.run
        if r is None or r.done is not None or r.cut is not None:
            return self._new_run(self.t)
        if r.tested:
            self.restarts += 1
            self._cut_run('restarted', now, 'restarted')
            return self._new_run(self.t)
        return r

    def _on_info(self, ev, now):
        r = self._run_for_setup(ev, now)
        for k, v in ev.items():
            if k not in ('ev', 'ts'):
                r.info[k] = v

    def _on_spd(self, ev, now):
        r = self._run_for_setup(ev, now)
        r.spd.append({k: v for k, v in ev.items() if k not in ('ev', 'ts')})

    def _on_warning(self, ev, now):
        r = self.run or self._new_run(self.t)
        r.warnings.append(ev.get('msg', ''))
        self._change('warning: ' + ev.get('msg', ''))

    def _testing_run(self, ev):
        r = self.run
        if r is None or r.done is not None or r.cut is not None:
            r = self._new_run(self.t)
        return r

    def _on_pass_start(self, ev, now):
        r = self._testing_run(ev)
        p = ev['pass']
        if r.pass_num is not None and p == 0 and r.passes_done > 0:
            self.restarts += 1
            self._cut_run('restarted', now, 'restarted')
            r = self._new_run(self.t)
        r.pass_num, r.pass_t0, r.pass_pct = p, self.t, 0
        r.test, r.test_name, r.test_t0, r.test_pct = None, '', None, 0
        r.tick_t, r.tick_pass_pct = None, 0
        r.pass_tests[p] = []
        self._change(f'pass {p} started')

    def _on_test_start(self, ev, now):
        r = self._testing_run(ev)
        t = ev['test']
        r.test, r.test_t0, r.test_pct = t, self.t, 0
        r.test_name = ev.get('name') or TESTS.get(t, ('test %d' % t,))[0]
        if r.pass_num is not None:
            r.pass_tests.setdefault(r.pass_num, []).append(t)
        self._change(f'pass {self._p(r)} test {t} [{r.test_name}] started')

    def _on_tick(self, ev, now):
        r = self._testing_run(ev)
        if r.pass_num is None:
            r.pass_num, r.pass_t0 = ev['pass'], None   # joined in the middle
        if ev['pass'] == r.pass_num:
            r.pass_pct = ev['pass_pct']
            r.tick_t, r.tick_pass_pct = self.t, ev['pass_pct']
        if r.test is None and r.pass_t0 is None:
            r.test = ev['test']
            r.test_name = TESTS.get(r.test, ('test %d' % r.test,))[0]
        if ev['test'] == r.test:
            r.test_pct = ev['test_pct']
        self._count_errors(r, ev['errors'], now)
        left = self.time_left(now)
        test = '-' if r.test is None else r.test
        self._change(f'pass {r.pass_num} {r.pass_pct}% test {test} {r.test_pct}% errors {r.errors}'
                     + (f' left {format_seconds(left[0])}{"" if left[1] else " in the pass"}' if left else ''))

    def _count_errors(self, r, n, now):
        if n > r.errors:
            r.errors = n

    def _on_error(self, ev, now):
        r = self._testing_run(ev)
        e = {k: ev[k] for k in ('type', 'test', 'cpu', 'addr', 'expect', 'actual')}
        e['bits'] = bits_of(ev['expect'], ev['actual'])
        e['ts'] = ev['ts']
        e['run'] = r.index
        e['pass'] = r.pass_num
        e.update(self.extra_now)    # what a newer program says of the error (the module, ...)
        r.error_lines.append(e)
        if len(r.error_lines) > r.errors:
            r.errors = len(r.error_lines)
        if len(self.error_lines) < KEEP_ERRORS:
            self.error_lines.append(e)
        if self.first_error is None:
            self.first_error = e
        self._change(f'ERROR in pass {self._p(r)} test {e["test"]}: {e["type"]} at {e["addr"]} bits {e["bits"]}'
                     f' (expected {e["expect"]}, found {e["actual"]}, cpu {e["cpu"]}'
                     + ''.join(f', {k} {v}' for k, v in self.extra_now.items()) + ')')

    def _on_test_end(self, ev, now):
        r = self._testing_run(ev)
        t = ev['test']
        if r.test == t and r.test_t0 is not None and r.pass_num is not None:
            r.durations[0 if r.pass_num == 0 else 1][t] = self.t - r.test_t0
        if r.test == t:
            r.test_pct = 100
        self._change(f'pass {self._p(r)} test {t} ended, errors {ev["errors"]}')

    def _on_list(self, ev, now):
        # One part of a list of failing cells ("badram", "memmap", "pages"):
        # the parts of a pass joined with ',' are the run's whole list.
        r = self._testing_run(ev)
        name = next(k for k in ev if k not in ('ev', 'ts', 'pass', 'part'))
        i, n = (int(x) for x in ev['part'].split('/'))
        parts = r.list_parts.setdefault((ev['pass'], name), {})
        if any(m != n for m, _ in parts.values()):
            parts.clear()   # parts of two different splits: begin again
        parts[i] = (n, ev[name])
        if len(parts) == n:
            self._list_done(r, ev['pass'], name)

    def _list_done(self, r, p, name):
        parts = r.list_parts.pop((p, name))
        n = next(iter(parts.values()))[0]
        missing = [i for i in range(1, n + 1) if i not in parts]
        text = ','.join(parts[i][1] for i in range(1, n + 1) if i in parts)
        old = r.lists.get(name)
        r.lists[name] = {'pass': p, 'entries': text, 'missing_parts': missing}
        if missing:
            self._change(f'{name} list after pass {p}, parts {missing} of {n} lost: {text}')
        elif old is None or old['entries'] != text or old['missing_parts']:
            self._change(f'{name} list after pass {p}: {text}')

    def _on_pass_end(self, ev, now):
        r = self._testing_run(ev)
        p = ev['pass']
        for key in [k for k in r.list_parts if k[0] == p]:
            self._list_done(r, *key)   # a part was lost: what came is kept, and said
        self._count_errors(r, ev['errors'], now)
        r.passes_done += 1
        r.pass_pct = 100
        if r.pass_num == p and r.pass_t0 is not None:
            r.pass_seconds[p] = self.t - r.pass_t0
        r.pass_results.append({'pass': p, 'errors': ev['errors'], 'status': ev['status'],
                               'seconds': r.pass_seconds.get(p)})
        self._change(f'pass {p} ended: {ev["status"]}, errors {ev["errors"]}')
        if self.passes_wanted is not None and r.passes_done >= self.passes_wanted:
            # As many passes as asked for: the run counts as finished, "done"
            # line or not (a machine booted without maxpasses never says it).
            self._run_finished(r)

    def _on_done(self, ev, now):
        r = self._testing_run(ev)
        r.done = {'passes': ev['passes'], 'status': ev['status']}
        fe = self.first_error
        n = ev['passes']
        self._change(f'done: {ev["status"]} after {n} pass{"" if n == 1 else "es"}, errors {self.errors}'
                     + (f', first at {fe["addr"]} bits {fe["bits"]}' if fe else ''))
        self._run_finished(r)

    def _run_finished(self, r):
        if r.counted:
            return
        r.counted = True
        self.runs_done += 1
        if self.runs_done >= self.runs_wanted:
            self.finished = True

    def _on_interrupt(self, ev, now):
        r = self._testing_run(ev)
        r.interrupts.append({k: v for k, v in ev.items() if k != 'ev'})
        what = ev.get('type', 'vector %s' % ev['vector'])
        self._cut_run(f'unexpected interrupt ({what}) on CPU {ev["cpu"]}', now, 'interrupt')

    def _on_fatal(self, ev, now):
        # The program could not start testing (a CPU that did not start, no
        # room to place itself); it reboots next when booted with maxpasses.
        r = self._testing_run(ev)
        r.fatal = ev.get('msg', '')
        self._cut_run(f'start-up failed: {r.fatal}', now, 'fatal')

    # -- what it comes to --
    @property
    def errors(self):
        return sum(r.errors for r in self.runs)

    def verdict(self):
        """(verdict, reason)."""
        if self.errors > 0 or any(r.done and r.done['status'] == 'fail' for r in self.runs) \
                or any(p['status'] == 'fail' for r in self.runs for p in r.pass_results):
            fe = self.first_error
            return FAIL, f'{self.errors} errors' + (f', first at {fe["addr"]} bits {fe["bits"]}' if fe else '')
        cut = [r.cut for r in self.runs if r.cut and r.cut != 'restarted']
        if self.reboots or cut:
            return INCOMPLETE, cut[0] if cut else 'rebooted before "done"'
        if not self.finished:
            if self.silent:
                return INCOMPLETE, 'silent'
            if self.ended:
                return INCOMPLETE, 'stream ended before "done"'
            return INCOMPLETE, 'not done' + (f' ({self.stopped})' if self.stopped else '')
        r = self.runs[-1] if self.runs else None
        status = r.done['status'] if r and r.done else r.pass_results[-1]['status'] if r and r.pass_results else None
        if status == 'untested':
            return UNTESTED, 'nothing was tested'
        return PASS, f'{self.runs_done} runs done' if self.runs_done > 1 else 'done'

    @property
    def settled(self):
        """Nothing more is waited for from this machine."""
        return self.finished or self.ended or self.silent

    def state(self):
        """A word for the table."""
        r = self.run
        if self.finished:
            return 'done'
        if self.silent:
            return 'silent'
        if self.ended:
            return 'ended'
        if r is None:
            return self.link
        if r.cut and r.cut != 'restarted':
            return 'interrupted' if r.interrupts else 'failed to start' if r.fatal is not None else 'rebooted'
        if r.done:
            return 'rebooting'
        if r.tested:
            return 'testing'
        return 'starting'

    def time_left(self, now):
        """(seconds, whole run) left: of the run when the passes asked for
        are known, else (False) of the current pass; None when not known."""
        r = self.run
        if r is None or r.pass_num is None or r.done or r.cut or r.counted:
            return None
        t_now = self.now_t(now)
        p = r.pass_num
        # The tests of the last whole pass, in their order.
        order = r.pass_tests.get(p - 1) if p > 0 and r.passes_done > 0 else None

        def later(t):
            if t in r.durations[1]:
                return r.durations[1][t]
            if t in r.durations[0]:
                return r.durations[0][t] * later_pass_factor(t)
            return None

        per = [later(t) for t in order] if order else None
        if per and None in per:
            per = None
        left = None
        pass_total = None
        if per and r.test in order and r.test_t0 is not None:
            i = order.index(r.test)
            cur = per[i]
            if r.test_pct > 0 and r.tick_t is not None and r.tick_t > r.test_t0:
                cur = (r.tick_t - r.test_t0) * 100 / r.test_pct
            left = max(0.0, cur - (t_now - r.test_t0)) + sum(per[i + 1:])
        if left is None and r.tick_pass_pct > 0 and r.pass_t0 is not None and r.tick_t is not None \
                and r.tick_t > r.pass_t0:
            pass_total = (r.tick_t - r.pass_t0) * 100 / r.tick_pass_pct
            left = max(0.0, pass_total - (t_now - r.pass_t0))
        if left is None:
            return None
        if self.passes_wanted is None:
            return left, False
        more = self.passes_wanted - p - 1
        if more <= 0:
            return left, True
        if per is not None:
            return left + more * sum(per), True
        if p == 0 and pass_total is not None:
            # Within the first pass: a later pass is this one, longer by
            # the factors of the tests seen so far, weighted by their time.
            seen = r.durations[0]
            weight = sum(seen.values())
            factor = sum(d * later_pass_factor(t) for t, d in seen.items()) / weight if weight > 0 else 3.0
            return left + more * pass_total * factor, True
        return left, False

    # -- output --
    def _where(self):
        r = self.run
        if r is None or r.pass_num is None:
            return ''
        return f' (in pass {r.pass_num}' + (f', test {r.test})' if r.test is not None else ')')

    @staticmethod
    def _p(r):
        return '?' if r.pass_num is None else r.pass_num

    def _change(self, text):
        self.changes.append(text)

    def _incident(self, kind, now, text):
        self.incidents.append({'kind': kind, 'text': text, 'log_ts': self.last_event_t})
        self._change(text)

    def take_changes(self):
        c, self.changes = self.changes, []
        return c

    def summary(self, now):
        verdict, reason = self.verdict()
        r = self.run
        left = self.time_left(now)
        return {
            'name': self.name, 'source': self.source, 'verdict': verdict, 'reason': reason,
            'state': self.state(), 'finished': self.finished,
            'errors': self.errors, 'first_error': self.first_error, 'error_lines': self.error_lines,
            'passes': r.passes_done if r else 0, 'pass': r.pass_num if r else None,
            'test': r.test if r else None, 'test_name': r.test_name if r else '',
            'status': r.done['status'] if r and r.done else None,
            'boots': self.boots, 'reboots': self.reboots, 'restarts': self.restarts, 'runs_done': self.runs_done,
            'time_left': round(left[0], 1) if left else None,
            'silent_for': round(now - self.last_event_host, 1) if self.last_event_host is not None else None,
            'seconds': round(self.last_event_host - self.first_heard, 1) if self.first_heard is not None else 0.0,
            'info': r.info if r else {}, 'spd': r.spd if r else [],
            'lists': next((run.lists for run in reversed(self.runs) if run.lists), {}),
            'warnings': [w for run in self.runs for w in run.warnings],
            'interrupts': [i for run in self.runs for i in run.interrupts],
            'incidents': self.incidents, 'bad_lines': self.bad_lines, 'torn_lines': self.torn_lines,
            'other_events': self.other, 'extra_fields': self.extra, 'runs': [run.summary() for run in self.runs],
        }


def format_seconds(s):
    s = int(s + 0.5)
    return '%d:%02d:%02d' % (s // 3600, s // 60 % 60, s % 60)


def worst(verdicts):
    for v in WORST_FIRST:
        if v in verdicts:
            return v
    return PASS
