/* BOOTX64.EFI before tools/mkefi64.py turns it into a PE32+ file: linked at
 * 0 as position-independent code, so that ELF addresses are the PE relative
 * virtual addresses. The PE headers take the first page; code and read-only
 * data (the program's image among them) make the PE .text section, data and
 * zero-initialised data the .data section. Relocation records of absolute
 * addresses, if any, become PE base relocations. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(efi64_entry)

SECTIONS
{
    . = 0x1000;
    .text : {
        _text = .;
        *(.text .text.*)
        *(.rodata .rodata.*)
    }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }
    .rela.dyn : { *(.rela.*) }
    . = ALIGN(0x1000);
    _etext = .;

    .data : {
        _data = .;
        *(.data .data.*)
    }
    .dynamic : { *(.dynamic) }
    .got : { *(.got) *(.got.plt) }
    . = ALIGN(16);
    _edata = .;

    .bss (NOLOAD) : {
        *(.bss .bss.*)
        *(COMMON)
    }
    . = ALIGN(16);
    _end = .;

    /DISCARD/ : {
        *(.note*) *(.comment*) *(.eh_frame*) *(.interp) *(.plt) *(.plt.*) *(.init_array*) *(.fini_array*)
    }
}
