"""USB keyboards under QEMU on every emulated host controller: the
enumeration shown by "usbdebug", the start prompt and the menu driven by a
`usb-kbd` (keys sent with QMP input-send-event bound to that keyboard),
hubs, two keyboards at once, the "usbinit" and "noehci" variants, and the
PS/2 and serial keys beside USB.

Every guest starts with "usbdebug", which holds the program at "Press any
key to continue..." after the scan: the first keys are sent while it waits
there, so that the start prompt's few seconds never race the test. A key
sent while the program is busy stays queued in the emulated keyboard until
the program polls it."""
import re

import pytest

import kvbench
from kvbench import show, wait_until
from kvmenu import error_mode, expect_window, initial_main

PAUSE = 'Press any key to continue...'
MEMORY = '64M'


def usb_guest(guest, devices, append='keyboard=usb usbdebug testlist=1,2 nobigstatus', machine='pc,i8042=off',
              trace=None, limit=360):
    """A small guest with the given USB devices; waits for the debug pause
    and returns the guest and the screen rows of the enumeration."""
    extra = []
    for d in devices:
        extra += ['-device', d]
    for t in trace or ():
        extra += ['-trace', t]
    g = guest(append=append, memory=MEMORY, machine=machine, extra=extra, limit=limit)
    g.wait_screen(re.escape(PAUSE), timeout=180)
    rows = [r.rstrip() for r in g.screen_text()]
    return g, rows[:rows.index(PAUSE) + 1]


def usb(g, *keys, device='vga0'):
    for k in keys:
        g.send_usb_key(k, device=device)


def hint(g):
    return g.screen_text()[24][48:54]


def drive_menu(g, press):
    """From the debug pause: a key continues, F1 at the start prompt opens
    the menu, a digit opens a sub-menu, an arrow moves in it, F10 and the
    digit 0 leave; during the tests Space toggles the scroll lock and Escape
    reboots (QEMU ends with -no-reboot). `press` sends keys of the
    keyboard bound to the display."""
    press('spc', 'f1')
    expect_window(g, initial_main(), timeout=90)
    press('4')
    expect_window(g, error_mode(2))
    press('down')
    expect_window(g, error_mode(3))
    press('f10')
    expect_window(g, initial_main())
    press('0')
    # Test 1 has visited every window by the time test 2 runs, so the
    # program has moved out of its first home and back: the keys that follow
    # reach the moved program. (No PASS banner: the first key after a pass
    # would only take it away.)
    g.wait_screen(lambda rows: re.search(r'Test #2 ', rows[3]), timeout=180, what='test 2')
    assert hint(g) == 'Lock  ', show(g.screen_text())
    press('spc')
    assert wait_until(lambda: hint(g) == 'unlock', 60), show(g.screen_text())
    # Pressed and released in one message: the press reboots, and QEMU may
    # be gone before a second message.
    g.qmp.cmd('input-send-event', device='vga0', events=[
        {'type': 'key', 'data': {'down': down, 'key': {'type': 'qcode', 'data': 'esc'}}} for down in (True, False)])
    assert g.wait_exit(90) == 0


KEYBOARD = 'usb-kbd,bus=hc.0,port=1,display=vga0'

# (controller device, the enumeration lines the scan shows)
CONTROLLERS = {
    'qemu-xhci': ('qemu-xhci,id=hc', [
        r'Found XHCI controller 1b36:000d at [0-9a-f]{8} size 00004000 in Mem space',
        r'Probing XHCI controller at [0-9a-f]{8}',
        r' Keyboard 0627:0001 found on port 5 interface 0 endpoint 1',
        r' Found 1 device, 1 keyboard']),
    'nec-usb-xhci': ('nec-usb-xhci,id=hc', [
        r'Found XHCI controller 1033:0194 at [0-9a-f]{8} size 00004000 in Mem space',
        r'Probing XHCI controller at [0-9a-f]{8}',
        r' Keyboard 0627:0001 found on port 5 interface 0 endpoint 1',
        r' Found 1 device, 1 keyboard']),
    'piix3-usb-uhci': ('piix3-usb-uhci,id=hc', [
        r'Found UHCI controller 8086:7020 at [0-9a-f]{8} size 00000020 in I/O space',
        r'Probing UHCI controller at [0-9a-f]{8}',
        r' Keyboard 0627:0001 found on port 1 interface 0 endpoint 1',
        r' Found 1 device, 1 keyboard']),
    'pci-ohci': ('pci-ohci,id=hc', [
        r'Found OHCI controller 106b:003f at [0-9a-f]{8} size 00000100 in Mem space',
        r'Probing OHCI controller at [0-9a-f]{8}',
        r' Keyboard 0627:0001 found on port 1 interface 0 endpoint 1',
        r' Found 1 device, 1 keyboard']),
    'usb-ehci': ('usb-ehci,id=hc', [
        r'Found EHCI controller 8086:24cd at [0-9a-f]{8} size 00001000 in Mem space',
        r'Probing EHCI controller at [0-9a-f]{8}',
        r' Keyboard 0627:0001 found on port 1 interface 0 endpoint 1',
        r' Found 0 low/full speed devices, 1 high speed device, 1 keyboard']),
}


