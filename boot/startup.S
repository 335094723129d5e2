/*
 * 32-bit entry code: the Linux-protocol entry, the EFI handover and PE
 * entries, the common entry `startup` that every CPU passes on every entry
 * (first boot, other CPUs, after a program move), the interrupt stubs and
 * the initial descriptor and page tables.
 *
 * The image is position-independent and linked at 0. EBX holds the run-time
 * address of the global offset table; data is reached @GOTOFF from it.
 */
#define SEL_CODE64  0x08
#define SEL_CODE32  0x10
#define SEL_DATA    0x18
#define NUM_VECTORS 20

    .section .text.entry, "ax"
    .code32

    .globl startup32
    .hidden startup32
startup32:                              /* _start + 0x00 */
    cld
    cli
    movl 0x214(%esi), %edi              /* code32_start: our load address */
    addl $0x3F, %edi
    jmp startup

    .org 0x10
    .globl efi_handover
    .hidden efi_handover
efi_handover:                           /* _start + 0x10 */
    popl %eax                           /* return address (not used) */
    popl %ecx                           /* image handle */
    popl %edx                           /* system table */
    popl %esi                           /* boot_params, may be null */
    andl $~15, %esp
    subl $4, %esp
    pushl %esi
    pushl %edx
    pushl %ecx
    call efi_setup
    movl %eax, %esi
    movl 0x214(%esi), %edi
    addl $0x3F, %edi
    jmp startup

    .org 0x3F
    .globl startup
    .hidden startup
startup:                                /* _start + 0x3F; EDI = this address */
    cld
    cli
    movl %edi, %ebx
    addl $_GLOBAL_OFFSET_TABLE_+[.-startup], %ebx

    /* 1. Serialise arriving CPUs: they share boot_stack until step 3. */
1:  lock btsl $0, startup_lock@GOTOFF(%ebx)
    jnc 2f
    pause
    jmp 1b
2:  leal (boot_stack + 64)@GOTOFF(%ebx), %esp

    /* 2. First entry: remember the boot parameters, look for long mode. */
    cmpl $1, first_boot@GOTOFF(%ebx)
    jne 3f
    movl %esi, boot_params_addr@GOTOFF(%ebx)
    pushl %ebx
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb 4f
    movl $0x80000001, %eax
    cpuid
    btl $29, %edx
    jnc 4f
    popl %ebx
    movl $1, use_long_mode@GOTOFF(%ebx)
    jmp 3f
4:  popl %ebx
3:
    /* 3. This CPU's own stack. */
    call _Z14smp_my_cpu_numv              /* int smp_my_cpu_num(void) */
    shll $11, %eax
    leal _stacks@GOTOFF(%ebx), %esp
    addl $0x3FF0, %esp
    addl %eax, %esp

    /* 4. Our own GDT, then reload every segment register from it. */
    leal gdt@GOTOFF(%ebx), %eax
    movl %eax, (gdt_descr + 2)@GOTOFF(%ebx)
    lgdt gdt_descr@GOTOFF(%ebx)
    leal .Lreloaded@GOTOFF(%ebx), %eax
    pushl $SEL_CODE32
    pushl %eax
    lret
.Lreloaded:
    movw $SEL_DATA, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss

    /* 5. IDT: 8-byte gates to the 32-bit stubs, or 16-byte gates to the
     * 64-bit stubs when we run in long mode's compatibility mode. */
    leal startup32@GOTOFF(%ebx), %edx
    leal idt@GOTOFF(%ebx), %edi
    xorl %ecx, %ecx
    cmpl $0, use_long_mode@GOTOFF(%ebx)
    jne .Lidt64
.Lidt32:
    movl stub32_offsets@GOTOFF(%ebx,%ecx,4), %eax
    addl %edx, %eax
    movw %ax, 0(%edi)
    movw $SEL_CODE32, 2(%edi)
    movw $0x8E00, 4(%edi)
    shrl $16, %eax
    movw %ax, 6(%edi)
    addl $8, %edi
    incl %ecx
    cmpl $NUM_VECTORS, %ecx
    jb .Lidt32
    movw $(NUM_VECTORS * 8 - 1), idt_descr@GOTOFF(%ebx)
    jmp .Lidt_load
.Lidt64:
    movl stub64_offsets@GOTOFF(%ebx,%ecx,4), %eax
    addl %edx, %eax
    movw %ax, 0(%edi)
    movw $SEL_CODE64, 2(%edi)
    movw $0x8E00, 4(%edi)
    shrl $16, %eax
    movw %ax, 6(%edi)
    movl $0, 8(%edi)
    movl $0, 12(%edi)
    addl $16, %edi
    incl %ecx
    cmpl $NUM_VECTORS, %ecx
    jb .Lidt64
    movw $(NUM_VECTORS * 16 - 1), idt_descr@GOTOFF(%ebx)
    leal int_handler32@GOTOFF(%ebx), %eax
    movl %eax, handler_farptr@GOTOFF(%ebx)
    movw $SEL_CODE32, (handler_farptr + 4)@GOTOFF(%ebx)
