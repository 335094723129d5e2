"""Showing the watch: a live table on a terminal (rich), or one line per
change when the output is not a terminal."""
import time

from kvmachine import FAIL, INCOMPLETE, PASS, UNTESTED, format_seconds

VERDICT_STYLE = {PASS: 'green', FAIL: 'bold red', INCOMPLETE: 'yellow', UNTESTED: 'magenta'}
STATE_STYLE = {'done': 'green', 'testing': 'cyan', 'silent': 'yellow', 'ended': 'yellow',
               'rebooted': 'yellow', 'interrupted': 'red'}


def left_text(m, now):
    left = m.time_left(now)
    if left is None:
        return ''
    return format_seconds(left[0]) + ('' if left[1] else ' (pass)')


def first_error_text(m):
    e = m.first_error
    if not e:
        return ''
    return f'{e["addr"]} bits {e["bits"]}'


class LineView:
    """One line per change, headed by the host time and the machine."""

    def __init__(self, out, clock=time.time):
        self.out, self.clock = out, clock

    def _stamp(self):
        return time.strftime('%H:%M:%S', time.localtime(self.clock()))

    def changes(self, machine, texts):
        for t in texts:
            self.out.write(f'{self._stamp()} {machine.name}: {t}\n')
        if texts:
            self.out.flush()

    def note(self, text):
        self.out.write(f'{self._stamp()} {text}\n')
        self.out.flush()

    def refresh(self, machines, now):
        pass

    def close(self, machines, now):
        for m in machines:
            v, reason = m.verdict()
            self.out.write(f'{self._stamp()} {m.name}: verdict {v}: {reason}\n')
        self.out.flush()


class LiveView:
    """A table that redraws itself, one row per machine; incidents and
    errors are printed above it as they come."""

    def __init__(self, console=None):
        from rich.console import Console
        from rich.live import Live
        self.console = console or Console()
        self.live = Live(console=self.console, refresh_per_second=4, transient=False, auto_refresh=False)
        self.live.start()
        self.notable = ('ERROR', 'rebooted', 'restarted', 'unexpected', 'silent', 'heard again', 'done',
                        'stream ended', 'dropped', 'warning')

    def changes(self, machine, texts):
        for t in texts:
            if t.startswith(self.notable) or ' list after pass ' in t:
                style = 'bold red' if t.startswith(('ERROR', 'unexpected')) else None
                self.console.print(f'[bold]{machine.name}[/bold]: {t}', style=style, markup=True,
                                   highlight=False)

    def note(self, text):
        self.console.print(text, markup=False, highlight=False)

    def table(self, machines, now):
        # A narrow terminal loses the bars first, then the tests' names.
        for bars, names, short in ((12, True, False), (6, True, False), (0, True, False), (0, False, False),
                                   (0, False, True)):
            t = self._table(machines, now, bars, names, short)
            wide = self.console.options.update(max_width=10000)
            if self.console.measure(t, options=wide).maximum <= self.console.width:
                break
        return t

    def _table(self, machines, now, bars, names, short):
        from rich.progress_bar import ProgressBar
        from rich.table import Table
        from rich.text import Text
        t = Table(expand=False, header_style='bold')
        heads = ('Machine', 'State', 'Pass', 'Test', 'Test %', 'Pass %', 'Left', 'Errors', 'First error')
        if short:
            heads = ('Machine', 'State', 'P', 'T', 'T%', 'P%', 'Left', 'Err', 'First error')
        for col in heads:
            t.add_column(col, no_wrap=True, max_width=36 if col == 'Test' else None, overflow='ellipsis')
        for m in machines:
            r = m.run
            v, _ = m.verdict()
            state = m.state()
            if m.finished:
                state = v
            style = VERDICT_STYLE.get(v) if m.finished else STATE_STYLE.get(state)
            test = ''
            if r and r.test is not None:
                test = f'{r.test} {r.test_name}' if names else str(r.test)
            tp = r.test_pct if r else 0
            pp = r.pass_pct if r else 0
            t.add_row(
                m.name, Text(state, style=style or ''),
                '' if not r or r.pass_num is None else str(r.pass_num),
                test, _bar(ProgressBar, tp, bars), _bar(ProgressBar, pp, bars),
                left_text(m, now),
                Text(str(m.errors), style='bold red' if m.errors else ''),
                Text(first_error_text(m), style='red' if m.errors else ''))
        return t

    def refresh(self, machines, now):
        self.live.update(self.table(machines, now), refresh=True)

    def close(self, machines, now):
        self.refresh(machines, now)
        self.live.stop()
        if not self.console.is_terminal:
            self.console.print()
        for m in machines:
            v, reason = m.verdict()
            self.console.print(f'{m.name}: [{VERDICT_STYLE[v]}]{v}[/]: {reason}', highlight=False)


def _bar(ProgressBar, pct, width):
    from rich.table import Table
    if width == 0:
        return f'{pct:3d}%'
    g = Table.grid(padding=(0, 1))
    g.add_row(ProgressBar(total=100, completed=pct, width=width), f'{pct:3d}%')
    return g
