// Error recording and statistics.
#include "errors/error.h"

#include "config/options.h"
#include "display/layout.h"
#include "display/print.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/barrier.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "errors/badram.h"
#include "errors/error_data.h"
#include "errors/error_display.h"
#include "export/serial_log.h"
#include "hwinfo/memctrl.h"
#include "lib/bits.h"
#include "platform/stack_switch.h"

// error_mutex is null until the barriers are allocated; before then only
// the boot CPU runs.
static void error_lock()
{
    if (error_mutex) spin_lock(error_mutex);
}

static void error_unlock()
{
    if (error_mutex) spin_unlock(error_mutex);
}

void error_init()
{
    uint32_t mode = error_stats.last_error_mode;
    error_stats = {0xFFFFFFFFu, 0xFFF, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, mode};
    error_count = 0;
    error_list_count = 0;
    error_list_unlisted = 0;
    badram_run_init();
}

bool update_error_stats(uint32_t page, uint32_t offset, uintptr_t addr, uint32_t xor_mask)
{
    error_stats_t &s = error_stats;
    bool changed = false;
    if (page < s.low_page) {
        s.low_page = page;
        s.low_offset = offset;
        changed = true;
    } else if (page == s.low_page && offset < s.low_offset) {
        s.low_offset = offset;
        changed = true;
    }
    if (page > s.high_page) {
        s.high_page = page;
        s.high_offset = offset;
        changed = true;
    } else if (page == s.high_page && offset > s.high_offset) {
        s.high_offset = offset;
        changed = true;
    }
    int bits = popcount32(xor_mask);
    // Counted only while error_count can still grow, so the average of the
    // summary stays the bits per counted error.
    if (bits > 0 && error_count <= ERROR_COUNT_MAX - 1) s.total_bits += (uint64_t)bits;
    if (bits > s.max_bits) {
        s.max_bits = bits;
        changed = true;
    }
    if (bits < s.min_bits) {
        s.min_bits = bits;
        changed = true;
    }
    if (s.ebits != xor_mask) changed = true;
    s.ebits |= xor_mask;
    if (s.max_run == 0) {
        s.run_length = 1;
        s.max_run = 1;
        changed = true;
    } else if (addr == s.last_addr + 4 || addr == s.last_addr - 4) {
        s.run_length++;
        if (s.run_length > s.max_run) {
            s.max_run = s.run_length;
            changed = true;
        }
    } else {
        s.run_length = 1;
    }
    return changed;
}

// Counts one error at a physical address in the run's list of failing
// addresses: a new address takes the next free entry, a known one counts
// again, and once the list is full errors elsewhere are only counted.
static void list_error(int type, uint32_t page, uint32_t offset, uint32_t good, uint32_t bad)
{
    uint64_t a = (uint64_t)page * 4096 + offset;
    for (int i = 0; i < error_list_count; i++) {
        if (error_list[i].addr == a) {
            if (error_list[i].count != 0xFFFFFFFFu) error_list[i].count++;
            return;
        }
    }
    if (error_list_count == ERROR_LIST_MAX) {
        error_list_unlisted++;
        return;
    }
    error_list[error_list_count++] = {a, good, bad, 1, (int8_t)test_num, (uint8_t)type};
}

// One report on its way to the error stack.
struct error_call {
    int type;
    uintptr_t addr;
    uint32_t page, offset, good, bad;
    bool use_for_badram;
};

// The report runs under error_mutex, so one stack serves every CPU. It reaches
// the display, the serial line and, on the master, the keyboard and the
// menu: deeper than what an application processor's 2 KiB leave above the
// test that found the error (tools/stack_depth.py checks both).
alignas(16) static uint8_t error_stack[ERROR_STACK_SIZE];

