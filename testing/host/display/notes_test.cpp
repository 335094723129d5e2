// Start-up notes: their words, and where a run's start shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/options.h"
#include "display/notes.h"
#include "display/status.h"
#include "doubles.h"
#include "platform/pmem.h"

namespace {

struct notes_case {
    const char *what;
    uint64_t unreachable, no_room, reach;
    uint32_t cut_at;
    std::vector<std::string> texts;
};

std::string pad80(std::string s)
{
    s.resize(80, ' ');
    return s;
}

std::vector<std::string> notes_now()
{
    char notes[MAX_NOTES][NOTE_SIZE];
    int n = startup_notes(notes);
    return std::vector<std::string>(notes, notes + n);
}

TEST(Notes, Texts)
{
    const notes_case cases[] = {
        {"nothing to say", 0, 0, 1ull << 36, 0, {}},
        {"beyond 32 address bits", 0x80000, 0, 1ull << 32, 0,
         {"Not tested: 2048MB above 4GB, out of this CPU's reach"}},
        {"a few pages still make a MB", 3, 0, 0xC0000000ull, 0,
         {"Not tested: 1MB above 3GB, out of this CPU's reach"}},
        {"page numbers end below 16 TiB", 0x40001, 0, PM_MAX_REACH, 0,
         {"Not tested: 1025MB above 16384GB, out of this CPU's reach"}},
        {"all three", 0x100, 0x2000, 1ull << 36, 4095,
         {"Not tested: 1MB above 64GB, out of this CPU's reach",
          "Not tested: 32MB in more separate ranges than the memory map holds",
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

TEST(Notes, HugeCountsStayOnOneRow)
{
    display_test_reset();
    pm_pages_unreachable = ~0ull;
    pm_reach_limit = 0xC0000000ull;
    auto notes = notes_now();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "Not tested: 72057594037927936MB above 3GB, out of this CPU's reach");
    EXPECT_LT(notes[0].size(), (size_t)NOTE_SIZE);
}

TEST(Notes, RunStartShowsThemOnTheLastMessageRows)
{
    display_test_reset();
    display_init();
    pm_pages_unreachable = 0x80000;
    pm_reach_limit = 1ull << 32;
    cmdline_cut_at = 4096;
    display_start_run();
    EXPECT_EQ(screen_text(22), pad80("Not tested: 2048MB above 4GB, out of this CPU's reach"));
    EXPECT_EQ(screen_text(23), pad80("Boot command line cut after 4096 characters: the rest is ignored"));
    EXPECT_EQ(screen_text(21), std::string(80, ' '));
}

}  // namespace
