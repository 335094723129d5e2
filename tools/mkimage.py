#!/usr/bin/env python3
"""Assembles the boot image and checks it.

The file is at once a floppy boot image, a Linux boot protocol kernel and a
32-bit PE/COFF EFI application:

    0x0000  header: boot sector, set-up header and code, PE header (4 KiB)
    0x1000  .text   the 32-bit image from _start (code, read-only data, relocations)
            .data   initialised data up to _edata, padded to 512 bytes
            .reloc  one empty base-relocation block
            .osrel  os-release text
            .sbat   SBAT text

Fixed offsets come from boot/header.S; everything that follows from the size
of the compiled code (syssize, init_size, the PE sizes, the entry point, the
section table) is computed here from the linked image. --check re-reads a
finished file and rejects one whose header fields disagree with its sections.
"""
import argparse
import struct
import sys

from elf32 import Elf32
import mkversion

HEADER_SIZE = 0x1000
PE_OFFSET = 0x471
FILE_ALIGN = 0x200
SECT_ALIGN = 0x1000
IMAGE_BASE = 0x200000
RELEASE = mkversion.read()[0].encode()
VERSION_TEXT = b'Korvandell v' + RELEASE
OSREL = (b'ID=korvandell\n'
         b'NAME="Korvandell"\n'
         b'VERSION_ID="' + RELEASE + b'"\n'
         b'PRETTY_NAME="Korvandell v' + RELEASE + b'"\n')
SBAT = (b'sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n'
        b'korvandell,1,Korvandell,kvandell,' + RELEASE + b',https://korvandell.example.org/\n')
# The entry code's fixed offsets from _start.
ENTRY_OFFSETS = {'startup32': 0x00, 'efi_handover': 0x10, 'startup': 0x3F}
# The floppy boot path loads the image at 64 KiB; its data and the boot
# CPU's stack must stay below video memory at 640 KiB.
FLOPPY_LOAD = 0x10000
LOW_MEMORY_TOP = 0xA0000
CPU0_STACK = 0x4000


def align(v, a):
    return (v + a - 1) // a * a


def fail(msg):
    sys.exit(f'mkimage: {msg}')


def layout(elf):
    etext, edata, end = elf.sym('_etext'), elf.sym('_edata'), elf.sym('_end')
    if etext % SECT_ALIGN:
        fail('_etext is not page aligned')
    text_size = etext
    data_file = align(edata - etext, FILE_ALIGN)
    mem_size = end
    L = dict(text_size=text_size, data_file=data_file, mem_size=mem_size, edata=edata)
    L['text_off'] = HEADER_SIZE
    L['data_off'] = HEADER_SIZE + text_size
    L['reloc_off'] = L['data_off'] + data_file
    L['osrel_off'] = L['reloc_off'] + FILE_ALIGN
    L['sbat_off'] = L['osrel_off'] + FILE_ALIGN
    L['file_size'] = L['sbat_off'] + FILE_ALIGN
    L['data_vsize'] = align(mem_size - text_size, SECT_ALIGN)
    L['reloc_va'] = HEADER_SIZE + align(mem_size, SECT_ALIGN)
    L['osrel_va'] = L['reloc_va'] + SECT_ALIGN
    L['sbat_va'] = L['osrel_va'] + SECT_ALIGN
    L['image_size'] = L['sbat_va'] + align(len(SBAT), SECT_ALIGN)
    L['syssize'] = (edata + 15) // 16
    L['entry'] = HEADER_SIZE + elf.sym('efi_boot')
    return L


def pe_header(L):
    sections = [
        (b'.text', L['text_size'], HEADER_SIZE, L['text_size'], L['text_off'], 0x60000020),
        (b'.data', L['data_vsize'], HEADER_SIZE + L['text_size'], L['data_file'], L['data_off'], 0xC0000040),
        (b'.reloc', SECT_ALIGN, L['reloc_va'], FILE_ALIGN, L['reloc_off'], 0x40000040),
        (b'.osrel', SECT_ALIGN, L['osrel_va'], FILE_ALIGN, L['osrel_off'], 0x40000040),
        (b'.sbat', len(SBAT), L['sbat_va'], FILE_ALIGN, L['sbat_off'], 0x40000040),
    ]
    init_data = sum(s[1] for s in sections[1:])
    h = b'PE\0\0'
    h += struct.pack('<HHIIIHH', 0x014C, len(sections), 0, 0, 0, 0x90, 0x030E)
    h += struct.pack('<HBBIIIIII', 0x10B, 2, 20, L['text_size'], init_data, 0, L['entry'],
                     HEADER_SIZE, HEADER_SIZE + L['text_size'])
    h += struct.pack('<IIIHHHHHHIIIIHHIIIIII', IMAGE_BASE, SECT_ALIGN, FILE_ALIGN, 0, 0, 0, 0, 0, 0, 0,
                     L['image_size'], HEADER_SIZE, 0, 10, 0x0100, 0, 0, 0, 0, 0, 6)
    dirs = [(0, 0)] * 5 + [(L['reloc_va'], 10)]
    for va, size in dirs:
        h += struct.pack('<II', va, size)
    for name, vsize, va, rawsize, rawoff, chars in sections:
        h += struct.pack('<8sIIIIIIHHI', name, vsize, va, rawsize, rawoff, 0, 0, 0, 0, chars)
    return h


