/*
 * Words the start-up warnings about memory left out of the test and a cut command line. Each fact
 * that applies takes the next free slot of the caller's array, so the notes lie without gaps and
 * the count returned covers them. A note grows piece by piece through a text_buf, which drops what
 * exceeds NOTE_SIZE - 1 characters and stays NUL-terminated.
 */
#include "display/notes.h"

#include "config/options.h"
#include "platform/pmem.h"

namespace {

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
    // The greatest 64-bit value has 20 digits; one more byte holds the NUL.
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

// Pages as whole MiB, rounded up so that a few pages never read as 0 MiB.
uint64_t pages_mb(uint64_t pages) { return (pages >> 8) + ((pages & 0xFF) != 0); }

}  // namespace

int startup_notes(char notes[MAX_NOTES][NOTE_SIZE])
{
    int n = 0;
    if (pm_pages_unreachable != 0) {
        text_buf t = {notes[n++], 0};
        put(t, "Memory from ");
        // Adding half a GiB before the shift rounds to the nearest GiB.
        put_u64(t, (pm_reach_limit + (1u << 29)) >> 30);
        put(t, " GiB up is out of this CPU's reach: ");
        put_u64(t, pages_mb(pm_pages_unreachable));
        put(t, " MiB not tested");
    }
    if (pm_pages_no_room != 0) {
        text_buf t = {notes[n++], 0};
        put(t, "Memory in more than ");
        put_u64(t, MAX_MEM_SEGMENTS);
        put(t, " ranges: ");
        put_u64(t, pages_mb(pm_pages_no_room));
        put(t, " MiB not tested");
    }
    if (cmdline_cut_at != 0) {
        text_buf t = {notes[n++], 0};
        put(t, "Boot command line cut after ");
        put_u64(t, cmdline_cut_at);
        put(t, " characters: the rest is ignored");
    }
    return n;
}
