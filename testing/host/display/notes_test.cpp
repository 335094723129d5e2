// Start-up notes: their words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/options.h"
#include "display/notes.h"
#include "doubles.h"
#include "platform/pmem.h"

namespace {

// Checks the exact words of the start-up notes about memory that is not tested and a command line
// that was cut. A case sets the four globals that startup_notes reads, and notes_now returns the
// notes in the order they were written. A zero count or cut position gives no note. Page counts
// are in units of 4 KiB and are rounded up to whole MiB: 0x80000 pages give 2048 MiB, 3 pages give
// 1 MiB.
struct notes_case {
    const char *what;
    uint64_t unreachable, no_room, reach;
    uint32_t cut_at;
    std::vector<std::string> texts;
};

std::vector<std::string> notes_now()
{
    char notes[MAX_NOTES][NOTE_SIZE];
    int n = startup_notes(notes);
    // Reads only the first n entries; the rest of the array was not initialised here.
    return std::vector<std::string>(notes, notes + n);
}

TEST(Notes, Texts)
{
    const notes_case cases[] = {
        {"nothing to say", 0, 0, 1ull << 36, 0, {}},
        {"beyond 32 address bits", 0x80000, 0, 1ull << 32, 0,
         {"Memory from 4 GiB up is out of this CPU's reach: 2048 MiB not tested"}},
        {"a few pages still make a MiB", 3, 0, 0xC0000000ull, 0,
         {"Memory from 3 GiB up is out of this CPU's reach: 1 MiB not tested"}},
        {"page numbers end below 16 TiB", 0x40001, 0, PM_MAX_REACH, 0,
         {"Memory from 16384 GiB up is out of this CPU's reach: 1025 MiB not tested"}},
        {"all three", 0x100, 0x2000, 1ull << 36, 4095,
         {"Memory from 64 GiB up is out of this CPU's reach: 1 MiB not tested",
          "Memory in more than 128 ranges: 32 MiB not tested",
          "Boot command line cut after 4095 characters: the rest is ignored"}},
    };
    for (const notes_case &c : cases) {
        display_test_reset();
        pm_pages_unreachable = c.unreachable;
        pm_pages_no_room = c.no_room;
        pm_reach_limit = c.reach;
        cmdline_cut_at = c.cut_at;
        EXPECT_EQ(notes_now(), c.texts) << c.what;
    }
}

TEST(Notes, HugeCountsStayOnOneTraceLine)
{
    display_test_reset();
    // Rounding up must not wrap: 2^64 - 1 pages are 2^56 MiB, while adding 255 before the division
    // would overflow to almost nothing.
    pm_pages_unreachable = ~0ull;
    pm_reach_limit = 0xC0000000ull;
    auto notes = notes_now();
    ASSERT_EQ(notes.size(), 1u);
    const std::string full = "Memory from 3 GiB up is out of this CPU's reach: 72057594037927936 MiB not tested";
    // One byte of the buffer is kept for the terminator, so the text is cut at NOTE_SIZE - 1
    // characters.
    EXPECT_EQ(notes[0], full.substr(0, NOTE_SIZE - 1));
}

}  // namespace
