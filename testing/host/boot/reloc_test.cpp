// Self-relocation over a small image laid out like the linked one: a
// dynamic section, a REL table and data words holding link-time addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/reloc.h"

namespace {

enum : uint32_t { DYN = 0x100, REL = 0x200, JMPREL = 0x300, DATA = 0x400, SIZE = 0x1000 };

struct image {
    std::vector<uint32_t> words = std::vector<uint32_t>(SIZE / 4);
    uint32_t dyn_used = 0, rel_used = 0, jmprel_used = 0;

    uint32_t &at(uint32_t off) { return words[off / 4]; }
    uintptr_t base() { return (uintptr_t)words.data(); }
    void dyn(int32_t tag, uint32_t value)
    {
        at(DYN + dyn_used) = (uint32_t)tag;
        at(DYN + dyn_used + 4) = value;
        dyn_used += 8;
    }
    void rel(uint32_t offset, uint32_t type)
    {
        at(REL + rel_used) = offset;
        at(REL + rel_used + 4) = type;
        rel_used += 8;
    }
    void jmprel(uint32_t offset, uint32_t type)
    {
        at(JMPREL + jmprel_used) = offset;
        at(JMPREL + jmprel_used + 4) = type;
        jmprel_used += 8;
    }
    // A well-formed image: three pointers to relocate, one NONE record, and
    // a word that no record names.
    static image standard()
    {
        image im;
        for (int i = 0; i < 4; i++) im.at(DATA + 4 * i) = 0x800 + 0x10 * i;
        im.rel(DATA + 0, 8);
        im.rel(DATA + 4, 8);
        im.rel(DATA + 12, 0);
        im.rel(DATA + 8, 8 | (5 << 8));  // symbol bits above the type are ignored
        im.dyn(0x6ffffffa, 3);             // tags above 33 are ignored
        im.dyn(17, REL);
        im.dyn(18, im.rel_used);
        im.dyn(19, 8);
        im.dyn(0, 0);
        return im;
    }
};

uint32_t lo(uintptr_t v) { return (uint32_t)v; }

TEST(Reloc, FirstCallAddsTheLoadAddressAndASecondChangesNothing)
{
    image im = image::standard();
    uintptr_t applied = 0;
    ASSERT_EQ(reloc_process(im.base(), &applied, DYN), RELOC_OK);
    EXPECT_EQ(applied, im.base());
    EXPECT_EQ(im.at(DATA + 0), 0x800 + lo(im.base()));
    EXPECT_EQ(im.at(DATA + 4), 0x810 + lo(im.base()));
    EXPECT_EQ(im.at(DATA + 8), 0x820 + lo(im.base()));
    EXPECT_EQ(im.at(DATA + 12), 0x830u);  // R_386_NONE
    EXPECT_EQ(im.at(DYN + 8 + 4), REL + lo(im.base()));  // DT_REL now holds its run-time address

    std::vector<uint32_t> before = im.words;
    ASSERT_EQ(reloc_process(im.base(), &applied, DYN), RELOC_OK);
    EXPECT_EQ(im.words, before);
}

TEST(Reloc, AMovedCopyGetsOnlyTheDifference)
{
    // Loaded at one place, then the whole image (the applied base included)
    // is copied elsewhere and entered there.
    image im = image::standard();
    uintptr_t applied = 0;
    ASSERT_EQ(reloc_process(im.base(), &applied, DYN), RELOC_OK);

    image moved;
    moved.words = im.words;
    uintptr_t moved_applied = applied;
    ASSERT_EQ(reloc_process(moved.base(), &moved_applied, DYN), RELOC_OK);
    EXPECT_EQ(moved.at(DATA + 0), 0x800u + lo(moved.base()));
    EXPECT_EQ(moved.at(DATA + 8), 0x820u + lo(moved.base()));
    EXPECT_EQ(moved.at(DATA + 12), 0x830u);
    EXPECT_EQ(moved.at(DYN + 8 + 4), REL + lo(moved.base()));
    EXPECT_EQ(moved_applied, moved.base());
    // The original is left as it was.
    EXPECT_EQ(im.at(DATA + 0), 0x800u + lo(im.base()));
}

TEST(Reloc, PltTableIsAppliedWhenPresent)
{
    image im = image::standard();
    im.dyn_used -= 8;  // reopen the list before its end tag
    im.at(DATA + 16) = 0x900;
    im.jmprel(DATA + 16, 8);
    im.dyn(20, 17);
    im.dyn(23, JMPREL);
    im.dyn(2, im.jmprel_used);
    im.dyn(0, 0);
    uintptr_t applied = 0;
    ASSERT_EQ(reloc_process(im.base(), &applied, DYN), RELOC_OK);
    EXPECT_EQ(im.at(DATA + 16), 0x900 + lo(im.base()));
}

struct malformed_case {
    const char *what;
    uint32_t expect;
    void (*spoil)(image &);
};

const malformed_case malformed[] = {
    {"entry size 12", RELOC_BAD_RELENT, [](image &im) { im.at(DYN + 3 * 8 + 4) = 12; }},
    {"no entry size", RELOC_BAD_RELENT, [](image &im) { im.at(DYN + 3 * 8) = 0x70000000; }},
    {"record type 1", RELOC_BAD_TYPE, [](image &im) { im.at(REL + 4) = 1; }},
    {"PLT relocation of RELA kind", RELOC_BAD_PLTREL,
     [](image &im) {
         im.dyn_used -= 8;
         im.dyn(20, 7);
         im.dyn(0, 0);
     }},
};

TEST(Reloc, MalformedRecordsAreRefused)
{
    for (const auto &c : malformed) {
        SCOPED_TRACE(c.what);
        image im = image::standard();
        c.spoil(im);
        uintptr_t applied = 0;
        EXPECT_EQ(reloc_process(im.base(), &applied, DYN), c.expect);
    }
}

TEST(Reloc, BadEntrySizeLeavesTheImageUntouched)
{
    image im = image::standard();
    im.at(DYN + 3 * 8 + 4) = 4;
    std::vector<uint32_t> before = im.words;
    uintptr_t applied = 0;
    EXPECT_EQ(reloc_process(im.base(), &applied, DYN), RELOC_BAD_RELENT);
    EXPECT_EQ(im.words, before);
}

}  // namespace
