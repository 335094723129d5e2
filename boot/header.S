/*
 * The first 4 KiB of the image file: the floppy boot sector, the Linux boot
 * protocol set-up header, the 16-bit set-up code with its GDT, the version
 * text and room for the PE/COFF header (written by tools/mkimage.py, which
 * also fills syssize and init_size from the link).
 *
 * Offsets here are file offsets. The boot sector runs at 0x07C0:0000; the
 * set-up code runs with CS:0 at file offset 0x200, so its data references
 * subtract SETUP.
 */
#include "version.h"

    .code16
    .text

#define SETUP       0x200
#define BP          0x0E00          /* boot parameters record, CS-relative in the set-up */
#define BP_E820_N   (BP + 0x1E8)
#define BP_E820     (BP + 0x2D0)
#define SETUP_STACK 0x6000          /* CS-relative; above the record, below the image on the floppy path */
#define SCRATCH     0x3F00          /* free bytes above the record, boot sector only */
#define DPT         (SCRATCH + 0x00)
#define V_SPT       (SCRATCH + 0x10)
#define V_LEFT      (SCRATCH + 0x12)
#define V_SECT      (SCRATCH + 0x14)
#define V_HEAD      (SCRATCH + 0x15)
#define V_TRACK     (SCRATCH + 0x16)

    .globl _hdr
_hdr:
/* ---------------- boot sector (BIOS loads it at 0x7C00) ---------------- */
    .byte 'M', 'Z'                  /* dec %bp; pop %dx: harmless */
    ljmp $0x07C0, $bs_start         /* fixes CS: lands at 0x07C0:0x0007 */
bs_start:
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw $0x8400, %sp
    sti
    movw $msg_loading, %si
    movw $8, %cx
    call bs_print
    jmp bs_main

    .org 0x3C
    .long 0x471                     /* offset of the PE header */

bs_main:
    /* Copy the diskette parameter table and raise its sectors per track, so
     * multi-sector reads of an 18-sector track are allowed. */
    pushw %ds
    xorw %ax, %ax
    movw %ax, %ds
    ldsw 0x78, %si
    movw $DPT, %di
    movw $12, %cx
    cld
    rep movsb
    popw %ds
    movb $18, DPT + 4
    pushw %ds
    xorw %ax, %ax
    movw %ax, %ds
    movw $DPT, 0x78
    movw $0x07C0, 0x7A
    popw %ds
    call bs_reset

bs_load_setup:
    movw $0x0200, %bx
    movw $0x0207, %ax               /* read 7 sectors */
    movw $0x0002, %cx               /* cylinder 0, sector 2 */
    xorw %dx, %dx                   /* head 0, drive 0 */
    int $0x13
    jnc bs_setup_ok
    call bs_error
    jmp bs_load_setup

bs_setup_ok:
    /* Sectors per track: 18 if sector 18 reads, else 15, else 9. */
    movw $0x1000, %ax
    movw %ax, %es
    movw $18, %cx
    call bs_try_sector
    jnc bs_spt
    movw $15, %cx
    call bs_try_sector
    jnc bs_spt
    movw $9, %cx
bs_spt:
    movw %cx, V_SPT
    movw %ds, %ax
    movw %ax, %es
    movw $(0x460), %si
    movw $16, %cx
    call bs_print

    /* The 32-bit image: syssize paragraphs from sector 9 of track 0 on. */
    movl 0x1F4, %eax
    addl $31, %eax
    shrl $5, %eax
    movw %ax, V_LEFT
    movb $9, V_SECT
    movb $0, V_HEAD
    movb $0, V_TRACK
    movw $0x1000, %ax
    movw %ax, %es
    xorw %bx, %bx
bs_read_loop:
    movw V_LEFT, %ax
    testw %ax, %ax
    jz bs_loaded
    movw V_SPT, %cx                 /* sectors left on this track */
    subb V_SECT, %cl
    incw %cx
    cmpw %ax, %cx
    jbe 1f
    movw %ax, %cx
1:  movw %bx, %ax                   /* do not cross a 64 KiB boundary */
    negw %ax
    shrw $9, %ax
    jnz 2f
    movw $128, %ax
2:  cmpw %ax, %cx
    jbe 3f
    movw %ax, %cx
3:  movw %cx, %ax
    movb $0x02, %ah
    movb V_SECT, %cl
    movb V_TRACK, %ch
    movb V_HEAD, %dh
    xorb %dl, %dl
    pushw %ax
    int $0x13
    jnc 4f
    popw %dx                        /* drop the request: AX holds the BIOS status */
    call bs_error
    jmp bs_read_loop
4:  popw %ax
    pushw %ax
    pushw %bx
    movw $0x0E2E, %ax               /* '.' */
    xorw %bx, %bx
    int $0x10
    popw %bx
    popw %ax
    xorb %ah, %ah
    subw %ax, V_LEFT
    addb %al, V_SECT
    shlw $9, %ax
    addw %ax, %bx
    jnz 5f
    movw %es, %dx
    addw $0x1000, %dx
    movw %dx, %es
