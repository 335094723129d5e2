#!/usr/bin/python3
"""The QEMU bench: boots the Korvandell image and returns what a user would see.

It builds the boot media for each path (a 1.44 MB floppy image, `-kernel`
with a command line, a GRUB ISO whose entry uses `linux`, a FAT EFI system
partition for 32-bit OVMF), chooses the machine type, memory, CPUs and NUMA
layout, captures the serial line, reads the VGA text screen, takes
screenshots, sends keys and attaches USB devices over QMP, and always ends its
QEMU within a time limit.

As a library (the system tests use it; the `guest` fixture of conftest.py
starts a Guest and ends it after the test):

    with Guest(path='kernel', append='log=ttyS0,115200', memory='256M') as g:
        g.wait_serial(r'ev=pass_end', timeout=60)
        rows = g.wait_screen(r'Status: Testing', timeout=30)

The helpers every system test shares, so that none writes its own:

  waiting (on events, never on wall time alone; a timeout is only the bound
  of a wait that should not fail, so give it room for a busy host):
    Guest.wait_serial(pattern, timeout, start)  the serial line matches
    Guest.wait_screen(match, timeout, what)     a VGA row matches a regular
        expression (or match(rows) is true); returns the 25 rows
    Guest.wait_cells(match, timeout, what)      the same, returns the cells
    Guest.wait_done(timeout)                    the log's "done" line, then
        QEMU's end (-no-reboot); returns the parsed log (exit status in
        Guest.exit_code)
    Guest.wait_exit(timeout)                    QEMU ended by itself
    wait_until(what, timeout, step)             what() is true; returns it
  the screen and the serial mirror:
    Guest.screen_text(), Guest.screen_cells(), Guest.screenshot(path),
    text_of(cells), show(rows), as_mirrored(text),
    Mirror (the serial line replayed through a VT100 emulator)
  freezing the guest to look or to change it:
    with Guest.frozen(): ...                    QMP stop/cont; the serial
        line already sent is read before the body runs
    Guest.poke(addr, data), Guest.poke_many([(addr, data), ...], jump)
        guest memory changed through the GDB stub with the guest stopped,
        as a failing cell would change; the guest runs on afterwards (with
        jump: the first CPU at that address)
    GdbStub                                     the GDB remote protocol
    Guest.poke_until(writes, seen, rounds)      pokes again and again until
        seen() holds, bounded by the rounds of the running test
    Guest.memsave(addr, size)
    Guest.stuck_bits(addr, mask, value)         a word whose bits in mask
        read as value after every write (a stuck cell), from the first
        instruction on when the guest was started with extra=['-S']
  input:
    Guest.press(*qcodes)                        PS/2 keys one after another
    Guest.press_on_guest_clock((qcode, ms), ...) PS/2 keys spaced on the
        guest's clock, for keys that must come within a wait of the program
    Guest.send_key(*qcodes), Guest.send_usb_key(qcode)
    Guest.type_serial(*chunks)                  bytes on the serial line,
        each chunk at once, as a terminal sends one key
  QEMU's machine:
    Guest(virtual_clock=True)                   guest time follows the
        instruction count, for runs that wait minutes on the guest's clock
    expected_ram(machine, mem), expected_segments(machine, mem),
    usable_mb(machine, mem), numa_two_nodes(total_mb, cpus)
    netboot_args(tftp_dir, bootfile, mac)       a network boot through iPXE
        from QEMU's own TFTP server (path='none')
    ovmf64(workdir), ovmf32(workdir)            64-bit and 32-bit OVMF's
        flash drives (a fresh copy of the variables in workdir)
    ovmf64_secure_boot(workdir)                 64-bit OVMF with Secure Boot
        on and Debian's test ("snakeoil") key enrolled (SNAKEOIL_KEY, _CERT)
  release media:
    efi_volume_offset(image)                    where the FAT volume with
        EFI/BOOT lies in a disk or ISO image
    set_efi_options(image, text)                the options file
        EFI/BOOT/cmdline.txt in that volume
  whole runs:
    run_to_done(guest, append, timeout, **guest_options)
        -> (guest, events, exit status); kvlog.check_passes(events, ...)

As a command (README):  kvbench.py run --path floppy --show
"""
import argparse
import contextlib
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import kvlog

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_IMAGE = os.environ.get('KV_IMAGE', os.path.join(ROOT, 'build', 'korvandell.bin'))
# The 64-bit UEFI entry built beside the image (it carries its own copy).
DEFAULT_EFI64 = os.environ.get('KV_EFI64', os.path.join(ROOT, 'build', 'BOOTX64.EFI'))
OVMF_CODE = '/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd'
OVMF_VARS = '/usr/share/OVMF/OVMF32_VARS_4M.fd'
OVMF64_CODE = '/usr/share/OVMF/OVMF_CODE_4M.fd'
OVMF64_VARS = '/usr/share/OVMF/OVMF_VARS_4M.fd'
# Debian's OVMF build with an insecure test key in PK, KEK and db, and that
# key (its passphrase is "snakeoil") for signing what it should start.
OVMF64_SB_CODE = '/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd'
OVMF64_SB_VARS = '/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd'
SNAKEOIL_KEY = '/usr/share/ovmf/PkKek-1-snakeoil.key'
SNAKEOIL_CERT = '/usr/share/ovmf/PkKek-1-snakeoil.pem'
FLOPPY_SIZE = 1474560
PATHS = ('floppy', 'kernel', 'grub', 'uefi', 'uefi-grub', 'none')  # none: the caller's extra arguments give the media


