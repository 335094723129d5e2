// BadRAM patterns, memmap ranges and bad pages on the screen: the table of
// the current error mode drawn as a boot argument in the message area.
#include "errors/badram.h"

#include "config/options.h"
#include "display/layout.h"
#include "display/print.h"
#include "display/status.h"
#include "errors/error_data.h"

badram_pattern badram_patterns[BADRAM_MAX_PATTERNS + 1];
int32_t badram_count = 0;

namespace {

bool mask_mode(void)
{
    return error_mode == ERROR_MODE_BADRAM;
}

constexpr int MESSAGE_ROWS = MESSAGE_LAST_ROW - MESSAGE_SCROLL_ROW + 1;   // under the title and its dashes
constexpr int LIST_COL = 7;        // after "badram=" and "memmap="

// Starts a new line of the list when needed columns no longer fit after col.
int fit(int col, int needed, int wrap_col)
{
    if (col > 80 - needed) {
        scroll();
        return wrap_col;
    }
    return col;
}

// The columns entry i takes on its row: its text and, unless it is the
// last, the ',' after it. An entry that ended in the last column would
// leave its ',' off the screen, and the next entry would read as part of it.
int room(int i, int len)
{
    return len + (i + 1 < badram_count ? 1 : 0);
}

// Draws the entries from col on, wrapping to wrap_col.
void draw_entries(badram_form form, int col, int wrap_col)
{
    char text[BADRAM_ENTRY_TEXT_SIZE];
    for (int i = 0; i < badram_count; i++) {
        int len = badram_entry_text(form, badram_patterns[i], text);
        if (i > 0) {
            col = prints(scroll_message_row, col, ",");
        }
        col = fit(col, room(i, len), wrap_col);
        col = prints(scroll_message_row, col, text);
    }
}

// The rows draw_entries would take.
int entry_rows(badram_form form, int col, int wrap_col)
{
    char text[BADRAM_ENTRY_TEXT_SIZE];
    int rows = 1;
    for (int i = 0; i < badram_count; i++) {
        int len = badram_entry_text(form, badram_patterns[i], text);
        if (i > 0) {
            col++;
        }
        if (col > 80 - room(i, len)) {
            rows++;
            col = wrap_col;
        }
        col += len;
    }
    return rows;
}

void display_title(const char *title)
{
    int col = prints(10, 0, title);
    for (int c = 0; c < col; c++) {
        prints(11, c, "-");
    }
    scroll();
}

}  // namespace

uint64_t badram_merge_cost(const badram_pattern &a, const badram_pattern &b)
{
    return badram_table_cost(mask_mode(), a, b);
}

badram_pattern badram_combine(const badram_pattern &a, const badram_pattern &b)
{
    return badram_table_combine(mask_mode(), a, b);
}

void badram_init(void)
{
    badram_table_empty(badram_patterns, &badram_count);
}

bool badram_insert(uint32_t page, uint32_t offset)
{
    return badram_table_insert(badram_patterns, &badram_count, mask_mode(), page, offset);
}

void badram_display(void)
{
    if (badram_count == 0) {
        return;
    }
    run_check_input_hook();
    clear_message_area();

    switch (error_mode) {
    case ERROR_MODE_BADRAM:
        display_title("BadRAM Patterns (excludes tests 0, 3, 8, 11)");
        draw_entries(BADRAM_FORM_BADRAM, prints(scroll_message_row, 0, "badram="), LIST_COL);
        break;
    case ERROR_MODE_MEMMAP: {
        display_title("Linux memmap (excludes tests 0, 3, 8, 11)");
        draw_entries(BADRAM_FORM_MEMMAP, prints(scroll_message_row, 0, "memmap="), LIST_COL);
        // GRUB takes "$0x..." in a grub.cfg line for a variable and drops
        // it, and the kernel then reserves nothing (or panics over the
        // rest): a grub.cfg needs every '$' written "\$".
        int rows = entry_rows(BADRAM_FORM_MEMMAP, LIST_COL, LIST_COL) + 1 +
                   entry_rows(BADRAM_FORM_MEMMAP_GRUB, LIST_COL, LIST_COL);
        scroll();
        if (rows <= MESSAGE_ROWS) {
            prints(scroll_message_row, 0, "For a grub.cfg line, where $ needs a backslash:");
            scroll();
            draw_entries(BADRAM_FORM_MEMMAP_GRUB, prints(scroll_message_row, 0, "memmap="), LIST_COL);
        } else {
            prints(scroll_message_row, 0, "In a grub.cfg line write each $ as \\$ (GRUB expands $).");
        }
        break;
    }
    case ERROR_MODE_PAGES:
        display_title("Bad pages (excludes tests 0, 3, 8, 11)");
        draw_entries(BADRAM_FORM_PAGES, 0, 0);
        break;
    default:
        break;
    }
}
