// The halting barrier wait's fixed instruction sequence.
//
// A waiter is woken by an NMI from the last arriver. That NMI may arrive
// after the waiter's decrement but before its HLT; the interrupt handler then
// looks at the interrupted instruction: at the JZ (0x74) followed by HLT
// (0xF4) it resumes 3 bytes further, at the HLT it resumes 1 byte further,
// and just after a HLT it simply returns. So the sequence must be exactly:
// locked decrement, two-byte JZ to the last-arriver path, HLT, RET.
// Only CPUs that are not the last arriver ever receive that NMI, and they
// return "not last" (EAX is cleared before the decrement).
#include "engine/barrier.h"

__asm__(
    ".text\n"
    ".globl barrier_dec_and_halt\n"
    ".hidden barrier_dec_and_halt\n"
    ".type barrier_dec_and_halt, @function\n"
    "barrier_dec_and_halt:\n"
    "    movl 4(%esp), %edx\n"
    "    xorl %eax, %eax\n"
    "    lock; decl (%edx)\n"
    "    .byte 0x74, 0x02\n"      // jz 1f (two bytes, over HLT and RET)
    "    hlt\n"
    "    ret\n"
    "1:  movl $1, %eax\n"
    "    ret\n"
    ".size barrier_dec_and_halt, . - barrier_dec_and_halt\n");