GIB = 1 << 30


class BenchError(Exception):
    pass


def expected_ram(machine, mem):
    """Usable RAM ranges SeaBIOS reports for QEMU's pc/q35 layout of mem bytes."""
    split = 3 * GIB if machine == 'pc' else 2 * GIB
    limit = 0xE0000000 if machine == 'pc' else 0xB0000000  # 3.5 GiB / 2.75 GiB
    low = split if mem >= limit else mem
    ranges = [(0, 0x9FC00), (0x100000, low - 0x20000)]  # SeaBIOS keeps 128 KiB at the top of low RAM
    if mem > low:
        ranges.append((4 * GIB, 4 * GIB + mem - low))
    return ranges


def expected_segments(machine, mem):
    """The same ranges as whole pages (first page, end page)."""
    return [((a + 0xFFF) >> 12, b >> 12) for a, b in expected_ram(machine, mem)]


def usable_mb(machine, mem):
    """The whole MiB of usable pages (the log's mem_mb)."""
    return sum(e - s for s, e in expected_segments(machine, mem)) // 256


def wait_until(what, timeout=10, step=0.1):
    """Polls what() until it returns a true value; returns the last value."""
    deadline = time.time() + timeout
    while True:
        v = what()
        if v or time.time() > deadline:
            return v
        time.sleep(step)


def text_of(cells):
    """Rows of characters (code page 437 bytes as latin-1) of screen cells."""
    return [''.join(chr(ch) for ch, _ in row) for row in cells]


def show(rows):
    return '\n'.join(repr(r) for r in rows)


# The serial mirror's translation of the code page 437 characters it draws.
TTY_MAP = {0xB3: '|', 0xC1: '-', 0xC2: '-', 0xC4: '-', 0xF8: '*'}


def tty_char(code):
    if 0x20 <= code <= 0x7F:
        return chr(code)
    return TTY_MAP.get(code, '?')


def as_mirrored(text):
    """What the serial mirror shows of a screen text."""
    return ''.join(tty_char(ord(c)) for c in text)


class Mirror:
    """The serial line replayed through a VT100 emulator (Debian's pyte)."""

    def __init__(self, serial_text=''):
        import pyte
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.ByteStream(self.screen)
        self.fed = 0
        if serial_text:
            self.feed(serial_text)

    def feed(self, serial_text):
        """Takes in what the serial line carried since the last feed (the
        whole text so far is passed each time)."""
        self.stream.feed(serial_text[self.fed:].encode('latin-1'))
        self.fed = len(serial_text)
        return self

    def cell(self, r, c):
        """(character, reverse video) of one cell."""
        ch = self.screen.buffer[r][c]
        return ch.data, ch.reverse

    def reverse(self, r, c):
        return self.screen.buffer[r][c].reverse

    def rows(self):
        return [''.join(self.cell(r, c)[0] for c in range(80)) for r in range(25)]


class GdbStub:
    """Just enough of the GDB remote protocol to stop the guest, write its
    memory and let all or some CPUs run on (QEMU's threads are the CPUs,
    numbered from 1). Attaching stops the guest."""

    def __init__(self, path, timeout=60):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b''

    def reply(self):
        while True:
            m = re.search(rb'\$([^#]*)#[0-9a-fA-F]{2}', self.buf)
            if m:
                self.buf = self.buf[m.end():]
                self.sock.sendall(b'+')
                return m.group(1)
            chunk = self.sock.recv(4096)
            if not chunk:
                raise BenchError('GDB stub closed the connection')
            self.buf += chunk

    def send(self, body):
        self.sock.sendall(b'$' + body + b'#' + b'%02x' % (sum(body) & 0xFF))

    def packet(self, body, want=None):
        """Sends a packet and returns its answer; stop notifications that
        come first are skipped when want is given."""
        self.send(body)
        while True:
            r = self.reply()
            if want is None or r == want or r.startswith(b'E'):
                return r

    def stop(self):
        """Waits until the guest is stopped ('?' answers with a stop reply)."""
        self.send(b'?')
        while not self.reply().startswith(b'T'):
            pass

    def write(self, addr, data):
        r = self.packet(b'M%x,%x:%s' % (addr, len(data), data.hex().encode()), want=b'OK')
        if r != b'OK':
            raise BenchError(f'GDB stub refused the write at {addr:#x}: {r!r}')

    def set_ip(self, addr):
        """Points the current CPU's instruction pointer at addr. QEMU takes
        single register writes only from a client that has read the target
        description, which also tells the register layout."""
        xml = self.packet(b'qXfer:features:read:target.xml:0,ffb', want=None)
        while xml.startswith(b'T'):
            xml = self.reply()
        if b'x86-64' in xml:
            body = b'P10=' + addr.to_bytes(8, 'little').hex().encode()   # rip, register 16
        else:
            body = b'P8=' + addr.to_bytes(4, 'little').hex().encode()    # eip, register 8
        r = self.packet(body, want=b'OK')
        if r != b'OK':
            raise BenchError(f'GDB stub refused the instruction pointer {addr:#x}: {r!r}')

    def cont(self):
        self.send(b'c')  # no reply until the guest stops again

    def run_all_but(self, ncpus, held):
        self.send(b'vCont' + b''.join(b';c:%x' % (i + 1) for i in range(ncpus) if i not in held))

    def close(self):
        self.sock.close()


