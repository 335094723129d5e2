"""The reports a watch leaves behind: a JSON summary and a JUnit XML file
for CI servers (one test case per machine)."""
import datetime
import json
import os
import xml.etree.ElementTree as ET

from kvmachine import EXIT, FAIL, INCOMPLETE, UNTESTED, worst

FORMAT = 'kvwatch-summary-1'


def _stamp(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat(timespec='seconds')


def summary(machines, started, now):
    ms = [m.summary(now) for m in machines]
    verdict = worst([m['verdict'] for m in ms])
    return {'format': FORMAT, 'verdict': verdict, 'exit_status': EXIT[verdict],
            'started': _stamp(started), 'ended': _stamp(now), 'seconds': round(now - started, 1),
            'machines': ms}


def _write(path, text):
    # Written whole, then renamed: a reader never sees half a report.
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def write_json(path, summ):
    _write(path, json.dumps(summ, indent=2) + '\n')


def _clean(text):
    # XML 1.0 takes no control characters other than tab and line ends.
    return ''.join(c if c in '\t\n\r' or ' ' <= c <= '\ud7ff' or '\ue000' <= c <= '\ufffd' else '?' for c in text)


def junit(summ, machines):
    ms = summ['machines']
    failures = sum(1 for m in ms if m['verdict'] == FAIL)
    errors = sum(1 for m in ms if m['verdict'] in (INCOMPLETE, UNTESTED))
    suites = ET.Element('testsuites', name='kvwatch', tests=str(len(ms)), failures=str(failures),
                        errors=str(errors), time=str(summ['seconds']))
    suite = ET.SubElement(suites, 'testsuite', name='kvwatch', tests=str(len(ms)), failures=str(failures),
                          errors=str(errors), skipped='0', time=str(summ['seconds']), timestamp=summ['started'])
    for m, machine in zip(ms, machines):
        case = ET.SubElement(suite, 'testcase', classname='kvwatch', name=m['name'], time=str(m['seconds']))
        first = m['first_error']
        if m['verdict'] == FAIL:
            el = ET.SubElement(case, 'failure', type='memory errors', message=_clean(m['reason']))
            lines = [f'{e["type"]} error in pass {e["pass"]} test {e["test"]} at {e["addr"]}: expected {e["expect"]},'
                     f' found {e["actual"]}, bits {e["bits"]}, cpu {e["cpu"]}' for e in m['error_lines']]
            lines += [f'{name} list after pass {v["pass"]}: {v["entries"]}' for name, v in m['lists'].items()]
            el.text = _clean('\n'.join(lines) or m['reason'])
        elif m['verdict'] == INCOMPLETE:
            el = ET.SubElement(case, 'error', type='incomplete run', message=_clean(m['reason']))
            el.text = _clean('\n'.join(i['text'] for i in m['incidents']) or m['reason'])
        elif m['verdict'] == UNTESTED:
            ET.SubElement(case, 'error', type='untested', message=_clean(m['reason']))
        props = ET.SubElement(case, 'properties')
        for k in ('source', 'state', 'passes', 'errors', 'boots', 'reboots'):
            ET.SubElement(props, 'property', name=k, value=_clean(str(m[k])))
        if first:
            ET.SubElement(props, 'property', name='first_error_addr', value=first['addr'])
            ET.SubElement(props, 'property', name='first_error_bits', value=first['bits'])
        out = ET.SubElement(case, 'system-out')
        out.text = _clean('\n'.join(machine.lines))
    ET.indent(suites)
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(suites, encoding='unicode') + '\n'


def write_junit(path, summ, machines):
    _write(path, junit(summ, machines))