static void record_error_locked(void *arg)
{
    const error_call &c = *(const error_call *)arg;
    const int type = c.type;
    const uintptr_t addr = c.addr;
    const uint32_t page = c.page, offset = c.offset, good = c.good, bad = c.bad;
    const bool use_for_badram = c.use_for_badram;
    restore_big_status();

    error_report r;
    r.new_header = (error_count == 0 && error_count_cecc == 0) || error_mode != error_stats.last_error_mode;
    if (r.new_header) {
        clear_message_area();
        badram_init();
    }
    error_stats.last_error_mode = error_mode;

    r.type = type;
    r.addr = addr;
    r.page = page;
    r.offset = offset;
    r.good = good;
    r.bad = bad;
    r.xor_mask = good ^ bad;
    switch (type) {
    case ERR_DATA: r.update_stats = update_error_stats(page, offset, addr, r.xor_mask); break;
    case ERR_ADDR: r.update_stats = update_error_stats(page, offset, addr, 0); break;
    case ERR_REDRAW: r.update_stats = error_count != 0; break;
    default: r.update_stats = false; break;
    }
    r.badram_changed = false;
    if (error_mode > ERROR_MODE_ADDRESS && use_for_badram) r.badram_changed = badram_insert(page, offset);
    if (use_for_badram) badram_run_insert(page, offset);

    if (type != ERR_REDRAW) {
        if (type == ERR_CECC) {
            uint64_t sum = error_count_cecc + ecc_status.count;
            if (sum <= ERROR_COUNT_CECC_MAX) error_count_cecc = sum;
        } else {
            if (error_count != ERROR_COUNT_MAX) error_count++;
            test_add_error(test_num);
            list_error(type, page, offset, good, bad);
        }
        serial_log_error(error_type_name[type], page, offset, good, bad);
    }

    display_error(&r);

    if (type != ERR_CECC) {
        error_stats.last_addr = addr;
        error_stats.last_xor = r.xor_mask;
    }
}

static void run_plain(void *arg)
{
    (*(void (**)(void))arg)();
}

void run_on_error_stack(void (*fn)(void))
{
    if (error_mutex == nullptr) {
        fn();
        return;
    }
    error_lock();
    run_on_stack(run_plain, &fn, error_stack + sizeof error_stack);
    error_unlock();
}

// The common path; page and offset are already resolved. Before the barriers
// are allocated only the boot CPU runs, on its own large stack.
static void record_error_at(int type, uintptr_t addr, uint32_t page, uint32_t offset, uint32_t good,
                            uint32_t bad, bool use_for_badram)
{
    error_call c{type, addr, page, offset, good, bad, use_for_badram};
    if (error_mutex == nullptr) {
        record_error_locked(&c);
        return;
    }
    error_lock();
    run_on_stack(record_error_locked, &c, error_stack + sizeof error_stack);
    error_unlock();
}

void record_error(int type, uintptr_t addr, uint32_t good, uint32_t bad, bool use_for_badram)
{
    record_error_at(type, addr, page_of((const void *)addr), (uint32_t)(addr & 0xFFF), good, bad, use_for_badram);
}

void data_error(uint32_t *addr, uint32_t good, uint32_t bad, bool use_for_badram)
{
    uintptr_t a = (uintptr_t)addr;
    if (a == ERROR_IGNORED_ADDR1 || a == ERROR_IGNORED_ADDR2) return;
    record_error(ERR_DATA, a, good, bad, use_for_badram);
}

void addr_error(uint32_t *addr1, uint32_t *addr2, uint32_t good, uint32_t bad)
{
    (void)addr2;
    record_error(ERR_ADDR, (uintptr_t)addr1, good, bad, false);
}

// The ECC record holds a physical address, not a pointer into the window, so
// its page and offset are taken from it directly.
void ecc_error()
{
    uint64_t a = ((uint64_t)ecc_status.addr_high << 32) | ecc_status.addr_low;
    record_error_at(ERR_CECC, (uintptr_t)ecc_status.addr_low, (uint32_t)(a >> 12), (uint32_t)(a & 0xFFF), 0, 0,
                    false);
    error_update();
}

void error_update()
{
    if (error_count == 0 && error_count_cecc == 0) {
        serial_log_tick();
        return;
    }
    if (error_mode != error_stats.last_error_mode) record_error_at(ERR_REDRAW, 0, 0, 0, 0, 0, false);
    if (error_mode == ERROR_MODE_SUMMARY) {
        int32_t n = test_list[test_num].errors;
        if (n > 0) printf(test_num + 11, 69, "%c%i", n == TEST_ERRORS_MAX ? '>' : ' ', n);
    }
    display_error_count();
    if (error_count != 0) {
        printf(RUN_STATUS_ROW, RUN_STATUS_COL, "Failed!");
        if (error_count == 1) display_big_status(false);
    }
    if (enable_tty) tty_send_region(10, 0, 23, 79);
    serial_log_tick();
}