class StuckBits(threading.Thread):
    """A 32-bit word of guest memory with stuck bits: a write watchpoint
    (GDB stub) stops the guest after every write to it, and the bits in
    mask are set to those of value before the guest runs on, so every read
    after a write finds them stuck, whenever the program writes the word.
    The guest runs from here on (started with -S, from its first
    instruction). `hits` counts the writes, `written` holds the values the
    program wrote, in order (before its bits were stuck), `error` holds what
    ended the watch early; release() takes the watchpoint away."""

    def __init__(self, gdb_path, addr, mask, value):
        super().__init__(daemon=True)
        self.addr, self.mask, self.value = addr, mask, value
        self.hits = 0
        self.written = []
        self.error = None
        self.releasing = False
        self.gdb = GdbStub(gdb_path)
        self.gdb.stop()
        r = self.gdb.packet(b'Z2,%x,4' % addr, want=b'OK')
        if r != b'OK':
            raise BenchError(f'GDB stub refused a write watchpoint at {addr:#x}: {r!r}')
        self.gdb.sock.settimeout(None)   # the next stop may be minutes away
        self.start()

    def run(self):
        try:
            while True:
                self.gdb.cont()
                r = self.gdb.reply()
                if not r.startswith(b'T'):
                    return   # W or X: QEMU's guest has ended
                if self.releasing:
                    self.gdb.packet(b'z2,%x,4' % self.addr, want=b'OK')
                    self.gdb.send(b'D')
                    return
                if b'watch:' not in r:
                    continue
                old = int.from_bytes(bytes.fromhex(self.gdb.packet(b'm%x,4' % self.addr).decode()), 'little')
                new = (old & ~self.mask) | (self.value & self.mask)
                if new != old:
                    self.gdb.write(self.addr, new.to_bytes(4, 'little'))
                self.written.append(old)
                self.hits += 1
        except OSError:
            pass   # QEMU has gone
        except (BenchError, ValueError) as e:
            if 'closed the connection' not in str(e):
                self.error = e
        finally:
            self.gdb.close()

    def release(self):
        """Takes the watchpoint away; the guest runs on untouched."""
        self.releasing = True
        self.gdb.sock.sendall(b'\x03')
        self.join(60)


def qemu_binary(cpu=None, uefi=False):
    # The 64-bit emulator offers long-mode CPU models; the 32-bit one is what
    # 32-bit OVMF and a plain 32-bit machine need.
    if uefi:
        return 'qemu-system-i386'
    if cpu is None or cpu.startswith(('qemu64', 'max', 'Nehalem', 'Haswell', 'Skylake', 'EPYC', 'Opteron',
                                      'core2duo', 'phenom', 'host')):
        return 'qemu-system-x86_64'
    return 'qemu-system-i386'


def ovmf64(workdir):
    """The flash drives of 64-bit OVMF (Secure Boot off), with a fresh copy
    of its variables: stale boot entries would send it to its shell."""
    vars_copy = os.path.join(workdir, 'vars64.fd')
    shutil.copy(OVMF64_VARS, vars_copy)
    return ['-drive', f'if=pflash,format=raw,unit=0,readonly=on,file={OVMF64_CODE}',
            '-drive', f'if=pflash,format=raw,unit=1,file={vars_copy}']


def ovmf64_secure_boot(workdir):
    """64-bit OVMF with Secure Boot on (it needs the q35 machine with smm=on)."""
    vars_copy = os.path.join(workdir, 'vars64sb.fd')
    shutil.copy(OVMF64_SB_VARS, vars_copy)
    return ['-global', 'driver=cfi.pflash01,property=secure,value=on',
            '-drive', f'if=pflash,format=raw,unit=0,readonly=on,file={OVMF64_SB_CODE}',
            '-drive', f'if=pflash,format=raw,unit=1,file={vars_copy}']