def build(args):
    hdr_elf = Elf32(args.header)
    header = hdr_elf.bytes_of(hdr_elf.section('.text'))
    if len(header) != HEADER_SIZE:
        fail(f'header is {len(header):#x} bytes, not {HEADER_SIZE:#x}')
    if any(header[PE_OFFSET:]):
        fail('header code or data overlaps the PE header area')
    elf = Elf32(args.image)
    L = layout(elf)
    header = bytearray(header)
    struct.pack_into('<I', header, 0x1F4, L['syssize'])
    struct.pack_into('<I', header, 0x260, L['mem_size'])
    pe = pe_header(L)
    header[PE_OFFSET:PE_OFFSET + len(pe)] = pe

    body = elf.memory_image(0, L['edata'])
    out = bytearray(header) + body
    out += bytes(L['reloc_off'] - len(out))
    out += (struct.pack('<IIH', 0, 10, 0)).ljust(FILE_ALIGN, b'\0')
    out += OSREL.ljust(FILE_ALIGN, b'\0')
    out += SBAT.ljust(FILE_ALIGN, b'\0')
    assert len(out) == L['file_size']
    with open(args.output, 'wb') as f:
        f.write(out)
    print(f'{args.output}: {len(out):#x} bytes, .text {L["text_size"]:#x}, .data {L["data_file"]:#x} in the file, '
          f'memory image {L["mem_size"]:#x}, syssize {L["syssize"]:#x}')


