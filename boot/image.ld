/* The 32-bit image, linked at 0 as position-independent code. The entry code
 * applies the R_386_RELATIVE records in .rel.dyn for wherever it runs.
 * Text (code, read-only data, dynamic symbols and relocations) is padded to a
 * page so that data starts on a page boundary in the file and in memory; the
 * PE section table and the Linux header sizes come from these symbols. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(startup32)

SECTIONS
{
    . = 0;
    .text : {
        _start = .;
        KEEP(*(.text.entry))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }
    .rel.dyn : { *(.rel.dyn) *(.rel.*) }
    .rel.plt : { *(.rel.plt) }
    . = ALIGN(0x1000);
    _etext = .;

    .data : {
        _data = .;
        KEEP(*(.data.pagetables))
        *(.data .data.*)
    }
    .dynamic : { *(.dynamic) }
    .got : { *(.got) }
    .got.plt : { *(.got.plt) }
    .init_array : { *(.init_array .init_array.*) }
    . = ALIGN(16);
    _edata = .;

    .bss (NOLOAD) : {
        _bss = .;
        KEEP(*(.bss.boot_stack))
        *(.bss .bss.*)
        *(COMMON)
    }
    . = ALIGN(0x1000);
    _stacks = .;
    /* CPU 0: 16 KiB; CPU n > 0: 2 KiB at 0x3800 + n * 0x800, up to CPU 511. */
    . += 0x3800 + 512 * 0x800;
    _end = .;

    /DISCARD/ : {
        *(.note*) *(.comment*) *(.eh_frame*) *(.interp) *(.plt) *(.plt.*) *(.fini_array*)
    }
}