def ovmf32(workdir):
    """The flash drives of 32-bit OVMF (its Secure Boot build, with an empty
    variable store: Secure Boot is off)."""
    vars_copy = os.path.join(workdir, 'vars32.fd')
    shutil.copy(OVMF_VARS, vars_copy)
    return ['-global', 'driver=cfi.pflash01,property=secure,value=on',
            '-drive', f'if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}',
            '-drive', f'if=pflash,format=raw,unit=1,file={vars_copy}']


def efi_volume_offset(image):
    """Byte offset of the FAT volume holding EFI/BOOT in a disk image or a
    hybrid ISO: the first MBR partition of a FAT or EFI type that has it."""
    with open(image, 'rb') as f:
        mbr = f.read(512)
    for i in range(4):
        kind, start = mbr[446 + 16 * i + 4], int.from_bytes(mbr[446 + 16 * i + 8:446 + 16 * i + 12], 'little')
        if kind not in (0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E, 0xEF) or not start:
            continue
        r = subprocess.run(['mdir', '-i', f'{image}@@{start * 512}', '::/EFI/BOOT'], capture_output=True)
        if r.returncode == 0:
            return start * 512
    raise BenchError(f'{image} has no FAT partition with EFI/BOOT')


def set_efi_options(image, text):
    """Writes the options file EFI/BOOT/cmdline.txt of the image's EFI volume."""
    src = tempfile.NamedTemporaryFile('w', suffix='.txt', delete=False)
    try:
        src.write(text)
        src.close()
        subprocess.run(['mcopy', '-o', '-i', f'{image}@@{efi_volume_offset(image)}', src.name,
                        '::/EFI/BOOT/cmdline.txt'], check=True, capture_output=True)
    finally:
        os.unlink(src.name)


def make_floppy(image, out):
    data = open(image, 'rb').read()
    if len(data) > FLOPPY_SIZE:
        raise BenchError('image does not fit on a floppy')
    with open(out, 'wb') as f:
        f.write(data.ljust(FLOPPY_SIZE, b'\0'))
    return out


def make_grub_iso(image, out, append='', gfxpayload=None, workdir=None):
    d = tempfile.mkdtemp(prefix='kvgrub', dir=workdir)
    try:
        os.makedirs(os.path.join(d, 'boot', 'grub'))
        shutil.copy(image, os.path.join(d, 'boot', 'korvandell.bin'))
        cfg = ['set timeout=0']
        if gfxpayload:
            cfg += ['insmod all_video', f'set gfxpayload={gfxpayload}']
        cfg += ['menuentry "Korvandell" {', f'  linux /boot/korvandell.bin {append}'.rstrip(), '}']
        with open(os.path.join(d, 'boot', 'grub', 'grub.cfg'), 'w') as f:
            f.write('\n'.join(cfg) + '\n')
        r = subprocess.run(['grub-mkrescue', '-o', out, d], capture_output=True, text=True)
        if r.returncode != 0:
            raise BenchError('grub-mkrescue failed: ' + r.stderr[-2000:])
    finally:
        shutil.rmtree(d, ignore_errors=True)
    return out


def make_esp(image, espdir):
    # The firmware boots EFI/BOOT/BOOTIA32.EFI from removable media with no
    # load options; tests that need options use the firmware shell instead.
    boot = os.path.join(espdir, 'EFI', 'BOOT')
    os.makedirs(boot, exist_ok=True)
    shutil.copy(image, os.path.join(boot, 'BOOTIA32.EFI'))
    return espdir


