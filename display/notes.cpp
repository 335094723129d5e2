#include "display/notes.h"

#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "platform/pmem.h"

namespace {

constexpr int LAST_MESSAGE_ROW = 23;

struct text_buf {
    char *p;
    int len;
};

void put(text_buf &t, const char *s)
{
    while (*s && t.len < NOTE_SIZE - 1) t.p[t.len++] = *s++;
    t.p[t.len] = '\0';
}

void put_u64(text_buf &t, uint64_t v)
{
    char digits[21];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    char s[21];
    for (int i = 0; i < n; i++) s[i] = digits[n - 1 - i];
    s[n] = '\0';
    put(t, s);
}

// Pages as whole MB, rounded up so that a few pages never read as 0MB.
uint64_t pages_mb(uint64_t pages) { return (pages >> 8) + ((pages & 0xFF) != 0); }

}  // namespace

int startup_notes(char notes[MAX_NOTES][NOTE_SIZE])
{
    int n = 0;
    if (pm_pages_unreachable != 0) {
        text_buf t = {notes[n++], 0};
        put(t, "Not tested: ");
        put_u64(t, pages_mb(pm_pages_unreachable));
        put(t, "MB above ");
        put_u64(t, (pm_reach_limit + (1u << 29)) >> 30);
        put(t, "GB, out of this CPU's reach");
    }
    if (pm_pages_no_room != 0) {
        text_buf t = {notes[n++], 0};
        put(t, "Not tested: ");
        put_u64(t, pages_mb(pm_pages_no_room));
        put(t, "MB in more separate ranges than the memory map holds");
    }
    if (cmdline_cut_at != 0) {
        text_buf t = {notes[n++], 0};
        put(t, "Boot command line cut after ");
        put_u64(t, cmdline_cut_at);
        put(t, " characters: the rest is ignored");
    }
    return n;
}

void display_notes(void)
{
    char notes[MAX_NOTES][NOTE_SIZE];
    int n = startup_notes(notes);
    for (int i = 0; i < n; i++) {
        int row = LAST_MESSAGE_ROW - (n - 1) + i;
        clear_screen_region(row, 0, row, SCREEN_COLS - 1);
        prints(row, 0, notes[i]);
    }
}