.Lidt_load:
    leal idt@GOTOFF(%ebx), %eax
    movl %eax, (idt_descr + 2)@GOTOFF(%ebx)
    lidt idt_descr@GOTOFF(%ebx)

    /* 6. First entry: clear the zero-initialised data (not the stacks). */
    cmpl $1, first_boot@GOTOFF(%ebx)
    jne 5f
    leal _bss@GOTOFF(%ebx), %edi
    leal _stacks@GOTOFF(%ebx), %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb
    movl $0, first_boot@GOTOFF(%ebx)
5:
    /* 7. The FPU, and SSE for the test loops that use it: they check
     * CR4.OSFXSR before taking the vector path. */
    fwait
    fninit
    pushl %ebx
    movl $1, %eax
    cpuid
    popl %ebx
    movl %edx, %ecx
    andl $0x05000000, %ecx              /* FXSR (bit 24) and SSE2 (bit 26) */
    cmpl $0x05000000, %ecx
    jne 1f
    movl %cr0, %eax
    andl $~0x4, %eax                    /* EM off */
    orl $0x2, %eax                      /* MP on */
    movl %eax, %cr0
    movl %cr4, %eax
    orl $0x600, %eax                    /* OSFXSR, OSXMMEXCPT */
    movl %eax, %cr4
    /* AVX as well, for the test loops that use AVX2 (they check XCR0):
     * CR4.OSXSAVE and XCR0's x87, SSE and AVX state, when the CPU has XSAVE
     * and AVX and its XSAVE area takes that state. */
    pushl %ebx
    movl $1, %eax
    cpuid
    popl %ebx
    testl $(1 << 26), %ecx              /* XSAVE */
    jz 1f
    testl $(1 << 28), %ecx              /* AVX */
    jz 1f
    pushl %ebx
    xorl %eax, %eax
    cpuid
    popl %ebx
    cmpl $0xD, %eax
    jb 1f
    pushl %ebx
    movl $0xD, %eax
    xorl %ecx, %ecx
    cpuid
    popl %ebx
    andl $7, %eax
    cmpl $7, %eax
    jne 1f
    movl %cr4, %eax
    orl $0x40000, %eax                  /* OSXSAVE */
    movl %eax, %cr4
    xorl %ecx, %ecx
    xgetbv
    orl $7, %eax
    xsetbv
1:

    /* 8. Fix stored pointers for where we run now. */
    call reloc

    /* 9. Paging: PAE (or long mode's compatibility mode) with the identity
     * map of the first 4 GiB; no paging at all without PAE. */
    movl %cr0, %eax
    andl $0x7FFEFFFF, %eax
    movl %eax, %cr0
    pushl %ebx
    movl $1, %eax
    cpuid
    popl %ebx
    btl $6, %edx
    jnc .Lno_pae
    movl %cr4, %eax
    orl $0x20, %eax
    movl %eax, %cr4
    leal pdp@GOTOFF(%ebx), %eax
    cmpl $0, use_long_mode@GOTOFF(%ebx)
    je 6f
    movl %eax, %esi
    movl $0xC0000080, %ecx
    rdmsr
    orl $0x100, %eax
    wrmsr
    leal pml4@GOTOFF(%ebx), %esi
    movl %esi, %eax
6:  movl %eax, %cr3
    movl %cr0, %eax
    orl $0x80000001, %eax
    movl %eax, %cr0
    jmp 7f
7:
.Lno_pae:
    /* 10. */
    movl $0, startup_lock@GOTOFF(%ebx)
    call main

    /* 11. main never returns; if it does, report it like an interrupt. */
    pushfl
    pushl %cs
    call 8f
8:  pushl $0
    pushl $0x101
    jmp int_common32

/* reloc(): walks our dynamic section (GOT[0] holds its link address) and
 * applies the relocation records for the current load address. Malformed
 * records stop the CPU with a breakpoint trap. */
    .globl reloc
    .hidden reloc
reloc:
    pushl %ebx
    call 1f
1:  popl %ebx
    addl $_GLOBAL_OFFSET_TABLE_+[.-1b], %ebx
    pushl (%ebx)
    leal reloc_applied_base@GOTOFF(%ebx), %eax
    pushl %eax
    leal startup32@GOTOFF(%ebx), %eax
    pushl %eax
    call reloc_process
    addl $12, %esp
    popl %ebx
    testl %eax, %eax
    jz 2f
    int3
2:  ret

/* PE entry: UEFI calls it as a function (return address, image handle,
 * system table); go on as the EFI handover entry with no boot_params. */
    .globl efi_boot
    .hidden efi_boot
efi_boot:
    popl %eax
    popl %ecx
    popl %edx
    pushl $0
    pushl %edx
    pushl %ecx
    pushl %eax
    jmp efi_handover

/* ---------------- interrupt entry ---------------- */