class Qmp:
    # QEMU with hundreds of vCPUs on a busy host can take well over ten
    # seconds to send its greeting.
    def __init__(self, path, timeout=90):
        deadline = time.time() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.time() > deadline:
                    raise BenchError('QMP socket did not come up')
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self.buf = b''
        self._read()  # greeting
        self.cmd('qmp_capabilities')

    def _read(self):
        while b'\n' not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise BenchError('QMP connection closed')
            self.buf += chunk
        line, self.buf = self.buf.split(b'\n', 1)
        return json.loads(line)

    def cmd(self, name, **args):
        return self.cmds([(name, args)])[0]

    def cmds(self, commands):
        """Sends every (name, arguments) command in one write, so that QEMU
        takes them in one go however long this process is held up between
        them; returns their answers in order."""
        out = b''
        for name, args in commands:
            msg = {'execute': name}
            if args:
                msg['arguments'] = args
            out += json.dumps(msg).encode() + b'\n'
        self.sock.sendall(out)
        answers = []
        for name, _ in commands:
            while True:
                r = self._read()
                if 'return' in r:
                    answers.append(r['return'])
                    break
                if 'error' in r:
                    raise BenchError(f'QMP {name}: {r["error"]}')
                # events are skipped
        return answers

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Guest:
    """One QEMU run of the image, ended at the latest after `limit` seconds."""

    def __init__(self, path='kernel', image=DEFAULT_IMAGE, append='', memory='256M', smp=1, machine='pc',
                 cpu=None, numa=None, extra=(), limit=120, show=False, gfxpayload=None, vga=True,
                 serial=True, debug_exit=True, reboot=False, workdir=None, uefi_binary=False, bench=False,
                 virtual_clock=False):
        if path not in PATHS:
            raise BenchError(f'unknown boot path {path}')
        # The start-up copy-speed measurement takes seconds under TCG and
        # tells nothing about QEMU; guests skip it unless a test asks for it
        # (paths without a command line always measure).
        if not bench and 'nobench' not in append.split():
            append = (append + ' nobench').strip()
        if not os.path.exists(image):
            raise BenchError(f'{image} is missing: run make first')
        self.path, self.limit = path, limit
        self.dir = tempfile.mkdtemp(prefix='kvbench', dir=workdir)
        self.serial_buf = bytearray()
        self.serial_chunks = 0   # recv calls that brought data
        self.reader_idle = False
        self.serial_lock = threading.Condition()
        self.proc = None
        self.qmp = None
        self.ser_in = self.ser_out = None
        self.exit_code = None

        uefi = path in ('uefi', 'uefi-grub')
        cmd = [qemu_binary(cpu, uefi or uefi_binary), '-accel', os.environ.get('KV_ACCEL', 'tcg'), '-nodefaults',
               '-machine', machine if not uefi or 'q35' in machine else 'q35,smm=on']
        if uefi and 'smm' not in cmd[-1]:
            cmd[-1] += ',smm=on'
        cmd += ['-m', str(memory)]
        if smp and smp != 1:
            cmd += ['-smp', str(smp)]
        if cpu:
            cmd += ['-cpu', cpu]
        if numa:
            cmd += numa
        if vga:
            cmd += ['-device', 'VGA,id=vga0']
        cmd += ['-display', 'gtk' if show else 'none']
        self.qmp_path = os.path.join(self.dir, 'qmp.sock')
        cmd += ['-qmp', f'unix:{self.qmp_path},server=on,wait=off']
        self.serial_on = serial
        if serial:
            # COM1 on a pair of FIFOs (serial.in, serial.out): a FIFO holds
            # 64 KiB whatever the size of the writes, where a socket takes a
            # few hundred one-byte writes before QEMU must wait for the
            # reader. The program drops its output while a transmitter stays
            # busy for half a second, so a reader slowed that long by a busy
            # host must not hold QEMU's side up.
            fifo = os.path.join(self.dir, 'serial')
            os.mkfifo(fifo + '.in')
            os.mkfifo(fifo + '.out')
            self.ser_fifo = fifo
            self.ser_log = os.path.join(self.dir, 'serial.log')
            cmd += ['-chardev', f'pipe,id=s0,path={fifo}', '-serial', 'chardev:s0']
        if debug_exit:
            cmd += ['-device', 'isa-debug-exit,iobase=0xf4,iosize=4']
        # A GDB stub on a socket lets a test change guest memory the way a
        # failing cell would (see poke).
        self.gdb_path = os.path.join(self.dir, 'gdb.sock')
        cmd += ['-chardev', f'socket,id=gdb0,path={self.gdb_path},server=on,wait=off', '-gdb', 'chardev:gdb0']
        if not reboot:
            cmd += ['-no-reboot']
        if virtual_clock:
            # The guest's clocks follow its instruction count (a microsecond
            # per instruction) and skip the time its CPUs are idle: a wait of
            # minutes on the guest's clock passes in seconds. One host thread
            # runs all the vCPUs.
            cmd += ['-icount', 'shift=10,sleep=off']

        if path == 'floppy':
            cmd += ['-drive', f'file={make_floppy(image, os.path.join(self.dir, "floppy.img"))},if=floppy,format=raw']
        elif path == 'kernel':
            cmd += ['-kernel', image, '-append', append]
        elif path == 'grub':
            iso = make_grub_iso(image, os.path.join(self.dir, 'k.iso'), append, gfxpayload, self.dir)
            cmd += ['-cdrom', iso]
        elif uefi:
            vars_copy = os.path.join(self.dir, 'vars.fd')
            shutil.copy(OVMF_VARS, vars_copy)
            cmd += ['-global', 'driver=cfi.pflash01,property=secure,value=on',
                    '-drive', f'if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}',
                    '-drive', f'if=pflash,format=raw,unit=1,file={vars_copy}']
            if path == 'uefi':
                esp = make_esp(image, os.path.join(self.dir, 'esp'))
                cmd += ['-drive', f'file=fat:rw:{esp},format=raw,if=none,id=esp', '-device', 'virtio-blk-pci,drive=esp']
            else:
                # GRUB's EFI image on the ISO boots the program through its
                # EFI handover entry, with GRUB's command line.
                iso = make_grub_iso(image, os.path.join(self.dir, 'k.iso'), append, gfxpayload, self.dir)
                cmd += ['-cdrom', iso]
        cmd += list(extra)
        self.cmd = cmd
        self.stderr_path = os.path.join(self.dir, 'qemu.stderr')

    # -- life cycle --
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        self.started = time.time()
        if self.serial_on:
            # Opened for reading and writing, a FIFO never blocks the open
            # and never reads as ended while QEMU has yet to open it.
            self.ser_in = os.open(self.ser_fifo + '.out', os.O_RDWR)
            self.ser_out = os.open(self.ser_fifo + '.in', os.O_RDWR)
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.stderr_path, 'wb'))
        self.watchdog = threading.Timer(self.limit, self._kill)
        self.watchdog.daemon = True
        self.watchdog.start()
        if self.serial_on:
            self.reader = threading.Thread(target=self._read_serial, daemon=True)
            self.reader.start()
        try:
            self.qmp = Qmp(self.qmp_path)
        except (BenchError, OSError) as e:
            raise BenchError(f'QEMU did not start ({e}): ' + self.stderr())

    def _kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()

    def _read_serial(self):
        log = open(self.ser_log, 'wb')
        try:
            while True:
                self.reader_idle = True
                ended = self.proc.poll() is not None
                try:
                    ready = select.select([self.ser_in], [], [], 0.2)[0]
                    chunk = os.read(self.ser_in, 65536) if ready else b''
                except OSError:
                    ready, chunk = [], b''
                self.reader_idle = False
                with self.serial_lock:
                    if chunk:
                        self.serial_buf += chunk
                        self.serial_chunks += 1
                    self.serial_lock.notify_all()
                if chunk:
                    log.write(chunk)
                    log.flush()
                elif ended and not ready:
                    return   # QEMU has ended and everything it sent is read
        finally:
            log.close()

    def close(self):
        if self.qmp:
            self.qmp.close()
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.exit_code = self.proc.returncode
        if getattr(self, 'reader', None):
            self.reader.join(5)
        for fd in (self.ser_in, self.ser_out):
            if fd is not None:
                os.close(fd)
        self.ser_in = self.ser_out = None
        if hasattr(self, 'watchdog'):
            self.watchdog.cancel()
        if not os.environ.get('KV_KEEP'):
            shutil.rmtree(self.dir, ignore_errors=True)

    def stderr(self):
        try:
            return open(self.stderr_path, errors='replace').read()[-4000:]
        except OSError:
            return ''

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout):
        """Waits for QEMU to end by itself (reboot with -no-reboot, debug exit);
        returns its exit status or None when it is still running."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    # -- serial line --
    def serial(self):
        with self.serial_lock:
            return self.serial_buf.decode('latin-1')

    def wait_serial(self, pattern, timeout=30, start=0):
        """Waits until the serial output (from offset start) matches pattern;
        returns the match or raises with what was seen."""
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        with self.serial_lock:
            while True:
                text = self.serial_buf.decode('latin-1')
                m = rx.search(text, start)
                if m:
                    return m
                left = deadline - time.time()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise BenchError(f'no {pattern!r} on the serial line within {timeout} s; saw:\n'
                                     + text[-3000:] + '\n' + self.stderr())
                self.serial_lock.wait(min(left, 0.2))

    def serial_write(self, data):
        if isinstance(data, str):
            data = data.encode('latin-1')
        view = memoryview(data)
        while view:
            view = view[os.write(self.ser_out, view):]

    # -- screen --
    def screen_cells(self):
        """The VGA text screen as 25 rows of 80 (character, attribute) pairs."""
        out = os.path.join(self.dir, 'vga.bin')
        self.qmp.cmd('pmemsave', val=0xB8000, size=4000, filename=out)
        raw = open(out, 'rb').read()
        return [[(raw[2 * (r * 80 + c)], raw[2 * (r * 80 + c) + 1]) for c in range(80)] for r in range(25)]

    def screen_text(self):
        """The VGA text screen as 25 strings of 80 characters (code page 437
        bytes shown as latin-1)."""
        return [''.join(chr(ch) for ch, _ in row) for row in self.screen_cells()]

    def screenshot(self, path):
        self.qmp.cmd('screendump', filename=os.path.abspath(path), format='png')
        return path

    def memsave(self, addr, size):
        out = os.path.join(self.dir, 'mem.bin')
        self.qmp.cmd('pmemsave', val=addr, size=size, filename=out)
        return open(out, 'rb').read()

    # -- freezing the guest --
    def running_state(self):
        return self.qmp.cmd('query-status')['status']

    @contextlib.contextmanager
    def frozen(self):
        """Stops the guest's CPUs for the body (QMP stop, then cont): the
        screen, the serial line and memory hold still while a test reads
        them. The serial bytes QEMU sent before the stop are in serial()
        when the body starts."""
        self.pause()
        try:
            yield self
        finally:
            self.resume()

    def pause(self):
        """QMP stop; returns once the serial bytes sent before it are read."""
        self.qmp.cmd('stop')
        self.drain_serial()

    def resume(self):
        self.qmp.cmd('cont')

    def drain_serial(self, timeout=30, quiet=0.2):
        """Waits until the reader has taken in every byte QEMU has sent on
        the serial line so far: nothing is waiting in the FIFO, the reader
        waits for more, and nothing came for `quiet` seconds (QEMU sends a
        byte it could not send at once on its next round). Meant for a
        stopped guest, which sends nothing new."""
        if self.ser_in is None:
            return
        deadline = time.time() + timeout
        seen, since = -1, time.time()
        while time.time() < deadline and self.reader.is_alive():
            with self.serial_lock:
                n = self.serial_chunks
            waiting = select.select([self.ser_in], [], [], 0)[0]
            if n != seen or waiting or not self.reader_idle:
                seen, since = n, time.time()
            elif time.time() - since >= quiet:
                return
            time.sleep(0.02)

    # -- guest memory --
    def poke(self, addr, data):
        """Writes bytes into guest memory at a (virtual, i.e. identity-mapped
        below 3 GiB) address through the GDB stub, as a faulty cell would
        change; the guest is stopped for the write and runs on afterwards."""
        self.poke_many([(addr, data)])

    def poke_many(self, writes, jump=None):
        """Writes every (address, bytes) pair in one stop of the guest, so
        that all of them land at the same point of the program; with jump,
        the first CPU then goes on at that address (to run code planted
        there)."""
        gdb = GdbStub(self.gdb_path)
        try:
            gdb.stop()
            for addr, data in writes:
                gdb.write(addr, data)
            if jump is not None:
                gdb.set_ip(jump)
            gdb.cont()
            # The stub answers a continue only at the next stop: the guest
            # runs again once QMP says so.
            deadline = time.time() + 60
            while self.running_state() != 'running':
                if time.time() > deadline:
                    raise BenchError('the guest did not run on after the GDB stub let it go')
                time.sleep(0.01)
        finally:
            gdb.close()

    def poke_until(self, writes, seen, rounds=3, progress=None, what=None, look=2):
        """Writes every (address, bytes) pair again and again, all in one
        stop of the guest each time (cells that keep failing), until seen()
        is true; between writes it looks for up to `look` seconds. What
        bounds it is the guest's work, not the host's time: it gives up once
        progress() (by default the count of the log's test ends) has grown
        by `rounds` since the first write, when the running test has read
        every word back after a write that often, however slow the host is
        about it. A run that hangs meets the guest's time limit."""
        if progress is None:
            progress = lambda: self.serial().count('ev=test_end ')  # noqa: E731
        first = progress()
        while True:
            self.poke_many(writes)
            if wait_until(seen, look, 0.1):
                return
            done = progress()
            if first is None:
                first = done
            elif done is not None and done - first >= rounds:
                raise BenchError(f'no {what or "sign of the writes"} after {rounds} rounds of the running test'
                                 ' with the words written again and again; screen:\n' + show(self.screen_text()))

    def screen_passes(self):
        """The pass count of the status rows (None while a window covers it)."""
        m = re.search(r'Pass:\s+(\d+)', self.screen_text()[8])
        return int(m.group(1)) if m else None

    def stuck_bits(self, addr, mask, value):
        """Bits in mask of the word at addr (virtual, identity-mapped below
        3 GiB) read as value after every write from now on; see StuckBits.
        Don't freeze the guest over QMP meanwhile: the GDB stub would see
        that as a stop."""
        return StuckBits(self.gdb_path, addr, mask, value)

    # -- waiting for the screen and the end --
    def wait_cells(self, match, timeout=30, what=None, step=0.1):
        """Polls the VGA screen until match holds: a regular expression that
        some row matches, or a function of the 25 rows. Returns the cells;
        raises with the screen when the time runs out."""
        if isinstance(match, str):
            rx = re.compile(match)
            test = lambda rows: any(rx.search(r) for r in rows)  # noqa: E731
        else:
            test = match
        deadline = time.time() + timeout
        while True:
            cells = self.screen_cells()
            if test(text_of(cells)):
                return cells
            if time.time() > deadline or not self.running():
                raise BenchError(f'no {what or match!r} on the screen within {timeout} s; screen:\n'
                                 + show(text_of(cells)))
            time.sleep(step)

    def wait_screen(self, match, timeout=30, what=None, step=0.1):
        """As wait_cells; returns the rows as text."""
        return text_of(self.wait_cells(match, timeout, what, step))

    def wait_done(self, timeout):
        """Waits for the log's "done" line and for QEMU to end (a logged run
        reboots at its end, and -no-reboot ends QEMU); returns the parsed
        log, with the exit status in exit_code."""
        self.wait_serial(r'ev=done [^\r]*\r\n', timeout=timeout)
        self.exit_code = self.wait_exit(60)
        return kvlog.parse(self.serial())

    # -- input and devices --
    def send_key(self, *qcodes, hold=50):
        self.qmp.cmd('send-key', keys=[{'type': 'qcode', 'data': q} for q in qcodes], **{'hold-time': hold})

    def press(self, *qcodes, gap=0.15):
        """PS/2 keys, each pressed and released, one after another (the
        program reads one key a tick)."""
        for q in qcodes:
            self.send_key(q)
            time.sleep(gap)

    def press_on_guest_clock(self, *keys):
        """(qcode, milliseconds) pairs: each key is pressed that long after the
        one before it, on QEMU's virtual clock, which is the guest's time (it
        stands still while the guest is stopped). QEMU gets the keys in one
        go and spaces them itself (it holds a key for half the time and waits
        the other half after the release), so a busy host delays the guest
        and its keys alike: a key meant to come within a wait of the program
        comes within it. Returns at once."""
        self.qmp.cmds([('send-key', {'keys': [{'type': 'qcode', 'data': q}], 'hold-time': max(ms // 2, 1)})
                       for q, ms in keys])

    def type_serial(self, *chunks, gap=0.15):
        """Each chunk is written at once, as a terminal sends one key; the
        next key follows after a pause."""
        for c in chunks:
            self.serial_write(c)
            time.sleep(gap)

    def send_usb_key(self, qcode, device='vga0'):
        """A key pressed and released on the USB keyboard bound to the
        display `device`; with device None, on the first keyboard bound to
        no display."""
        where = {'device': device} if device else {}
        for down in (True, False):
            self.qmp.cmd('input-send-event', **where,
                         events=[{'type': 'key', 'data': {'down': down, 'key': {'type': 'qcode', 'data': qcode}}}])
            time.sleep(0.05)

    def attach_usb_drive(self, image, bus, node='stick', dev_id='stick0'):
        self.qmp.cmd('blockdev-add', driver='raw', **{'node-name': node},
                     file={'driver': 'file', 'filename': os.path.abspath(image)})
        self.qmp.cmd('device_add', driver='usb-storage', drive=node, bus=bus, id=dev_id)

    def detach(self, dev_id):
        self.qmp.cmd('device_del', id=dev_id)

    def cpu_seconds(self):
        """Host CPU time (user + system) QEMU has used so far."""
        with open(f'/proc/{self.proc.pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def run_to_done(guest, append, timeout, **kw):
    """Starts a logged run with the guest fixture and waits for its end;
    returns (guest, events, QEMU's exit status)."""
    g = guest(append=append, limit=timeout + 90, **kw)
    events = g.wait_done(timeout)
    return g, events, g.exit_code


def numa_two_nodes(total_mb, cpus):
    """A two-node layout (memory split in halves, CPUs split in halves)."""
    half = total_mb // 2
    a = cpus // 2
    return ['-object', f'memory-backend-ram,id=m0,size={half}M', '-object', f'memory-backend-ram,id=m1,size={half}M',
            '-numa', f'node,nodeid=0,memdev=m0,cpus=0-{a - 1}',
            '-numa', f'node,nodeid=1,memdev=m1,cpus={a}-{cpus - 1}',
            '-numa', 'dist,src=0,dst=1,val=20']


def netboot_args(tftp_dir, bootfile='boot.ipxe', mac=None, nic='e1000'):
    """QEMU arguments that boot the guest from the network: user networking
    with its built-in DHCP and TFTP server handing out bootfile from
    tftp_dir, and the NIC's iPXE ROM (Debian's ipxe-qemu) loading it."""
    dev = f'{nic},netdev=net0' + (f',mac={mac}' if mac else '')
    return ['-netdev', f'user,id=net0,tftp={tftp_dir},bootfile={bootfile}', '-device', dev, '-boot', 'n']


def main():
    p = argparse.ArgumentParser(description='Boot the Korvandell image in QEMU (TCG).')
    sub = p.add_subparsers(dest='what', required=True)
    r = sub.add_parser('run', help='boot and show the serial line on this terminal')
    r.add_argument('--path', choices=PATHS, default='kernel')
    r.add_argument('--image', default=DEFAULT_IMAGE)
    r.add_argument('--append', default='')
    r.add_argument('-m', '--memory', default='512M')
    r.add_argument('--smp', type=int, default=2)
    r.add_argument('--machine', default='pc')
    r.add_argument('--cpu')
    r.add_argument('--limit', type=int, default=3600, help='seconds before QEMU is ended')
    r.add_argument('--show', action='store_true', help='open a QEMU window with the screen')
    r.add_argument('--screenshot', help='save a PNG of the screen before ending')
    r.add_argument('--seconds', type=float, help='end after this long (with --screenshot: then take it)')
    a = p.parse_args()
    with Guest(path=a.path, image=a.image, append=a.append, memory=a.memory, smp=a.smp, machine=a.machine,
               cpu=a.cpu, limit=a.limit, show=a.show) as g:
        shown = 0
        end = time.time() + (a.seconds if a.seconds else a.limit)
        try:
            while g.running() and time.time() < end:
                text = g.serial()
                if len(text) > shown:
                    sys.stdout.write(text[shown:])
                    sys.stdout.flush()
                    shown = len(text)
                time.sleep(0.1)
            if a.screenshot and g.running():
                g.screenshot(a.screenshot)
        except KeyboardInterrupt:
            pass
        sys.stdout.write(g.serial()[shown:])
        print()


if __name__ == '__main__':
    main()