def check(args):
    """Every header field that describes the file must agree with it."""
    with open(args.check, 'rb') as f:
        d = f.read()
    errors = []

    def expect(cond, msg):
        if not cond:
            errors.append(msg)

    u8 = lambda o: d[o]
    u16 = lambda o: struct.unpack_from('<H', d, o)[0]
    u32 = lambda o: struct.unpack_from('<I', d, o)[0]
    expect(d[:2] == b'MZ', 'no MZ signature')
    expect(u32(0x3C) == PE_OFFSET, 'PE offset at 0x3C')
    expect(u16(0x1FE) == 0xAA55, 'boot flag')
    expect(u8(0x1F1) == 7, 'setup_sects is not 7')
    expect(d[0x202:0x206] == b'HdrS' and u16(0x206) == 0x020C, 'set-up header signature or version')
    expect(u16(0x20E) + 0x200 == 0x460 and d[0x460:0x471] == VERSION_TEXT + b'\0', 'version text')
    expect(u32(0x214) == 0x100000 and u32(0x258) == 0x100000, 'code32_start / pref_address')
    expect(u32(0x264) == 0x10 and u16(0x236) == 0x0004, 'EFI handover offset or flag')
    pe = PE_OFFSET
    expect(d[pe:pe + 4] == b'PE\0\0', 'PE signature')
    machine, nsect, _, _, _, optsize, chars = struct.unpack_from('<HHIIIHH', d, pe + 4)
    expect(machine == 0x14C and nsect == 5 and optsize == 0x90 and chars == 0x030E, 'COFF header')
    opt = pe + 24
    (magic, _, _, size_code, size_init, size_uninit, entry, base_code, base_data) = struct.unpack_from(
        '<HBBIIIIII', d, opt)
    (image_base, salign, falign, *_vers, image_size, hdr_size, _ck, subsystem, dllch, _sr, _sc, _hr, _hc, _lf,
     ndirs) = struct.unpack_from('<IIIHHHHHHIIIIHHIIIIII', d, opt + 28)
    expect(magic == 0x10B and subsystem == 10 and ndirs == 6, 'optional header magic, subsystem or dirs')
    expect(salign == SECT_ALIGN and falign == FILE_ALIGN and hdr_size == HEADER_SIZE, 'alignment fields')
    reloc_dir = struct.unpack_from('<II', d, opt + 96 + 5 * 8)
    sects = {}
    sect_off = opt + 0x90
    prev_end_file = HEADER_SIZE
    prev_end_va = HEADER_SIZE
    for i in range(nsect):
        name, vsize, va, rawsize, rawoff, _, _, _, _, sch = struct.unpack_from('<8sIIIIIIHHI', d, sect_off + 40 * i)
        name = name.rstrip(b'\0').decode()
        sects[name] = (vsize, va, rawsize, rawoff, sch)
        expect(rawoff == prev_end_file, f'{name} does not follow the previous section in the file')
        expect(va >= prev_end_va and va % SECT_ALIGN == 0, f'{name} virtual address')
        expect(rawsize % FILE_ALIGN == 0, f'{name} raw size not file-aligned')
        expect(rawsize <= align(vsize, FILE_ALIGN) or name == '.reloc', f'{name} raw size beyond its virtual size')
        prev_end_file = rawoff + rawsize
        prev_end_va = va + align(vsize, SECT_ALIGN)
    expect(prev_end_file == len(d), 'sections do not end at the end of the file')
    expect(image_size == prev_end_va, 'SizeOfImage')
    text, data = sects.get('.text'), sects.get('.data')
    if text and data:
        expect(size_code == text[0] and base_code == text[1] == HEADER_SIZE, 'SizeOfCode / BaseOfCode')
        expect(base_data == data[1] == text[1] + text[0], 'BaseOfData')
        expect(size_init == sum(s[0] for n, s in sects.items() if n != '.text'), 'SizeOfInitializedData')
        expect(text[1] <= entry < text[1] + text[0], 'entry point outside .text')
        syssize = u32(0x1F4)
        expect(text[2] + data[2] - FILE_ALIGN < syssize * 16 <= text[2] + data[2], 'syssize vs .text + .data')
        expect(u32(0x260) <= text[0] + data[0] and u32(0x260) > text[0] + data[2] - FILE_ALIGN,
               'init_size vs the memory image')
    r = sects.get('.reloc')
    expect(r is not None and reloc_dir == (r[1], 10) and d[r[3]:r[3] + 10] == struct.pack('<IIH', 0, 10, 0),
           'base relocation directory and block')
    s = sects.get('.sbat')
    expect(s is not None and d[s[3]:s[3] + s[0]] == SBAT, '.sbat text')
    o = sects.get('.osrel')
    expect(o is not None and d[o[3]:o[3] + len(OSREL)] == OSREL, '.osrel text')

    if args.image:
        elf = Elf32(args.image)
        for name, off in ENTRY_OFFSETS.items():
            expect(elf.sym(name) == off, f'{name} at {elf.sym(name):#x}, not {off:#x}')
        expect(entry == HEADER_SIZE + elf.sym('efi_boot'), 'entry point is not efi_boot')
        expect(u32(0x260) == elf.sym('_end'), 'init_size is not the memory image size')
        expect(u32(0x1F4) == (elf.sym('_edata') + 15) // 16, 'syssize does not cover the image up to _edata')
        expect(d[HEADER_SIZE:HEADER_SIZE + elf.sym('_edata')] == elf.memory_image(0, elf.sym('_edata')),
               'file body differs from the linked image')
        rel = elf.section('.rel.dyn')
        if rel:
            recs = elf.bytes_of(rel)
            types = {struct.unpack_from('<II', recs, i)[1] & 0xFF for i in range(0, len(recs), 8)}
            expect(types <= {8}, f'relocation types other than R_386_RELATIVE: {sorted(types)}')
        ia = elf.section('.init_array')
        expect(ia is None or ia['size'] == 0, 'global constructors are not run by the image')
        expect(FLOPPY_LOAD + elf.sym('_stacks') + CPU0_STACK <= LOW_MEMORY_TOP,
               'image data and CPU 0 stack do not fit below 640 KiB when loaded at 64 KiB')
    if errors:
        fail(f'{args.check}: ' + '; '.join(errors))
    print(f'{args.check}: header fields agree with the sections')


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--header', help='linked 16-bit header (ELF)')
    p.add_argument('--image', help='linked 32-bit image (ELF)')
    p.add_argument('-o', '--output')
    p.add_argument('--check', metavar='FILE', help='check a finished image file')
    args = p.parse_args()
    if args.check:
        check(args)
    elif args.header and args.image and args.output:
        build(args)
    else:
        p.error('give --header, --image and -o, or --check FILE')


if __name__ == '__main__':
    main()
