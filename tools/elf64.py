"""Just enough of an ELF64 reader for the 64-bit UEFI entry's tool:
sections, symbols and RELA relocation records."""
import struct


class Elf64:
    def __init__(self, path):
        with open(path, 'rb') as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b'\x7fELF' or d[4] != 2 or d[5] != 1:
            raise ValueError(f'{path}: not a little-endian ELF64 file')
        (self.type, self.machine, _, self.entry, _, shoff, _, _, _, _, shentsize, shnum,
         shstrndx) = struct.unpack_from('<HHIQQQIHHHHHH', d, 16)
        self.sections = []
        for i in range(shnum):
            name, stype, flags, addr, off, size, link, info, align, entsize = struct.unpack_from(
                '<IIQQQQIIQQ', d, shoff + i * shentsize)
            self.sections.append(dict(name_off=name, type=stype, flags=flags, addr=addr, offset=off,
                                      size=size, link=link, info=info, entsize=entsize))
        strtab = self.sections[shstrndx]
        for s in self.sections:
            s['name'] = self._str(strtab['offset'] + s['name_off'])
        self.symbols = {}
        for s in self.sections:
            if s['type'] != 2:  # SHT_SYMTAB
                continue
            names = self.sections[s['link']]
            for j in range(s['size'] // 24):
                n, info, other, shndx, value, size = struct.unpack_from('<IBBHQQ', d, s['offset'] + j * 24)
                nm = self._str(names['offset'] + n)
                if nm:
                    self.symbols.setdefault(nm, value)

    def _str(self, off):
        end = self.data.index(b'\0', off)
        return self.data[off:end].decode()

    def section(self, name):
        for s in self.sections:
            if s['name'] == name:
                return s
        return None

    def sym(self, name):
        if name not in self.symbols:
            raise KeyError(f'symbol {name} missing from the link')
        return self.symbols[name]

    def bytes_of(self, s):
        return self.data[s['offset']:s['offset'] + s['size']]

    def memory_image(self, start, end):
        """Bytes of the loaded (SHF_ALLOC, not NOBITS) sections in [start, end)."""
        out = bytearray(end - start)
        for s in self.sections:
            if s['type'] != 8 and (s['flags'] & 2) and s['size']:  # SHF_ALLOC, not NOBITS
                a, b = max(s['addr'], start), min(s['addr'] + s['size'], end)
                if a < b:
                    out[a - start:b - start] = self.data[s['offset'] + a - s['addr']:s['offset'] + b - s['addr']]
        return bytes(out)

    def relocations(self):
        """(offset, type, addend) of every record in the SHT_RELA sections."""
        out = []
        for s in self.sections:
            if s['type'] != 4 or not (s['flags'] & 2):  # SHT_RELA, allocated (dynamic)
                continue
            for j in range(s['size'] // 24):
                off, info, addend = struct.unpack_from('<QQq', self.data, s['offset'] + j * 24)
                out.append((off, info & 0xFFFFFFFF, addend))
        return out
