// Error display modes: the statistics summary and the scrolling address list.

#include "errors/error_display.h"

#include "config/options.h"
#include "display/layout.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "engine/test.h"
#include "errors/badram.h"
#include "errors/error.h"
#include "errors/error_data.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "lib/bits.h"
#include "platform/smp.h"

// After an address at (row, col): the memory module it lies in, where the
// firmware's tables tell, cut at column `last`. With `clear` the rest of the
// field up to `last` is blanked, for a row that is drawn again.
static void print_module(int row, int col, uint64_t phys, int last, bool clear)
{
    const char *loc = dmi_locator_for(phys);
    // At least two columns must remain after the separating space; with last = 62, a text ending
    // at col 61 gets no module name.
    if (loc != nullptr && col + 1 < last) {
        col = printc(row, col, ' ');
        for (int i = 0; loc[i] != '\0' && col <= last; i++) col = printc(row, col, loc[i]);
    }
    if (clear) {
        // Starts where the name ended, or at the old col when none was printed, so a shorter text
        // leaves no remains of a longer one.
        for (; col <= last; col++) printc(row, col, ' ');
    }
}

// The cast comes before the shift so that addresses above 4 GiB keep their high bits: page
// 0x100000 with offset 0x10 gives 0x100000010. The offset must stay below 4096, or the OR would
// mix it into the page bits.
static uint64_t phys_of(uint32_t page, uint32_t offset) { return (uint64_t)page << 12 | offset; }

static uint32_t kb_of_page(uint32_t page)
{
    // The product is formed in 64 bits and capped: page 0x3FFFFFFF still gives 0xFFFFFFFC, while
    // page 0x40000000 would wrap to 0 in 32 bits.
    uint64_t kb = (uint64_t)page * 4;
    return kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)kb;
}

void display_error_count(void)
{
    if (ecc_status.enabled) {
        printi(ERROR_COUNT_ROW, ECC_ERROR_COUNT_COL, (int32_t)(uint32_t)error_count, 0, false, true);
        printi(ERROR_COUNT_ROW, ECC_CORRECTED_COUNT_COL, (int32_t)(uint32_t)error_count_cecc, 0, false, true);
    } else {
        printi(ERROR_COUNT_ROW, ERROR_COUNT_COL, (int32_t)(uint32_t)error_count, 0, false, true);
    }
}

static void draw_summary(const error_report &r)
{
    // The fixed labels are needed only after record_error_locked has cleared the message area;
    // later reports overwrite just the values.
    if (r.new_header) {
        prints(10, 1, "  Lowest Error Address:");
        prints(11, 1, " Highest Error Address:");
        prints(12, 1, "    Bits in Error Mask:");
        prints(13, 1, " Bits in Error - Total:");
        prints(14, 1, " Max Contiguous Errors:");
        prints(10, 64, "Test  Errors");
        for (int i = 0; i < NUM_TEST; i++) {
            printf(11 + i, 65, "%2i:", i);
        }
    }
    if (!r.update_stats) {
        return;
    }
    const error_stats_t &s = error_stats;
    // Nine page digits and three offset digits join into one physical address: page 0x12345 and
    // offset 0x678 print as 000012345678.
    int col = printf(10, 25, "%09x%03x (%kB)", s.low_page, s.low_offset, kb_of_page(s.low_page));
    print_module(10, col, phys_of(s.low_page, s.low_offset), 62, true);
    col = printf(11, 25, "%09x%03x (%kB)", s.high_page, s.high_offset, kb_of_page(s.high_page));
    print_module(11, col, phys_of(s.high_page, s.high_offset), 62, true);
    printf(12, 25, "%0*x", 8, s.ebits);
    // The division truncates, so 7 bits over 2 errors show 3. Address errors add no bits but do
    // count, which lowers the average.
    uint32_t average = error_count != 0 ? (uint32_t)(s.total_bits / error_count) : 0;
    // Total counts the distinct bit positions seen so far, not a sum: masks 0x1 and 0x3 give 2.
    printf(13, 25, " %2i Min: %2i Max: %2i Avg: %2i", popcount32(s.ebits), s.min_bits, s.max_bits,
           average);
    printf(14, 25, "%u", s.max_run);
    for (int i = 0; i < NUM_TEST; i++) {
        int32_t n = test_list[i].errors;
        printf(11 + i, 69, "%c%i", n == TEST_ERRORS_MAX ? '>' : ' ', n);
    }
    display_error_count();
}

static void draw_address_line(const error_report &r)
{
    // A new header skips the repeat test, so the first error under it is listed even if it equals
    // the last one. last_addr and last_xor still describe the previous report here, because
    // record_error_locked updates them after drawing.
    if (r.new_header) {
        prints(10, 0, "pCPU  Pass  Test  Failing Address        Expected  Found     Err Bits");
        prints(11, 0, "----  ----  ----  ---------------------  --------  --------  --------");
    } else if (r.addr == error_stats.last_addr && r.xor_mask == error_stats.last_xor) {
        return;   // the same word failing the same way again
    }
    // A redraw carries no error of its own, so it brings back the headings only.
    if (r.type == ERR_REDRAW) {
        return;
    }
    int cpu = smp_my_cpu_num();
    if (cpu == master_cpu) {
        run_check_input_hook();
    }
    scroll();
    set_foreground_colour(BROWN);
    int row = scroll_message_row;
    int first = r.type == ERR_CECC ? (int)ecc_status.status : cpu;
    printf(row, 0, " %2i   %4i   %2i   %09x%03x (%kB)", first, pass_num, test_num, r.page, r.offset,
           kb_of_page(r.page));
    int col;
    // ecc_error passes zeros for the expected and found words, so the channel takes the place of
    // those columns.
    if (r.type == ERR_CECC) {
        col = printf(row, 41, "%s%2i", "Correctable ECC Error - CH#", ecc_status.channel);
    } else {
        col = printf(row, 41, "%08x  %08x  %08x  %i", r.good, r.bad, r.xor_mask, (uint32_t)error_count);
    }
    print_module(row, col, phys_of(r.page, r.offset), 79, false);
    set_foreground_colour(LIGHT_GREY);
    display_error_count();
}

void display_error(const error_report *report)
{
    const error_report &r = *report;
    switch (error_mode) {
    case ERROR_MODE_SUMMARY:
        draw_summary(r);
        break;
    case ERROR_MODE_ADDRESS:
        draw_address_line(r);
        break;
    case ERROR_MODE_BADRAM:
    case ERROR_MODE_MEMMAP:
    case ERROR_MODE_PAGES:
        // The list is redrawn only when folding in this word changed the table.
        if (r.badram_changed) {
            badram_display();
        }
        break;
    default:
        break;
    }
}
