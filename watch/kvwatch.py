#!/usr/bin/python3
"""kvwatch: follows the event logs of machines under test on their serial
lines, one row per machine, until every machine is done, has gone silent or
its stream has ended; then writes the summaries and exits with a status for
automation. docs/watching.md is its manual.

    kvwatch.py [options] [NAME=]SOURCE ...

Exit status:
    0  every machine finished its run ("done") with status pass and no error
    1  some machine reported memory errors (or a failed pass)
    2  some machine did not finish: it went silent longer than --silence,
       rebooted or stopped on an unexpected interrupt before "done", its
       stream ended, or the watch was stopped (--timeout, Ctrl-C)
    3  every machine finished, but some tested no memory (status untested)
    4  the command line was wrong
When machines differ, the first of 1, 2, 3 that applies is the status.
"""
import argparse
import os
import queue
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kvreport  # noqa: E402
from kvmachine import EXIT, Machine, worst  # noqa: E402
from kvsources import Reader, SpecError, parse_spec  # noqa: E402
from kvstream import StreamParser  # noqa: E402

USAGE_ERROR = 4


class Watch:
    """The machines, their parsers and what to do with what the readers
    bring. Driven by step() with the host time, so that it can be run
    without threads or a real clock."""

    def __init__(self, sources, view, silence=None, runs=1, passes=None):
        self.sources = sources
        self.view = view
        self.silence = silence
        self.machines = [Machine(s.name, s.text, runs, passes) for s in sources]
        self.by_name = {m.name: m for m in self.machines}
        self.parsers = {m.name: StreamParser() for m in self.machines}
        self.started = None

    def start(self, now):
        self.started = now
        for m in self.machines:
            m.watch_started(now)

    def take(self, name, kind, payload, now):
        """One item from a reader."""
        m = self.by_name[name]
        p = self.parsers[name]
        if kind == 'data':
            for ev in p.feed(payload):
                m.handle(ev, now)
            m.problems(p, p.problems)
        elif kind == 'link':
            state, note = payload
            if state in ('closed', 'ended'):
                p.finish()
                m.problems(p, p.problems)
            m.link_state(state, note, now)
        self.view.changes(m, m.take_changes())

    def step(self, now):
        for m in self.machines:
            m.check_silence(now, self.silence)
            self.view.changes(m, m.take_changes())

    @property
    def settled(self):
        return all(m.settled for m in self.machines)

    def summary(self, now):
        return kvreport.summary(self.machines, self.started, now)

    def exit_status(self):
        return EXIT[worst([m.verdict()[0] for m in self.machines])]


class ArgParser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(USAGE_ERROR, f'{self.prog}: {message}\n')


def arguments(argv):
    p = ArgParser(prog='kvwatch', description='Follow Korvandell event logs (log=...) on serial lines.',
                  epilog='Sources: serial:DEV[,SPEED], /dev/ttyX, rfc2217://HOST:PORT, tcp:HOST:PORT, '
                  'unix:PATH, file:PATH, - (standard input); NAME= in front names the machine. '
                  'Exit status: 0 all passed, 1 memory errors, 2 some did not finish (silent, rebooted, '
                  'stream ended, stopped), 3 some tested nothing, 4 bad command line.')
    p.add_argument('sources', nargs='+', metavar='[NAME=]SOURCE')
    p.add_argument('--silence', type=float, default=600, metavar='SECONDS',
                   help='a machine without an event line for this long counts as silent (default 600)')
    p.add_argument('--timeout', type=float, metavar='SECONDS', help='stop watching after this long')
    p.add_argument('--passes', type=int, metavar='N',
                   help='the passes each machine runs (its maxpasses): the time left is then that of the whole run, '
                   'and a machine is done after N passes even without a "done" line')
    p.add_argument('--runs', type=int, default=1, metavar='N',
                   help='runs ("done" lines) to wait for from each machine (default 1)')
    p.add_argument('--once', action='store_true',
                   help='read files to their end and sockets until they close; never reconnect')
    p.add_argument('--json', metavar='FILE', help='write the summary as JSON')
    p.add_argument('--junit', metavar='FILE', help='write a JUnit XML report, one test case per machine')
    view = p.add_mutually_exclusive_group()
    view.add_argument('--lines', action='store_true', help='one line per change, even on a terminal')
    view.add_argument('--live', action='store_true', help='the live table, even when not on a terminal')
    a = p.parse_args(argv)
    if a.runs < 1:
        p.error('--runs must be at least 1')
    if a.passes is not None and a.passes < 1:
        p.error('--passes must be at least 1')
    if a.silence <= 0:
        p.error('--silence must be positive')
    sources = []
    for text in a.sources:
        try:
            sources.append(parse_spec(text))
        except SpecError as e:
            p.error(str(e))
    if sum(1 for s in sources if s.kind == 'stdin') > 1:
        p.error('standard input can be read only once')
    names = [s.name for s in sources]
    dup = sorted({n for n in names if names.count(n) > 1})
    if dup:
        p.error(f'two sources named {", ".join(dup)}: name them (NAME=SOURCE)')
    return a, sources


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    a, sources = arguments(sys.argv[1:] if argv is None else argv)
    if a.live or (not a.lines and sys.stdout.isatty()):
        from kvview import LiveView
        view = LiveView()
    else:
        from kvview import LineView
        view = LineView(sys.stdout)
    w = Watch(sources, view, silence=a.silence, runs=a.runs, passes=a.passes)
    items = queue.Queue()
    readers = {s.name: Reader(s, items, threading.Event(), follow=not a.once) for s in sources}
    now = time.time()
    w.start(now)
    for r in readers.values():
        r.start()
    # A TERM ends the watch as Ctrl-C does: with the summaries written.
    signal.signal(signal.SIGTERM, _interrupt)
    stopped = None
    try:
        while not w.settled:
            try:
                item = items.get(timeout=0.25)
            except queue.Empty:
                item = None
            now = time.time()
            if item is not None:
                w.take(*item)
                while True:    # everything that is there, before drawing
                    try:
                        w.take(*items.get_nowait())
                    except queue.Empty:
                        break
            w.step(now)
            for m in w.machines:
                if m.finished:
                    readers[m.name].stop.set()   # nothing more is read from it
            view.refresh(w.machines, now)
            if a.timeout is not None and now - w.started > a.timeout:
                stopped = f'stopped after {a.timeout:g} s (--timeout)'
                break
    except KeyboardInterrupt:
        stopped = 'stopped by a signal'
    for r in readers.values():
        r.stop.set()
    now = time.time()
    if stopped:
        view.note(stopped)
        for m in w.machines:
            m.stop(stopped)
    view.close(w.machines, now)
    summ = w.summary(now)
    if a.json:
        kvreport.write_json(a.json, summ)
    if a.junit:
        kvreport.write_junit(a.junit, summ, w.machines)
    return w.exit_status()


if __name__ == '__main__':
    sys.exit(main())
