// The machine-readable serial log.
//
// Lines are built in one buffer and sent synchronously. Errors come from any
// CPU under error_mutex; every other event comes from CPU 0 or the master
// while the other CPUs wait at a barrier, so the buffer needs no lock.
#include "export/serial_log.h"

#include "config/options.h"
#include "display/tty.h"
#include "engine/test.h"
#include "errors/error_data.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/spd.h"
#include "lib/bits.h"
#include "platform/hw.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/timers.h"
#include "version.h"

// Builds one-line KVLOG records with a small bounded formatter and sends them to the serial
// terminal. log_begin_line writes the header and aims the formatter at log_line, the caller
// appends its fields, and log_finish closes the line and sends it; as the buffer is shared, one
// line must be finished before the next is begun. serial_log_start sets the time base, then
// serial_log_run_start writes the machine facts and sets log_active. Events, ticks, errors and
// warnings wait for that flag, while interrupt and fatal lines need just enable_tty_log, so a
// failure during start-up is still reported.
char log_line[LOG_LINE_SIZE];
bool log_active = false;
bool log_error_sent = false;
uint64_t log_start_tsc = 0;
// An absolute TSC value. It starts at zero, so the first tick of a run is logged at once.
uint64_t log_next_tick_tsc = 0;
int32_t log_pass_ticks = 0;
int32_t log_test_ticks = 0;
char *log_limit = nullptr;

// The position advances even when the character is dropped, so callers can append without checking
// for space; log_finish later pulls an overrun position back to the limit.
static char *put_char(char *pos, char c)
{
    if (pos < log_limit) *pos = c;
    return pos + 1;
}

