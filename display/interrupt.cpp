// Unexpected interrupt report.

#include "display/interrupt.h"

#include "boot/boot.h"
#include "config/keyboard.h"
#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/barrier.h"
#include "engine/test.h"
#include "hwinfo/cpuid.h"
#include "lib/cpuid_bits.h"
#include "platform/deadline.h"
#include "platform/hw.h"
#include "platform/hwctrl.h"
#include "platform/smp.h"

const char *const exception_names[20] = {
    "Divide by 0", "Debug",       "NMI",         "Breakpoint", "Overflow",    "Bounds",     "Invalid Op",
    "No FPU",      "Double fault", "Seg overrun", "Invalid TSS", "Seg fault",  "Stack fault", "Gen prot.",
    "Page fault",  "Reserved",    "FPU error",   "Alignment",  "Machine chk", "SIMD FPE",
};

#define VECTOR_NMI 2
#define VECTOR_GP 13
#define VECTOR_PF 14
#define OP_HLT 0xF4
#define OP_JZ_SHORT 0x74
#define LONG_MODE_RIP_SLOT 40   // bytes below ESP: RIP of the 64-bit frame
// Long enough for an error line that another CPU is sending to finish.
#define LOCK_WAIT_US 100000

// Never null: a pointer that starts as an image address is covered by the
// image's relocation records, so a program move adjusts whatever function
// it holds by then. One set at run time into a null pointer would be left
// pointing into the old copy.
static bool no_log(const trap_regs *, const char *, uint32_t, int) { return false; }
static interrupt_log_fn interrupt_log = no_log;
// Only the first CPU to report writes the log line.
static volatile uint8_t interrupt_logged = 0;

void interrupt_set_log(interrupt_log_fn log)
{
    interrupt_log = log != nullptr ? log : no_log;
    interrupt_logged = 0;
}

#ifdef KV_HOST
uintptr_t interrupt_memory_base = 0;
static inline uintptr_t trap_address(uint32_t addr) { return interrupt_memory_base + addr; }
#else
static inline uintptr_t trap_address(uint32_t addr) { return addr; }
#endif

static inline uint8_t trap_byte(uint32_t addr)
{
    return *(const uint8_t *)trap_address(addr);
}

static inline uint32_t trap_word(uint32_t addr)
{
    const uint8_t *p = (const uint8_t *)trap_address(addr);
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Moves the resume address on by n bytes. With the 64-bit entry stubs the
// interrupt return takes it from the 64-bit frame, whose RIP lies below the
// copy the frame record holds.
static void advance_return(trap_regs *regs, uint32_t n)
{
    if (cpuid_info.ext_features_edx & CPUID_EXT_EDX_LM) {
        uint32_t *slot = (uint32_t *)trap_address(regs->esp - LONG_MODE_RIP_SLOT);
        *slot += n;
    }
    regs->eip += n;
}

// The report's register rows: the segment and control registers in the
// first column, the general registers from column 25. The labels are held in
// the table itself, so it is plain data.
struct reg_row {
    uint8_t row, col;
    char label[5];
    uint32_t trap_regs::*field;
};
static constexpr reg_row REG_ROWS[] = {
    {13, 0, "  IP", &trap_regs::eip},  {14, 0, "  CS", &trap_regs::cs},   {15, 0, "Flag", &trap_regs::eflags},
    {16, 0, "Code", &trap_regs::code}, {17, 0, "  DS", &trap_regs::ds},   {18, 0, "  ES", &trap_regs::es},
    {19, 0, "  SS", &trap_regs::ss},   {12, 25, "eax", &trap_regs::eax},  {13, 25, "ebx", &trap_regs::ebx},
    {14, 25, "ecx", &trap_regs::ecx},  {15, 25, "edx", &trap_regs::edx},  {16, 25, "edi", &trap_regs::edi},
    {17, 25, "esi", &trap_regs::esi},  {18, 25, "ebp", &trap_regs::ebp},  {19, 25, "esp", &trap_regs::esp},
};

static void report(trap_regs *regs, uint32_t cr2)
{
    if (error_mutex != nullptr) {
        // Taken, it stays taken: the other CPUs' error lines stop. Held by a
        // CPU that is sending an error line, it is given a moment to finish
        // so the two lines do not mix; held for good (by this CPU, or one
        // that reports too), the report goes on regardless.
        spinlock_t *m = error_mutex;
        if (!spin_try_lock(m)) (void)poll_until(LOCK_WAIT_US, [m] { return spin_try_lock(m); });
    }
    int cpu = smp_my_cpu_num();
    clear_message_area();
    printf(10, 0, "Unexpected interrupt on CPU %i", cpu);
    if (regs->vect < 20) {
        printf(12, 0, "Type: %s", exception_names[regs->vect]);
    } else {
        printf(12, 0, "Type: %i", regs->vect);
    }
    for (const reg_row &r : REG_ROWS) printf(r.row, r.col, "%s: %08x", r.label, regs->*r.field);
    if (regs->vect == VECTOR_PF) {
        printf(19, 0, " Addr: %08x", cr2);   // in place of SS
    }

    prints(10, 50, "Stack:");
    for (int i = 11; i >= 0; i--) {
        uint32_t a = regs->esp + 4 * (uint32_t)i;
        printf(22 - i, 50, "%08x %08x", a, trap_word(a));
    }
    prints(21, 0, "CS:IP:");
    for (int i = 0; i < 12; i++) {
        printf(21, 7 + 3 * i, "%02x", trap_byte(regs->eip + (uint32_t)i));
    }
    clear_screen_region(24, 0, 24, 79);
    prints(24, 0, "Press any key to reboot...");
    bool unattended = false;
    if (atomic_xchg8(&interrupt_logged, 1) == 0) {
        unattended = interrupt_log(regs, regs->vect < 20 ? exception_names[regs->vect] : nullptr, cr2, cpu);
    }
    // A machine watched only over the serial line sees the report too.
    if (enable_tty) {
        tty_send_region(10, 0, 24, 79);
    }
    reboot_after_key(unattended);
}

void reboot_after_key(bool unattended)
{
    // A person is waited for as long as it takes (not a poll of hardware);
    // an unattended machine only as long as someone watching would look.
    deadline d = deadline_after_us(UNATTENDED_REBOOT_WAIT_US);
    while (get_key() == 0) {
        if (unattended && deadline_expired(d)) {
            break;
        }
    }
    reboot();
}

extern "C" void interrupt(trap_regs *regs)
{
    uint32_t cr2 = cr2_read();
    uint32_t ip = regs->eip;
    if (regs->vect == VECTOR_NMI) {
        if (trap_byte(ip - 1) == OP_HLT) {
            return;   // woken from the halt of a barrier wait
        }
        // Woken just before halting: step over the halt so that the waiter
        // does not sleep again for a wake-up that has already come.
        if (trap_byte(ip) == OP_JZ_SHORT && trap_byte(ip + 2) == OP_HLT) {
            advance_return(regs, 3);
            return;
        }
        if (trap_byte(ip) == OP_HLT) {
            advance_return(regs, 1);
            return;
        }
    } else if (regs->vect == VECTOR_GP) {
        if (trap_byte(ip) == 0x0F && trap_byte(ip + 1) == 0x32) {
            // RDMSR of a register this CPU does not have reads as 0.
            advance_return(regs, 2);
            regs->eax = 0;
            regs->edx = 0;
            print_char(0, 79, '*');
            return;
        }
    }
    report(regs, cr2);
}
