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