def expect_lines(rows, patterns):
    """The rows after the first message are exactly the patterns, then the
    pause."""
    assert rows[0] == 'Scanning for USB keyboards & Mass Storage Devices...', show(rows)
    assert len(rows) == len(patterns) + 2, show(rows)
    for row, p in zip(rows[1:], patterns):
        assert re.fullmatch(p, row), f'{row!r} is not {p!r}\n' + show(rows)


@pytest.mark.parametrize('name', list(CONTROLLERS))
def test_controller_alone_drives_prompt_and_menu(guest, name):
    controller, lines = CONTROLLERS[name]
    g, rows = usb_guest(guest, [controller, KEYBOARD])
    expect_lines(rows, lines)
    drive_menu(g, lambda *k: usb(g, *k))


# ICH9's EHCI controller with its three UHCI companions (two ports each).
ICH9 = ['ich9-usb-ehci1,id=hc,addr=1d.7,multifunction=on',
        'ich9-usb-uhci1,masterbus=hc.0,firstport=0,addr=1d.0,multifunction=on',
        'ich9-usb-uhci2,masterbus=hc.0,firstport=2,addr=1d.1',
        'ich9-usb-uhci3,masterbus=hc.0,firstport=4,addr=1d.2']
ICH9_FOUND = [r'Found UHCI controller 8086:2934 at [0-9a-f]{8} size 00000020 in I/O space',
              r'Found UHCI controller 8086:2935 at [0-9a-f]{8} size 00000020 in I/O space',
              r'Found UHCI controller 8086:2936 at [0-9a-f]{8} size 00000020 in I/O space',
              r'Found EHCI controller 8086:293a at [0-9a-f]{8} size 00001000 in Mem space']
# The keyboard on EHCI port 3 is port 1 of the second companion.
ICH9_COMPANIONS = [r'Probing UHCI controller at [0-9a-f]{8}', r' Found 0 devices, 0 keyboards',
                   r'Probing UHCI controller at [0-9a-f]{8}',
                   r' Keyboard 0627:0001 found on port 1 interface 0 endpoint 1', r' Found 1 device, 1 keyboard',
                   r'Probing UHCI controller at [0-9a-f]{8}', r' Found 0 devices, 0 keyboards']


def test_full_speed_keyboard_on_ehci_is_handed_to_its_companion(guest):
    g, rows = usb_guest(guest, ICH9 + ['usb-kbd,bus=hc.0,port=3,usb_version=1,display=vga0'])
    expect_lines(rows, ICH9_FOUND + [
        r'Probing EHCI controller at [0-9a-f]{8}',
        r' Found 1 low/full speed device, 0 high speed devices, 0 keyboards',
        r' Handed over low/full speed devices to companion controllers'] + ICH9_COMPANIONS)
    drive_menu(g, lambda *k: usb(g, *k))


def test_noehci_leaves_a_high_speed_keyboard_to_the_companion(guest):
    """With "noehci" the EHCI controller is reset but never probed: all its
    ports stay with the companions, and a high-speed keyboard works there at
    full speed."""
    g, rows = usb_guest(guest, ICH9 + ['usb-kbd,bus=hc.0,port=3,display=vga0'],
                        append='keyboard=usb usbdebug noehci')
    expect_lines(rows, ICH9_FOUND + ICH9_COMPANIONS)
    usb(g, 'spc', 'f1')
    expect_window(g, initial_main(), timeout=30)


def test_keyboards_behind_one_and_two_hubs_at_once(guest):
    """A keyboard behind one hub (bound to the display) and one behind two
    hubs (the only unbound keyboard: it takes keys sent to no display) on an
    xHCI controller; keys from both drive the menu."""
    g, rows = usb_guest(guest, [
        'qemu-xhci,id=hc', 'usb-hub,bus=hc.0,port=1', 'usb-kbd,bus=hc.0,port=1.1,display=vga0',
        'usb-hub,bus=hc.0,port=2', 'usb-hub,bus=hc.0,port=2.3', 'usb-kbd,bus=hc.0,port=2.3.4'])
    expect_lines(rows, [
        r'Found XHCI controller 1b36:000d at [0-9a-f]{8} size 00004000 in Mem space',
        r'Probing XHCI controller at [0-9a-f]{8}',
        r' 8 port hub found on port 5',
        r'  Keyboard 0627:0001 found on port 1 interface 0 endpoint 1',
        r' 8 port hub found on port 6',
        r'  8 port hub found on port 3',
        r'   Keyboard 0627:0001 found on port 4 interface 0 endpoint 1',
        r' Found 2 devices, 2 keyboards'])
    near = lambda *k: usb(g, *k)
    deep = lambda *k: usb(g, *k, device=None)   # the keyboard bound to no display
    deep('spc', 'f1')
    expect_window(g, initial_main(), timeout=90)
    near('4')
    expect_window(g, error_mode(2))
    deep('down')
    expect_window(g, error_mode(3))
    near('up')
    expect_window(g, error_mode(2))
    deep('f10')
    expect_window(g, initial_main())


