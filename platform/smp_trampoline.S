// Real-mode start-up code for the other CPUs. smp_start copies these 80
// bytes to offset 0 of a page below 1 MiB and fills in, in the copy, the far
// jump target and the entry address (both the run-time address of
// `startup`) and the base of the GDT descriptor (the program's main GDT).
// A start-up IPI makes a CPU run it in real mode with CS = page << 8, IP 0.
//
// Layout, fixed because smp_start writes into it:
//   0x3A  far jump 0x10:target, 32-bit target field at 0x3C
//   0x46  GDT descriptor: limit 0x1F, 32-bit base at 0x48
//   0x4C  ap_startup_addr

    .section .text
    .code16
    .globl ap_trampoline
    .globl ap_trampoline_end
ap_trampoline:
    cli
    cld
    movw    %cs, %ax
    movw    %ax, %ds                    // the page's own data
    lgdtl   ap_gdt_descr - ap_trampoline
    movl    ap_startup_addr - ap_trampoline, %edi   // `startup` wants its own address in EDI
    movl    %cr0, %eax
    orb     $1, %al                     // protected mode, paging stays off
    movl    %eax, %cr0
    movw    $0x18, %ax                  // flat 32-bit data
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ax, %fs
    movw    %ax, %gs
    movw    %ax, %ss
    .fill   0x3A - (. - ap_trampoline), 1, 0x90
ap_far_jump:
    .byte   0x66, 0xEA                  // ljmpl $0x10, $target
    .long   0
    .word   0x10
    .fill   0x46 - (. - ap_trampoline), 1, 0
ap_gdt_descr:
    .word   0x1F
    .long   0
ap_startup_addr:
    .long   0
ap_trampoline_end:

    .if (ap_far_jump - ap_trampoline) != 0x3A
    .error "trampoline far jump moved"
    .endif
    .if (ap_gdt_descr - ap_trampoline) != 0x46
    .error "trampoline GDT descriptor moved"
    .endif
    .if (ap_trampoline_end - ap_trampoline) != 0x50
    .error "trampoline size changed"
    .endif

    .code32
