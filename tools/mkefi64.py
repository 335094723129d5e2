#!/usr/bin/env python3
"""Turns the linked 64-bit UEFI entry (boot/efi64/, an ELF64 file linked at
0) into the PE32+ application BOOTX64.EFI, and checks such a file.

    0x0000  headers: DOS header (the PE offset at 0x3C), PE signature, COFF
            header, PE32+ optional header, section table (1 KiB)
    0x0400  .text   code and read-only data (the program's image among them)
            .data   initialised data; its virtual size covers the
                    zero-initialised data
            .reloc  base relocations (64-bit), or one empty block
            .osrel  os-release text
            .sbat   SBAT text

ELF addresses are the relative virtual addresses. Relocation records of
absolute addresses (R_X86_64_RELATIVE) become DIR64 base relocations; any
other record is refused. --check re-reads a finished file and rejects one
whose header fields disagree with its sections.
"""
import argparse
import struct
import sys

from elf64 import Elf64
from mkimage import OSREL, SBAT

HEADER_SIZE = 0x400
PE_OFFSET = 0x40
FILE_ALIGN = 0x200
SECT_ALIGN = 0x1000
IMAGE_BASE = 0
OPT_HEADER_SIZE = 0xF0
MACHINE_X64 = 0x8664
# Executable, line numbers and local symbols stripped, large address aware,
# debug information stripped.
COFF_CHARACTERISTICS = 0x022E
SUBSYSTEM_EFI_APPLICATION = 10
DLL_NX_COMPAT = 0x0100
R_X86_64_RELATIVE = 8
REL_BASED_ABSOLUTE, REL_BASED_DIR64 = 0, 10
TEXT_CHARS, DATA_CHARS, RDATA_CHARS = 0x60000020, 0xC0000040, 0x40000040


def align(v, a):
    return (v + a - 1) // a * a


def fail(msg):
    sys.exit(f'mkefi64: {msg}')


def base_relocations(places):
    """The .reloc section body: one block per 4 KiB page with relocations."""
    if not places:
        return struct.pack('<IIH', 0, 10, 0)
    out = b''
    pages = sorted({p & ~0xFFF for p in places})
    for page in pages:
        entries = [REL_BASED_DIR64 << 12 | (p & 0xFFF) for p in sorted(places) if p & ~0xFFF == page]
        if len(entries) % 2:
            entries.append(REL_BASED_ABSOLUTE << 12)
        out += struct.pack('<II', page, 8 + 2 * len(entries)) + struct.pack(f'<{len(entries)}H', *entries)
    return out