def since_last_reset(stderr):
    """QEMU's trace from the program's own reset of the xHCI controller on
    (the firmware drives the keyboard before the program starts)."""
    return stderr[stderr.rindex('usb_xhci_reset'):]


def device_queries(trace):
    """(address, length) of every GET_DESCRIPTOR(device) the emulated
    devices answered."""
    return [(int(a), int(n)) for a, n in re.findall(r'usb_desc_device dev (\d+) query device, len (\d+)', trace)]


@pytest.mark.parametrize('usbinit,first_len,resets', [(None, 18, 1), ('3', 8, 2)])
def test_usbinit_changes_what_the_keyboard_is_asked(guest, usbinit, first_len, resets):
    """With "usbinit=3" a high-speed keyboard is asked for the first 8 bytes
    of its device descriptor first and its port is reset once more; without
    it, the whole descriptor at once after one reset. What the keyboard was
    asked comes from QEMU's trace of the emulated devices."""
    append = 'keyboard=usb usbdebug' + (f' usbinit={usbinit}' if usbinit else '')
    g, rows = usb_guest(guest, ['qemu-xhci,id=hc', KEYBOARD], append=append,
                        trace=['usb_desc_device', 'usb_xhci_port_reset', 'usb_xhci_reset'])
    assert ' Found 1 device, 1 keyboard' in rows, show(rows)
    trace = since_last_reset(open(g.stderr_path, errors='replace').read())
    queries = device_queries(trace)
    assert queries and queries[0] == (0 if first_len == 8 else 1, first_len), trace
    assert len(re.findall(r'usb_xhci_port_reset port 5,', trace)) == resets, trace
    usb(g, 'spc', 'f1')
    expect_window(g, initial_main(), timeout=90)


def test_ps2_and_serial_keys_beside_usb(guest):
    """keyboard=both with a serial console: USB, PS/2 and serial keys all
    reach the same menu."""
    g, rows = usb_guest(guest, ['qemu-xhci,id=hc', KEYBOARD], append='keyboard=both usbdebug console=ttyS0,115200',
                        machine='pc')
    assert ' Found 1 device, 1 keyboard' in rows, show(rows)
    usb(g, 'spc', 'f1')
    expect_window(g, initial_main(), timeout=90)
    g.send_key('f4')
    expect_window(g, error_mode(2))
    g.serial_write('d')
    expect_window(g, error_mode(3))
    usb(g, 'up')
    expect_window(g, error_mode(2))
    g.send_key('f10')
    expect_window(g, initial_main())
    g.serial_write('0')
    g.wait_screen(r'Status: Testing', timeout=90)


@pytest.mark.parametrize('controller', ['piix3-usb-uhci', 'pci-ohci'])
def test_keyboard_behind_two_hubs_on_a_usb1_controller(guest, controller):
    g, rows = usb_guest(guest, [f'{controller},id=hc', 'usb-hub,bus=hc.0,port=2', 'usb-hub,bus=hc.0,port=2.1',
                                'usb-kbd,bus=hc.0,port=2.1.4,display=vga0'])
    assert rows[3:7] == [' 8 port hub found on port 2', '  8 port hub found on port 1',
                         '   Keyboard 0627:0001 found on port 4 interface 0 endpoint 1',
                         ' Found 3 devices, 1 keyboard'], show(rows)
    usb(g, 'spc', 'f1')
    expect_window(g, initial_main(), timeout=90)
    usb(g, '4')
    expect_window(g, error_mode(2))


def mirror_rows(g):
    return kvbench.Mirror(g.serial()).rows()


def test_usb_keyboard_after_uefi_firmware(guest):
    """Started by 32-bit UEFI firmware, whose own driver had the xHCI
    controller: the program takes it over and its keyboard opens the menu
    during the run (judged by the serial mirror; the firmware's screen is a
    framebuffer). Started by the firmware, both keyboard kinds are read."""
    g = guest(path='uefi-grub', memory='256M', append='console=ttyS0,115200 nopause nobigstatus testlist=1,2',
              extra=['-device', 'qemu-xhci,id=hc', '-device', KEYBOARD], limit=600)
    assert wait_until(lambda: any('Status: Testing' in r for r in mirror_rows(g)), 480, 0.2), \
        show(mirror_rows(g))
    usb(g, 'f1')
    assert wait_until(lambda: any('<F5>  Skip current test' in r for r in mirror_rows(g)), 90, 0.2), \
        show(mirror_rows(g))
    assert any('Settings:' in r for r in mirror_rows(g))
