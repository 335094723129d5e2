#!/usr/bin/python3
"""How long the USB start-up (controller search, reset, probe and
enumeration of one keyboard) adds to the start of a run under QEMU (TCG),
per host controller, from the serial log's timestamps: the "info" line at
run start comes that much later than on the same guest without USB. The log
counts tenths of a second from its "start" line, which comes before the USB
scan. Prints figures; asserts nothing.

    testing/bench/usb_startup.py [runs]
"""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'system'))
import kvbench  # noqa: E402
import kvlog  # noqa: E402

KEYBOARD = 'usb-kbd,bus=hc.0,port=1'
ICH9 = ['ich9-usb-ehci1,id=hc,addr=1d.7,multifunction=on',
        'ich9-usb-uhci1,masterbus=hc.0,firstport=0,addr=1d.0,multifunction=on',
        'ich9-usb-uhci2,masterbus=hc.0,firstport=2,addr=1d.1',
        'ich9-usb-uhci3,masterbus=hc.0,firstport=4,addr=1d.2']
CONFIGS = [
    ('no USB (keyboard=legacy)', 'legacy', []),
    ('piix3-usb-uhci', 'usb', ['piix3-usb-uhci,id=hc', KEYBOARD]),
    ('pci-ohci', 'usb', ['pci-ohci,id=hc', KEYBOARD]),
    ('usb-ehci', 'usb', ['usb-ehci,id=hc', KEYBOARD]),
    ('ich9 EHCI + 3 UHCI, full-speed keyboard', 'usb', ICH9 + [KEYBOARD + ',usb_version=1']),
    ('qemu-xhci', 'usb', ['qemu-xhci,id=hc', KEYBOARD]),
    ('nec-usb-xhci', 'usb', ['nec-usb-xhci,id=hc', KEYBOARD]),
]


def run_start(keyboard, devices):
    extra = []
    for d in devices:
        extra += ['-device', d]
    append = f'log=ttyS0,115200 nopause keyboard={keyboard} testlist=1'
    with kvbench.Guest(append=append, memory='64M', machine='pc,i8042=off', extra=extra, limit=120) as g:
        g.wait_serial(r'ev=info mem_mb=', timeout=100)
        info = kvlog.of(kvlog.parse(g.serial()), 'info')
        return info[0]['ts']


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    base = None
    print(f'{"controller":44s} {"run start (s)":>14s} {"USB adds (s)":>13s}   ({runs} runs, median)')
    for name, keyboard, devices in CONFIGS:
        t = statistics.median(run_start(keyboard, devices) for _ in range(runs))
        if base is None:
            base = t
            print(f'{name:44s} {t:14.1f} {"":>13s}')
        else:
            print(f'{name:44s} {t:14.1f} {t - base:13.1f}')


if __name__ == '__main__':
    main()