def build(args):
    elf = Elf64(args.elf)
    if elf.machine != 62:
        fail('not an x86-64 link')
    text_start, etext, edata, end = elf.sym('_text'), elf.sym('_etext'), elf.sym('_edata'), elf.sym('_end')
    if text_start != SECT_ALIGN or etext % SECT_ALIGN:
        fail('.text must start at 0x1000 and end on a page boundary')
    image = bytearray(elf.memory_image(0, edata))
    places = []
    for off, rtype, addend in elf.relocations():
        if rtype != R_X86_64_RELATIVE:
            fail(f'relocation type {rtype} at {off:#x} cannot become a PE base relocation')
        if not text_start <= off < edata - 7:
            fail(f'relocation at {off:#x} outside the loaded image')
        struct.pack_into('<Q', image, off, IMAGE_BASE + addend)
        places.append(off)
    relocs = base_relocations(places)

    text_size = etext - text_start
    data_file = align(edata - etext, FILE_ALIGN)
    data_vsize = end - etext
    reloc_va = align(end, SECT_ALIGN)
    reloc_file = align(len(relocs), FILE_ALIGN)
    osrel_va = reloc_va + align(len(relocs), SECT_ALIGN)
    sbat_va = osrel_va + SECT_ALIGN
    image_size = sbat_va + align(len(SBAT), SECT_ALIGN)
    sections = [
        # name, virtual size, virtual address, raw size, characteristics, bytes
        (b'.text', text_size, text_start, text_size, TEXT_CHARS, image[text_start:etext]),
        (b'.data', data_vsize, etext, data_file, DATA_CHARS, bytes(image[etext:edata]).ljust(data_file, b'\0')),
        (b'.reloc', len(relocs), reloc_va, reloc_file, RDATA_CHARS, relocs.ljust(reloc_file, b'\0')),
        (b'.osrel', len(OSREL), osrel_va, FILE_ALIGN, RDATA_CHARS, OSREL.ljust(FILE_ALIGN, b'\0')),
        (b'.sbat', len(SBAT), sbat_va, FILE_ALIGN, RDATA_CHARS, SBAT.ljust(FILE_ALIGN, b'\0')),
    ]
    entry = elf.sym('efi64_entry')
    init_data = sum(s[1] for s in sections[1:])

    h = bytearray(HEADER_SIZE)
    h[0:2] = b'MZ'
    struct.pack_into('<I', h, 0x3C, PE_OFFSET)
    coff = b'PE\0\0' + struct.pack('<HHIIIHH', MACHINE_X64, len(sections), 0, 0, 0, OPT_HEADER_SIZE,
                                   COFF_CHARACTERISTICS)
    opt = struct.pack('<HBBIIIII', 0x20B, 2, 20, text_size, init_data, 0, entry, text_start)
    opt += struct.pack('<QIIHHHHHHIIIIHHQQQQII', IMAGE_BASE, SECT_ALIGN, FILE_ALIGN, 0, 0, 0, 0, 0, 0, 0,
                       image_size, HEADER_SIZE, 0, SUBSYSTEM_EFI_APPLICATION, DLL_NX_COMPAT, 0, 0, 0, 0, 0, 16)
    dirs = [(0, 0)] * 16
    dirs[5] = (reloc_va, len(relocs))
    opt += b''.join(struct.pack('<II', va, size) for va, size in dirs)
    assert len(opt) == OPT_HEADER_SIZE
    table = b''
    raw = HEADER_SIZE
    for name, vsize, va, rawsize, chars, _ in sections:
        table += struct.pack('<8sIIIIIIHHI', name, vsize, va, rawsize, raw, 0, 0, 0, 0, chars)
        raw += rawsize
    hdr = coff + opt + table
    if PE_OFFSET + len(hdr) > HEADER_SIZE:
        fail('headers do not fit')
    h[PE_OFFSET:PE_OFFSET + len(hdr)] = hdr
    out = bytes(h) + b''.join(s[5] for s in sections)
    with open(args.output, 'wb') as f:
        f.write(out)
    print(f'{args.output}: {len(out):#x} bytes, .text {text_size:#x}, .data {data_file:#x} in the file '
          f'({data_vsize:#x} in memory), {len(places)} base relocations')


