// run_on_stack: the old stack pointer is kept in EBP, which the callee
// preserves, so the return needs nothing from the new stack.
#include "platform/stack_switch.h"

__asm__(
    ".text\n"
    ".globl run_on_stack\n"
    ".hidden run_on_stack\n"
    ".type run_on_stack, @function\n"
    "run_on_stack:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    movl 8(%ebp), %eax\n"     // fn
    "    movl 12(%ebp), %ecx\n"    // arg
    "    movl 16(%ebp), %esp\n"    // top
    "    subl $12, %esp\n"         // 16-byte aligned at the call
    "    pushl %ecx\n"
    "    call *%eax\n"
    "    movl %ebp, %esp\n"
    "    popl %ebp\n"
    "    ret\n"
    ".size run_on_stack, . - run_on_stack\n");
