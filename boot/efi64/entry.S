/*
 * The 64-bit UEFI entry's machine code: the PE entry point, the hand-over
 * from long mode to the program's 32-bit entry, and the program's image
 * itself (the file built as build/korvandell.bin), carried as read-only data.
 */
    .text
    .code64

/* UEFI calls the entry point in the Microsoft x64 convention: RCX = image
 * handle, RDX = system table. RDI and RSI are the caller's there and ours
 * in the System V convention the C++ code uses; the other registers that
 * both conventions preserve are saved by that code. */
    .globl efi64_entry
    .hidden efi64_entry
efi64_entry:
    pushq %rdi
    pushq %rsi
    subq $8, %rsp
    movq %rcx, %rdi
    movq %rdx, %rsi
    call efi64_main
    addq $8, %rsp
    popq %rsi
    popq %rdi
    ret

/* efi64_leave(page, entry, boot_params, stack_top, cr3, code): runs from
 * this file's code after boot services have ended. It switches to the stack
 * in the hand-over page (below 4 GiB, mapped by both sets of page tables)
 * and to our own page tables (CR3 = R8), which map this code where it is
 * and 0..4 GiB one to one and executable, and jumps to the copy of
 * efi64_handover at R9 with RDI, RSI, RDX and RCX as they came. */
    .globl efi64_leave, efi64_leave_end
    .hidden efi64_leave, efi64_leave_end
efi64_leave:
    cli
    movq %rcx, %rsp
    movq %r8, %cr3
    jmp *%r9
efi64_leave_end:

/* efi64_handover(page, entry, boot_params, stack_top), copied into the
 * hand-over page below 4 GiB and run there, on our page tables:
 * RDI = that page (our GDT at +0, its descriptor at +0x20), ESI = the 32-bit
 * entry (the image's load address), EDX = the boot parameters, ECX = the
 * stack top in the page. It leaves long mode as the Intel SDM's steps for
 * switching out of IA-32e mode have it (compatibility mode, paging off,
 * EFER.LME off) and jumps to the entry in flat 32-bit
 * protected mode with interrupts off and ESI = the boot parameters, as a
 * Linux boot protocol loader does. Position-independent: it only refers to
 * itself relative to RIP. */
    .globl efi64_handover, efi64_handover_end
    .hidden efi64_handover, efi64_handover_end
efi64_handover:
    cli
    lgdt 0x20(%rdi)
    movq %cr4, %rax
    andq $~0x20000, %rax                /* CR4.PCIDE must be off to turn paging off */
    movq %rax, %cr4
    movl %esi, %ebx                     /* entry */
    movl %edx, %esi                     /* boot parameters */
    movl %ecx, %ebp                     /* stack top */
    movq %rcx, %rsp                     /* a stack below 4 GiB before the code turns 32-bit */
    leaq 1f(%rip), %rax
    pushq $0x10                         /* flat 32-bit code */
    pushq %rax
    lretq
    .code32
1:  movl %cr0, %eax
    andl $0x7FFFFFFF, %eax              /* paging off: the CPU leaves long mode */
    movl %eax, %cr0
    jmp 2f
2:  movl $0xC0000080, %ecx
    rdmsr
    andl $~0x100, %eax                  /* EFER.LME */
    wrmsr
    xorl %eax, %eax
    movl %eax, %cr4                     /* PAE and whatever else the firmware turned on */
    movl $0x18, %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    movl %ebp, %esp
    cld
    jmp *%ebx
efi64_handover_end:
    .code64

    .section .rodata.payload, "a"
    .balign 16
    .globl kv_payload, kv_payload_end
    .hidden kv_payload, kv_payload_end
kv_payload:
    .incbin KV_PAYLOAD
kv_payload_end:

    .section .note.GNU-stack, "", @progbits