static char *put_number(char *pos, uint32_t value, unsigned base, bool negative, int min_digits)
{
    // Digits come out lowest first and are printed in reverse. Twelve places are enough for the
    // two bases in use: a 32-bit value has at most 10 decimal or 8 hex digits.
    char digits[12];
    int n = 0;
    // The test is at the bottom so that zero still yields one digit.
    do {
        uint32_t d = value % base;
        digits[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0);
    if (negative) {
        pos = put_char(pos, '-');
        min_digits--;   // the sign takes one place of the width
    }
    // With "%04i" and -5 the sign lowers min_digits to 3, two zeros are added, and the text is
    // "-005".
    for (int i = n; i < min_digits; i++) pos = put_char(pos, '0');
    while (n > 0) pos = put_char(pos, digits[--n]);
    return pos;
}

char *log_format(char *pos, const char *fmt, va_list args)
{
    // Numbers are fetched as 32-bit arguments and there are no length modifiers, so a caller must
    // cast 64-bit values down first.
    for (const char *f = fmt; *f != '\0'; f++) {
        if (*f != '%') {
            pos = put_char(pos, *f);
            continue;
        }
        f++;
        bool zero = false;
        int width = 0;
        if (*f == '0') {
            zero = true;
            f++;
        }
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        // A width without the '0' flag is parsed but has no effect; there is no padding with
        // spaces.
        int min_digits = zero ? width : 0;
        switch (*f) {
        // A lone '%' ends the format. Returning here keeps the loop's f++ from stepping over the
        // terminator.
        case '\0':
            return pos;
        case 's': {
            const char *s = va_arg(args, const char *);
            if (s == nullptr) s = "";
            while (*s) pos = put_char(pos, *s++);
            break;
        }
        case 'i': {
            int32_t v = va_arg(args, int32_t);
            // Negating in unsigned arithmetic also covers INT32_MIN, whose magnitude 2147483648
            // does not fit in an int32_t.
            uint32_t mag = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
            pos = put_number(pos, mag, 10, v < 0, min_digits);
            break;
        }
        case 'u':
            pos = put_number(pos, va_arg(args, uint32_t), 10, false, min_digits);
            break;
        case 'x':
            pos = put_number(pos, va_arg(args, uint32_t), 16, false, min_digits);
            break;
        default:   // '%' and anything unknown are copied as they are
            pos = put_char(pos, *f);
            break;
        }
    }
    return pos;
}

char *log_sprintf(char *pos, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    pos = log_format(pos, fmt, args);
    va_end(args);
    return pos;
}

char *log_begin_line(const char *event)
{
    log_limit = log_line + LOG_LINE_LIMIT;
    uint64_t tenths = 0;
    // One tenth of a second is 100 ms of TSC clocks. At 3000000 clocks per ms, a difference of
    // 4500000000 gives 15 tenths, printed as ts=1.5. Without a calibrated clock the stamp stays
    // 0.0 and the division by zero is avoided.
    if (clks_per_msec != 0) tenths = (tsc_read() - log_start_tsc) / ((uint64_t)clks_per_msec * 100);
    return log_sprintf(log_line, "KVLOG ts=%u.%u ev=%s", (uint32_t)(tenths / 10), (uint32_t)(tenths % 10), event);
}

// True while a line is on its way out; an interrupt report that cuts into
// it starts its own line first.
static volatile bool log_sending = false;

static void log_finish(char *pos)
{
    // An overlong line is cut here, which can cost it a closing quote. CR, LF and the terminator
    // then take indexes 253 to 255, exactly the end of the buffer.
    char *end = pos < log_limit ? pos : log_limit;
    end[0] = '\r';
    end[1] = '\n';
    end[2] = '\0';
    // Raised just around the send, and volatile so that the stores are kept for an interrupt
    // handler that cuts in between them.
    log_sending = true;
    tty_send_string(log_line);
    log_sending = false;
}

// The header ends without a space, so fmt has to begin with one before its first field.
void log_emit(const char *event, const char *fmt, ...)
{
    char *pos = log_begin_line(event);
    va_list args;
    va_start(args, fmt);
    pos = log_format(pos, fmt, args);
    va_end(args);
    log_finish(pos);
}

const char *test_short_name(int test)
{
    // The result lives in this one buffer and is overwritten by the next call. The copy stops at
    // 39 characters to leave room for the terminator.
    static char name[40];
    const char *src = test_list[test].name;
    if (*src == '[') src++;
    int n = 0;
    while (n < 39 && src[n] != '\0' && src[n] != ']') {
        name[n] = src[n];
        n++;
    }
    while (n > 0 && name[n - 1] == ' ') n--;
    name[n] = '\0';
    return name;
}

// "untested" when nothing was tested (in the pass, or in the whole run):
// that never passes.
static const char *log_status(uint64_t pages_tested)
{
    // Errors outrank coverage: the status is "fail" even if pages_tested is zero.
    if (error_count != 0) return "fail";
    return pages_tested != 0 ? "pass" : "untested";
}

void serial_log_start(void)
{
    if (!enable_tty_log) return;
    // Taken before the first line is built, so that line is stamped close to 0.0.
    if (clks_per_msec != 0) log_start_tsc = tsc_read();
    log_emit("start", " version=" KV_VERSION_FULL " arch=x32");
}

static void log_spd_slot(const spd_record &r)
{
    char *pos = log_begin_line("spd");
    pos = log_sprintf(pos, " slot=%i size_mb=%u type=%s freq=%u ecc=%i", (int32_t)r.slot, r.size_mb, r.type,
                      (uint32_t)r.freq, (int32_t)r.ecc);
    // A zero code writes no maker field; a code without a known name is written as a hex number
    // instead.
    if (r.mfg_code != 0) {
        const char *mfg = get_jep106_name(r.mfg_code);
        if (mfg != nullptr)
            pos = log_sprintf(pos, " mfg=\"%s\"", mfg);
        else
            pos = log_sprintf(pos, " mfg_id=0x%x", (uint32_t)r.mfg_code);
    }
    if (r.part_number[0] != '\0') pos = log_sprintf(pos, " sku=\"%s\"", r.part_number);
    log_finish(pos);
}

void serial_log_run_start(void)
{
    if (!enable_tty_log) return;
    rtc_time t;
    if (rtc_get_time(&t))
        log_emit("info", " rtc=\"%04i-%02i-%02i %02i:%02i:%02i\"", t.year, t.month, t.day, t.hour, t.minute,
                 t.second);
    if (cpu_model != nullptr && cpu_model[0] != '\0') log_emit("info", " cpu=\"%s\"", cpu_model);
    const char *maker = nullptr, *product = nullptr;
    get_smbios_board_info(&maker, &product);
    if (maker != nullptr && product != nullptr) log_emit("info", " board=\"%s %s\"", maker, product);
    const char *sys_serial = nullptr, *board_serial = nullptr;
    get_smbios_serial_info(&sys_serial, &board_serial);
    if (sys_serial != nullptr) log_emit("info", " sys_serial=\"%s\"", sys_serial);
    if (board_serial != nullptr) log_emit("info", " board_serial=\"%s\"", board_serial);
    // Pages are 4 KiB, so 256 of them make one MiB: 262144 pages are logged as mem_mb=1024.
    log_emit("info", " mem_mb=%u", num_pm_pages / 256);
    // Timings read from the memory controller take precedence; the ram values are a fallback and
    // need both a frequency and a CAS latency.
    if (imc.freq != 0) {
        log_emit("info", " imc=%s-%u cas=%u%s-%u-%u-%u", imc.type, (uint32_t)imc.freq, (uint32_t)imc.tCL,
                 imc.tCL_dec ? ".5" : "", (uint32_t)imc.tRCD, (uint32_t)imc.tRP, (uint32_t)imc.tRAS);
    } else if (ram.freq != 0 && ram.tCL != 0) {
        log_emit("info", " ram=%s-%u cas=%u%s-%u-%u-%u", ram.type, (uint32_t)ram.freq, (uint32_t)ram.tCL,
                 ram.tCL_half ? ".5" : "", (uint32_t)ram.tRCD, (uint32_t)ram.tRP, (uint32_t)ram.tRAS);
    }
    for (int slot = 0; slot < 8; slot++) {
        if (spd_slot_cache[slot].present) log_spd_slot(spd_slot_cache[slot]);
    }
    // Set last, so that pass, test and error lines cannot come before the machine facts.
    log_active = true;
}

void serial_log_event(int code)
{
    if (!log_active) return;
    switch (code) {
    case SERIAL_LOG_PASS_START:
        log_pass_ticks = 0;
        log_emit("pass_start", " pass=%i", pass_num);
        break;
    case SERIAL_LOG_PASS_END:
        log_emit("pass_end", " pass=%i errors=%u status=%s", pass_num, (uint32_t)error_count,
                 log_status(pass_pages_tested));
        break;
    case SERIAL_LOG_TEST_START:
        log_test_ticks = 0;
        // Re-arms serial_log_error, which reports just the first error after this point.
        log_error_sent = false;
        log_emit("test_start", " test=%i name=\"%s\"", test_num, test_short_name(test_num));
        break;
    case SERIAL_LOG_TEST_END:
        log_emit("test_end", " test=%i errors=%i", test_num, test_list[test_num].errors);
        break;
    }
}

void serial_log_done(void)
{
    if (!log_active) return;
    // pass_num counts from zero, so a run that ends in pass 1 reports passes=2.
    log_emit("done", " passes=%i status=%s", pass_num + 1, log_status(run_pages_tested));
}

void serial_log_tick(void)
{
    if (!log_active || clks_per_msec == 0) return;
    // Counted before the time check, so the percentages stay right although few ticks produce a
    // line.
    log_pass_ticks++;
    log_test_ticks++;
    uint64_t now = tsc_read();
    if (now < log_next_tick_tsc) return;
    // The next deadline is measured from now and not from the old deadline, so a long gap does not
    // cause a burst of late lines.
    log_next_tick_tsc = now + (uint64_t)10000 * clks_per_msec;
    // The first pass has its own expected tick counts; later passes share the second set.
    int k = pass_num == 0 ? 0 : 1;
    log_emit("tick", " pass=%i pass_pct=%i test=%i test_pct=%i errors=%u", pass_num,
             percent_of(log_pass_ticks, ticks_per_pass[k]), test_num,
             percent_of(log_test_ticks, ticks_per_test[k][test_num]), (uint32_t)error_count);
}

void serial_log_error(const char *type_name, uint32_t page, uint32_t offset, uint32_t expected, uint32_t actual)
{
    if (!log_active || log_error_sent) return;
    log_error_sent = true;
    char *pos = log_begin_line("error");
    // "%x%03x" joins page and offset into one address: page 0x12345 with offset 0x4 prints
    // 0x12345004. The offset must be below 0x1000 for this to hold.
    pos = log_sprintf(pos, " type=%s test=%i cpu=%i addr=0x%x%03x expect=0x%x actual=0x%x", type_name, test_num,
                      smp_my_cpu_num(), page, offset, expected, actual);
    // The memory module of the address, where the firmware's tables tell.
    const char *module = dmi_locator_for((uint64_t)page << 12 | offset);
    if (module != nullptr) pos = log_sprintf(pos, " dimm=\"%s\"", module);
    log_finish(pos);
}

bool serial_log_interrupt(const trap_regs *regs, const char *type_name, uint32_t cr2, int cpu)
{
    constexpr uint32_t VECTOR_PAGE_FAULT = 14;
    if (!enable_tty_log) return false;
    // Ends the half-sent line on the wire. This report then reuses log_line, so the text of the
    // interrupted line is overwritten.
    if (log_sending) tty_send_string("\r\n");
    char *pos = log_begin_line("interrupt");
    pos = log_sprintf(pos, " cpu=%i vector=%u", cpu, regs->vect);
    if (type_name != nullptr) pos = log_sprintf(pos, " type=\"%s\"", type_name);
    pos = log_sprintf(pos, " code=0x%x eip=0x%x cs=0x%x eflags=0x%x esp=0x%x", regs->code, regs->eip, regs->cs,
                      regs->eflags, regs->esp);
    // CR2 holds the faulting address for a page fault; for other vectors it would be stale, so the
    // field is left out.
    if (regs->vect == VECTOR_PAGE_FAULT) pos = log_sprintf(pos, " addr=0x%x", cr2);
    log_finish(pos);
    return log_max_passes > 0;
}

bool serial_log_fatal(const char *fmt, ...)
{
    if (!enable_tty_log) return false;
    char *pos = log_begin_line("fatal");
    pos = log_sprintf(pos, " msg=\"");
    va_list args;
    va_start(args, fmt);
    pos = log_format(pos, fmt, args);
    va_end(args);
    // The closing quote goes through the same bounded formatter, so a message that fills the line
    // loses it.
    log_finish(log_sprintf(pos, "\""));
    return log_max_passes > 0;
}

void serial_log_warning(const char *fmt, ...)
{
    // Warnings raised before serial_log_run_start has finished are dropped.
    if (!log_active) return;
    char *pos = log_begin_line("warning");
    pos = log_sprintf(pos, " msg=\"");
    va_list args;
    va_start(args, fmt);
    pos = log_format(pos, fmt, args);
    va_end(args);
    log_finish(log_sprintf(pos, "\""));
}