def check(args):
    """Every header field that describes the file must agree with it."""
    with open(args.check, 'rb') as f:
        d = f.read()
    errors = []

    def expect(cond, msg):
        if not cond:
            errors.append(msg)

    expect(d[:2] == b'MZ', 'no MZ signature')
    pe = struct.unpack_from('<I', d, 0x3C)[0]
    expect(d[pe:pe + 4] == b'PE\0\0', 'PE signature')
    machine, nsect, _, _, _, optsize, chars = struct.unpack_from('<HHIIIHH', d, pe + 4)
    expect(machine == MACHINE_X64 and optsize == OPT_HEADER_SIZE, 'COFF machine or optional header size')
    expect(chars & 0x0002 and not chars & 0x0001, 'not an executable image with relocations')
    opt = pe + 24
    magic, _, _, size_code, size_init, _, entry, base_code = struct.unpack_from('<HBBIIIII', d, opt)
    (image_base, salign, falign, *_vers, image_size, hdr_size, _ck, subsystem, _dll, _sr, _sc, _hr, _hc, _lf,
     ndirs) = struct.unpack_from('<QIIHHHHHHIIIIHHQQQQII', d, opt + 24)
    expect(magic == 0x20B and subsystem == SUBSYSTEM_EFI_APPLICATION and ndirs == 16,
           'optional header magic, subsystem or directory count')
    expect(salign == SECT_ALIGN and falign == FILE_ALIGN and hdr_size % FILE_ALIGN == 0, 'alignment fields')
    dirs = [struct.unpack_from('<II', d, opt + 112 + 8 * i) for i in range(16)]
    sects = {}
    sect_off = opt + optsize
    expect(sect_off + 40 * nsect <= hdr_size, 'section table beyond the headers')
    prev_file, prev_va = hdr_size, hdr_size
    for i in range(nsect):
        name, vsize, va, rawsize, rawoff, _, _, _, _, sch = struct.unpack_from('<8sIIIIIIHHI', d, sect_off + 40 * i)
        name = name.rstrip(b'\0').decode()
        sects[name] = (vsize, va, rawsize, rawoff, sch)
        expect(rawoff == prev_file, f'{name} does not follow the previous section in the file')
        expect(va >= prev_va and va % SECT_ALIGN == 0, f'{name} virtual address')
        expect(rawsize % FILE_ALIGN == 0 and rawsize <= align(vsize, FILE_ALIGN), f'{name} raw size')
        prev_file, prev_va = rawoff + rawsize, va + align(vsize, SECT_ALIGN)
    # A signature (sbsign) is appended after the last section.
    cert_va, cert_size = dirs[4]
    expect(prev_file == len(d) or (cert_va == prev_file and cert_va + cert_size == len(d)),
           'sections do not end at the end of the file')
    expect(image_size == prev_va, 'SizeOfImage')
    text, data, reloc = sects.get('.text'), sects.get('.data'), sects.get('.reloc')
    expect(text is not None and data is not None and reloc is not None, 'missing .text, .data or .reloc')
    if text and data:
        expect(size_code == text[0] and base_code == text[1], 'SizeOfCode / BaseOfCode')
        expect(text[4] == TEXT_CHARS and data[4] == DATA_CHARS, 'section characteristics')
        expect(size_init == sum(s[0] for n, s in sects.items() if n != '.text'), 'SizeOfInitializedData')
        expect(text[1] <= entry < text[1] + text[0], 'entry point outside .text')
    if reloc:
        expect(dirs[5] == (reloc[1], reloc[0]), 'base relocation directory')
        body = d[reloc[3]:reloc[3] + reloc[0]]
        pos = 0
        while pos + 8 <= len(body):
            page, size = struct.unpack_from('<II', body, pos)
            expect(size >= 8 and size % 2 == 0 and pos + size <= len(body), 'base relocation block size')
            if size < 8:
                break
            for k in range(pos + 8, pos + size, 2):
                e = struct.unpack_from('<H', body, k)[0]
                expect(e >> 12 in (REL_BASED_ABSOLUTE, REL_BASED_DIR64), 'base relocation type')
                if e >> 12 == REL_BASED_DIR64 and text and data:
                    expect(text[1] <= page + (e & 0xFFF) < data[1] + data[0] - 7, 'base relocation place')
            pos += size
        expect(pos == len(body), 'base relocation blocks do not fill .reloc')
    s = sects.get('.sbat')
    expect(s is not None and d[s[3]:s[3] + s[0]] == SBAT, '.sbat text')
    o = sects.get('.osrel')
    expect(o is not None and d[o[3]:o[3] + o[0]] == OSREL, '.osrel text')

    if args.elf and text and data:
        elf = Elf64(args.elf)
        expect(entry == elf.sym('efi64_entry'), 'entry point is not efi64_entry')
        expect(image_base == IMAGE_BASE, 'image base')
        expect(data[1] + data[0] == elf.sym('_end'), '.data does not cover the zero-initialised data')
        places = {off for off, _, _ in elf.relocations()}
        body = bytearray(elf.memory_image(0, elf.sym('_edata')))
        for off, _, addend in elf.relocations():
            struct.pack_into('<Q', body, off, IMAGE_BASE + addend)
        in_file = d[text[3]:text[3] + text[0]] + d[data[3]:data[3] + elf.sym('_edata') - data[1]]
        expect(in_file == bytes(body[text[1]:elf.sym('_edata')]), 'file body differs from the link')
        payload = elf.sym('kv_payload')
        p = payload - text[1] + text[3]
        expect(d[p + 0x202:p + 0x206] == b'HdrS', 'the carried image has no boot protocol header')
        if places:
            expect(reloc and reloc[0] > 10, 'relocation records but no base relocations')
    if errors:
        fail(f'{args.check}: ' + '; '.join(errors))
    print(f'{args.check}: header fields agree with the sections')


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--elf', help='linked 64-bit UEFI entry (ELF64)')
    p.add_argument('-o', '--output')
    p.add_argument('--check', metavar='FILE', help='check a finished PE32+ file')
    args = p.parse_args()
    if args.check:
        check(args)
    elif args.elf and args.output:
        build(args)
    else:
        p.error('give --elf and -o, or --check FILE')


if __name__ == '__main__':
    main()