5:  movb V_SECT, %al
    cmpb V_SPT, %al
    jbe bs_read_loop
    movb $1, V_SECT
    xorb $1, V_HEAD
    jnz bs_read_loop
    incb V_TRACK
    jmp bs_read_loop

bs_loaded:
    movw $0x3F2, %dx
    xorb %al, %al
    outb %al, %dx                   /* floppy motor off */
    movb $0x01, %ah
    movw $0x2000, %cx
    int $0x10                       /* hide the cursor */
    call bs_newline
    movl $0x10000, 0x214            /* code32_start: where we put the image */
    ljmp $0x07E0, $0

/* CX = sector to try on track 0; carry set when it cannot be read. */
bs_try_sector:
    pushw %cx
    xorw %bx, %bx
    movw $0x0201, %ax
    xorw %dx, %dx
    int $0x13
    popw %cx
    ret

bs_error:
    pushw %ax
    call bs_newline
    popw %ax
    movw $4, %cx
1:  rolw $4, %ax
    pushw %ax
    andb $0x0F, %al
    addb $'0', %al
    cmpb $'9', %al
    jbe 2f
    addb $7, %al
2:  movb $0x0E, %ah
    pushw %bx
    xorw %bx, %bx
    int $0x10
    popw %bx
    popw %ax
    loop 1b
bs_reset:
    xorw %ax, %ax
    xorw %dx, %dx
    int $0x13
    ret

bs_newline:
    movw $msg_newline, %si
    movw $2, %cx
/* SI = text in this segment, CX = its length: BIOS write string at the cursor. */
bs_print:
    pushw %es
    pushw %ds
    popw %es
    pushw %cx
    movb $0x03, %ah
    xorb %bh, %bh
    int $0x10
    popw %cx
    movw %si, %bp
    movw $0x1301, %ax
    movw $0x0007, %bx
    int $0x10
    popw %es
    ret

msg_loading:  .ascii "Loading "
msg_newline:  .byte 13, 10

/* ---------------- Linux boot protocol set-up header ---------------- */
    .org 0x1F1
    .byte 7                         /* setup_sects */
    .word 0                         /* root_flags */
    .long 0                         /* syssize: filled from the link */
    .word 0                         /* ram_size */
    .word 0                         /* vid_mode */
    .word 0                         /* root_dev */
    .word 0xAA55                    /* boot_flag */
/* 0x200 */
    .byte 0xEB, setup_code - 0x202  /* jump over the header */
    .ascii "HdrS"
    .word 0x020C                    /* protocol 2.12 */
    .long 0                         /* realmode_swtch */
    .word 0x1000                    /* start_sys_seg */
    .word 0x0260                    /* kernel_version -> 0x460 */
    .byte 0                         /* type_of_loader */
    .byte 0x01                      /* loadflags: loaded high */
    .word 0                         /* setup_move_size */
    .long 0x100000                  /* code32_start */
    .long 0                         /* ramdisk_image */
    .long 0                         /* ramdisk_size */
    .long 0                         /* bootsect_kludge */
    .word 0                         /* heap_end_ptr */
    .byte 0, 0                      /* ext_loader_ver, ext_loader_type */
    .long 0                         /* cmd_line_ptr */
    .long 0xFFFFFFFF                /* initrd_addr_max */
    .long 0x1000                    /* kernel_alignment */
    .byte 0                         /* relocatable_kernel */
    .byte 12                        /* min_alignment */
    .word 0x0004                    /* xloadflags: 32-bit EFI handover */
    .long 4095                      /* cmdline_size: longest line without its NUL */
    .long 0                         /* hardware_subarch */
    .quad 0                         /* hardware_subarch_data */
    .long 0, 0                      /* payload_offset, payload_length */
    .quad 0                         /* setup_data */
    .quad 0x100000                  /* pref_address */
    .long 0                         /* init_size: filled from the link */
    .long 0x10                      /* handover_offset */

/* ---------------- 16-bit set-up code (CS:0 = file offset 0x200) ---------------- */
    .org 0x268
setup_code:
    /* DS = ES = SS with a stack of our own below 32 KiB of the set-up
     * segment: some BIOSes' INT 15h handlers address the saved registers
     * through DS with the full ESP, so a loader's stack in another segment
     * (or with a non-zero upper ESP) makes them fail every call. */
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    cli
    movw %ax, %ss
    movl $SETUP_STACK, %esp
    sti
    cld
    movw $BP, %di
    movw $0x800, %cx
    xorw %ax, %ax
    rep stosw

    /* Memory map from INT 15h E820. */
    movw $BP_E820, %di
    xorl %ebx, %ebx
e820_next:
    movl $0xE820, %eax
    movl $0x534D4150, %edx          /* "SMAP" */
    movl $20, %ecx
    pushw %di
    int $0x15
    popw %di
    jc e820_done
    cmpl $0x534D4150, %eax
    jne e820_done
    incb BP_E820_N
    addw $20, %di
    cmpb $128, BP_E820_N
    jae e820_done
    testl %ebx, %ebx
    jnz e820_next