.macro STUB32 n
stub32_\n:
  .if (\n != 8) && (\n != 10) && (\n != 11) && (\n != 12) && (\n != 13) && (\n != 14) && (\n != 17)
    pushl $0
  .endif
    pushl $\n
    jmp int_common32
.endm

    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
    STUB32 \n
    .endr

/* Frame: vector, error code, EIP, CS, EFLAGS. */
int_common32:
    pushl %ebp
    leal 24(%esp), %ebp                 /* interrupted stack: above EFLAGS */
    pushl %ebp
    pushl %cs                           /* a near call after CS = far call */
    call int_handler32
    addl $4, %esp
    popl %ebp
    addl $8, %esp
    iret

/* The common handler, reached by a far call in both modes: saves the
 * registers as trap_regs, calls interrupt() and restores them, so changes the
 * handler makes take effect. */
int_handler32:
    pushl %esi
    pushl %edi
    pushl %edx
    pushl %ecx
    pushl %ebx
    pushl %eax
    pushl %ss
    pushl %es
    pushl %ds
    movl %esp, %eax
    cld
    pushl %eax
    call interrupt
    addl $4, %esp
    popl %ds
    popl %es
    addl $4, %esp                       /* SS stays */
    popl %eax
    popl %ebx
    popl %ecx
    popl %edx
    popl %edi
    popl %esi
    lret

    .code64
.macro STUB64 n
stub64_\n:
  .if (\n != 8) && (\n != 10) && (\n != 11) && (\n != 12) && (\n != 13) && (\n != 14) && (\n != 17)
    pushq $0
  .endif
    pushq $\n
    jmp int_common64
.endm

    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
    STUB64 \n
    .endr

/* 64-bit frame: vector, error code, RIP, CS, RFLAGS, RSP, SS (8 bytes each).
 * Below them we lay the same 32-bit frame the protected-mode path builds:
 * interrupted stack, EBP, vector, error code, EIP, CS, EFLAGS. */
int_common64:
    subq $16, %rsp
    movl %eax, 0(%rsp)
    movl 16(%rsp), %eax
    movl %eax, 8(%rsp)
    movl 24(%rsp), %eax
    movl %eax, 12(%rsp)
    movl 32(%rsp), %eax
    movl %eax, 16(%rsp)
    movl 40(%rsp), %eax
    movl %eax, 20(%rsp)
    movl 48(%rsp), %eax
    movl %eax, 24(%rsp)
    movl 0(%rsp), %eax
    movl %ebp, 4(%rsp)
    leaq 72(%rsp), %rbp                 /* above the SS slot */
    movl %ebp, 0(%rsp)
    lcall *handler_farptr(%rip)
    movl 4(%rsp), %ebp
    addq $32, %rsp
    iretq
    .code32

/* Far pointer (offset, selector) to int_handler32, filled at run time; kept
 * in this section so the 64-bit code reaches it RIP-relative. */
    .balign 8
handler_farptr:
    .long 0
    .word 0, 0

    .balign 4
stub32_offsets:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
    .long stub32_\n - startup32
    .endr
stub64_offsets:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
    .long stub64_\n - startup32
    .endr

/* ---------------- data ---------------- */

    .section .data.pagetables, "aw"
    .balign 4096
    .globl pml4, pdp, pd0, pd1, pd2, pd3
    .hidden pml4, pdp, pd0, pd1, pd2, pd3
pml4:
    .long pdp + 0x03, 0
    .fill 511, 8, 0
pdp:
    .long pd0 + 0x01, 0
    .long pd1 + 0x01, 0
    .long pd2 + 0x01, 0
    .long pd3 + 0x01, 0
    .fill 508, 8, 0
.macro PD gib
    .set i, 0
    .rept 512
    .long ((\gib << 30) + (i << 21)) | 0x83, 0
    .set i, i + 1
    .endr
.endm
pd0: PD 0
pd1: PD 1
pd2: PD 2
pd3: PD 3

    .section .data, "aw"
    .balign 16
    .globl gdt
    .hidden gdt
gdt:
    .quad 0
    .quad 0x00209A0000000000            /* 0x08: 64-bit code */
    .quad 0x00CF9A000000FFFF            /* 0x10: flat 32-bit code */
    .quad 0x00CF92000000FFFF            /* 0x18: flat 32-bit data */
gdt_end:
    .word 0
gdt_descr:
    .word gdt_end - gdt - 1
    .long 0
    .word 0
idt_descr:
    .word 0
    .long 0

    .balign 16
    .globl idt
    .hidden idt
idt:
    .fill NUM_VECTORS * 2, 8, 0

    .balign 4
    .globl startup_lock, first_boot, use_long_mode, boot_params_addr
    .hidden startup_lock, first_boot, use_long_mode, boot_params_addr
startup_lock:       .long 0
first_boot:         .long 1
use_long_mode:      .long 0
boot_params_addr:   .long 0

    .section .bss.boot_stack, "aw", @nobits
    .balign 16
boot_stack:
    .skip 64

    .section .note.GNU-stack, "", @progbits