e820_done:
    cmpb $0, BP_E820_N
    jne apm_off

    /* No E820: E801 (CX:DX, or AX:BX when both are 0), else AH=88h. An
     * answer no BIOS can mean is refused like a carry: more than 15 MiB
     * between 1 and 16 MiB (which includes AX handed back as 0xE801), more
     * than reaches 4 GiB above 16 MiB, or 88h's function number unchanged.
     * Without an answer only the first 640 KiB are recorded. */
    movl $0xE801, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    int $0x15
    jc mem88
    movw %cx, %si
    orw %dx, %si
    jnz 1f
    movw %ax, %cx
    movw %bx, %dx
1:  cmpw $0x3C00, %cx
    ja mem88
    cmpw $0xFF00, %dx
    jbe mem_build
mem88:
    movw $0x8800, %ax
    int $0x15
    movw %ax, %cx
    jc 2f
    cmpw $0x8800, %cx
    jne 3f
2:  xorw %cx, %cx
3:  xorw %dx, %dx
mem_build:
    movw $BP_E820, %di
    xorl %eax, %eax                 /* [0, 640 KiB) */
    movl $0xA0000, %ebx
    call add_range
    movzwl %cx, %ebx                /* 1 MiB .. 16 MiB, in KiB */
    testl %ebx, %ebx
    jz 1f
    shll $10, %ebx
    movl $0x100000, %eax
    call add_range
1:  movzwl %dx, %ebx                /* above 16 MiB, in 64 KiB blocks */
    testl %ebx, %ebx
    jz apm_off
    shll $16, %ebx
    movl $0x1000000, %eax
    call add_range
    jmp apm_off

/* EAX = start, EBX = size: one usable E820 record at ES:DI, DI advanced. */
add_range:
    stosl
    xorl %eax, %eax
    stosl
    xchgl %eax, %ebx
    stosl
    xchgl %eax, %ebx
    stosl
    incl %eax
    stosl
    incb BP_E820_N
    ret

apm_off:
    movw $0x5300, %ax
    xorw %bx, %bx
    int $0x15
    jc a20
    cmpw $0x504D, %bx               /* "PM" */
    jne a20
    movw $0x5304, %ax
    xorw %bx, %bx
    int $0x15
    movw $0x5301, %ax
    xorw %bx, %bx
    int $0x15
    jc a20
    movw $0x5308, %ax
    movw $0xFFFF, %bx
    xorw %cx, %cx
    int $0x15

a20:
    cli
    movb $0x80, %al
    outb %al, $0x70                 /* NMI off */
    inb $0x92, %al
    cmpb $0xFF, %al
    je 1f
    orb $0x02, %al
    andb $0xFE, %al
    outb %al, $0x92
1:  call kbc_wait
    jc enter_pm
    movb $0xD1, %al
    outb %al, $0x64
    call kbc_wait
    movb $0xDF, %al
    outb %al, $0x60
    call kbc_wait

enter_pm:
    xorl %eax, %eax
    movw %cs, %ax
    shll $4, %eax
    addl %eax, setup_gdt_descr + 2 - SETUP
    lgdtl setup_gdt_descr - SETUP
    lidtl setup_idt_descr - SETUP
    movl %eax, %esi
    addl $BP, %esi
    movl 0x214 - SETUP, %ecx        /* code32_start */
    movl %ecx, pm_jump_addr - SETUP
    movl %ecx, BP + 0x214
    movl 0x228 - SETUP, %ecx        /* cmd_line_ptr */
    movl %ecx, BP + 0x228
    movl 0x238 - SETUP, %ecx        /* cmdline_size */
    movl %ecx, BP + 0x238
    movl %cr0, %eax
    orb $1, %al
    movl %eax, %cr0
    movw $0x18, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    .byte 0x66, 0xEA                /* ljmpl $0x10, code32_start */
pm_jump_addr:
    .long 0
    .word 0x10

/* Waits (bounded) until the keyboard controller's input buffer is empty,
 * draining its output; carry set when there is no controller (0xFF). Every
 * round counts, so a controller that never stops offering bytes cannot hold
 * the start-up. */
kbc_wait:
    movl $100000, %ecx
1:  inb $0x64, %al
    cmpb $0xFF, %al
    je 3f
    testb $0x03, %al
    jz 4f
    testb $0x01, %al
    jz 2f
    inb $0x60, %al
2:  decl %ecx
    jnz 1b
4:  clc
    ret
3:  stc
    ret

    .org 0x430
setup_gdt:
    .quad 0
    .quad 0
    .quad 0x00C09A0000007FFF        /* 0x10: code, base 0, 128 MiB */
    .quad 0x00C0920000007FFF        /* 0x18: data, base 0, 128 MiB */
    .org 0x452
setup_gdt_descr:
    .word 0x1F
    .long setup_gdt - SETUP         /* CS is added at run time */
    .org 0x45A
setup_idt_descr:
    .word 0
    .long 0
    .org 0x460
    .ascii "Korvandell v", KV_VERSION
    .byte 0
    /* 0x471: PE header, written by tools/mkimage.py */
    .org 0x1000
