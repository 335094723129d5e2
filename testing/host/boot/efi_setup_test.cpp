// The UEFI set-up steps both entries take (boot/efi_setup.h), run against a
// simulated firmware: the command line record, the choice of a Graphics
// Output Protocol and its mode, the memory map and the exit from boot
// services, and the fatal ends.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/efi_setup.h"

namespace {

// Drives the UEFI set-up steps with fake_fw in place of the firmware: it answers calls from plain
// fields that a test fills in, and records what the steps ask for. Tests build a boot_params with
// record_with, or let the load options step build one, run a step, then compare the record, the
// console text and the recorded calls. The current mode, the map key and the exit from boot
// services carry over from call to call. A fatal end throws halted, which a test catches to go on.
// Buffers come from low_alloc because the record keeps addresses in 32-bit fields.
struct halted {};

// The index of an entry in modes is its mode number, and a current of -1 stands for a GOP with no
// mode set. The fb list may be shorter than modes: gop_fb_base then answers with a fixed address.
struct fake_gop {
    std::vector<efi_mode_info> modes;
    int32_t current = -1;
    bool console = false;
    // The frame buffer of each mode (the firmware may move it with the mode).
    std::vector<uint64_t> fb;
};

// The last field, pixels per scan line, equals the width, so a line has no padding and tests can
// expect width * 4 bytes. The masks stay 0, as they matter to the bit mask format alone.
efi_mode_info rgb(uint32_t w, uint32_t h, uint32_t format = EFI_PIXEL_BGR32)
{
    return {w, h, format, 0, 0, 0, 0, w};
}

// Low memory (every address fits 32 bits, as it does on the machine) for
// what the firmware hands out.
void *low_alloc(size_t bytes)
{
    // MAP_32BIT keeps the mapping within the first 2 GiB, so casting the address to uint32_t loses
    // nothing. Anonymous pages also start out as zeros.
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return p;
}

// Handles and interfaces are plain numbers from separate ranges: GOP i has handle 0x100 + i and
// interface 0x200 + i, the loaded image protocol is 0x300 and the console output 0x400. A handle
// passed where an interface belongs therefore fails instead of working by chance.
struct fake_fw {
    static constexpr uint32_t HANDLE_SIZE = 8;
    static constexpr uint64_t IMAGE = 0x77, LOADED_IMAGE = 0x300;

    uint64_t signature = EFI_SYSTEM_TABLE_SIGNATURE;
    std::string console;
    int keys_pending = 0;   // ReadKeyStroke answers "not ready" this often first
    std::vector<fake_gop> gops;
    uint32_t locate_error = 0;
    bool set_mode_fails = false;
    std::vector<std::pair<size_t, uint32_t>> set_modes;   // (GOP, mode)
    std::vector<uint16_t> options;

    std::vector<uint8_t> map;
    uint32_t desc_size = 48;
    uint64_t key = 100;
    int map_changes_at_exit = 0;   // ExitBootServices finds the map changed this often
    int get_map_calls = 0, exit_calls = 0;
    bool exited = false;

    uint64_t last_max_address = 0, last_pages = 0;
    uint32_t last_type = 0;
    int pools = 0;   // allocated and not freed

    // Checks the balance of allocate_pool and free_pool when a test's firmware goes out of scope.
    // A test in which a buffer rightly stays allocated has to set pools to 0 before that.
    ~fake_fw() { EXPECT_EQ(pools, 0) << "pool buffers left allocated"; }

    void service() { EXPECT_FALSE(exited) << "a boot service called after ExitBootServices"; }

    uint64_t systab_signature() { return signature; }
    void output_string(const uint16_t *text)
    {
        // Narrowing each 16-bit unit to a char is enough for ASCII messages and lets tests compare
        // with ordinary literals. Text from separate calls is joined, so the order of messages is
        // tested too.
        for (; *text; text++) console += (char)*text;
    }
    uint32_t read_key()
    {
        if (keys_pending > 0) {
            keys_pending--;
            return EFI_NOT_READY;
        }
        return EFI_SUCCESS;
    }
    // A function that must not return can still leave by an exception, which ends the set-up at
    // exactly the point where the machine would stop.
    [[noreturn]] void halt() { throw halted(); }
    uint32_t handle_protocol(uint64_t h, const efi_guid &guid, uint64_t *iface)
    {
        service();
        *iface = 0;
        if (h == IMAGE && !memcmp(&guid, &EFI_LOADED_IMAGE_GUID, 16)) {
            *iface = LOADED_IMAGE;
            return EFI_SUCCESS;
        }
        // With two GOPs the valid handles are 0x100 and 0x101. This test comes before the
        // subtraction below, so i is a valid index into gops.
        if (h < 0x100 || h >= 0x100 + gops.size()) return EFI_NOT_FOUND;
        size_t i = h - 0x100;
        if (!memcmp(&guid, &EFI_GOP_GUID, 16)) {
            *iface = 0x200 + i;
            return EFI_SUCCESS;
        }
        // Consoles are told apart by this protocol being present on the GOP's own handle, so the
        // flag decides the answer and the interface value has no further use here.
        if (!memcmp(&guid, &EFI_CONSOLE_OUT_GUID, 16) && gops[i].console) {
            *iface = 0x400;
            return EFI_SUCCESS;
        }
        return EFI_NOT_FOUND;
    }
    uint32_t locate_handles(const efi_guid &guid, uint64_t *size, uint64_t buffer)
    {
        service();
        EXPECT_EQ(memcmp(&guid, &EFI_GOP_GUID, 16), 0);
        // The injected error comes before the empty check, so a failing search stays distinct from
        // a search that finds nothing, which is EFI_NOT_FOUND.
        if (locate_error) return locate_error;
        if (gops.empty()) return EFI_NOT_FOUND;
        uint64_t need = gops.size() * HANDLE_SIZE;
        // The usual two-call pattern: a buffer that is too small gets the needed size back, and
        // the caller allocates and asks again. Two GOPs need 2 * 8 = 16 bytes.
        if (*size < need) {
            *size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < gops.size(); i++) ((uint64_t *)(uintptr_t)buffer)[i] = 0x100 + i;
        *size = need;
        return EFI_SUCCESS;
    }
    uint64_t handle_at(uint64_t buffer, uint32_t i) { return ((uint64_t *)(uintptr_t)buffer)[i]; }
    // The limit is recorded for the test to check, not applied. The memory from low_alloc lies
    // below 2 GiB in any case.
    uint32_t allocate_pages(uint32_t type, uint64_t pages, uint64_t max_address, uint64_t *addr)
    {
        service();
        last_type = type;
        last_pages = pages;
        last_max_address = max_address;
        *addr = (uint64_t)(uintptr_t)low_alloc(pages * 4096);
        return EFI_SUCCESS;
    }
    uint32_t allocate_pool(uint64_t size, uint64_t *buffer)
    {
        service();
        *buffer = (uint64_t)(uintptr_t)low_alloc(size);
        pools++;
        return EFI_SUCCESS;
    }
    // Counts without unmapping, so the memory stays mapped until the process ends.
    void free_pool(uint64_t) { pools--; }
    // The descriptor size and version are filled in even when the buffer is too small, so a caller
    // can work out room for spare descriptors before its second call. The key is written on
    // success alone.
    uint32_t get_memory_map(uint64_t *size, uint64_t buffer, uint64_t *k, uint64_t *ds, uint32_t *version)
    {
        get_map_calls++;
        *ds = desc_size;
        *version = 1;
        if (*size < map.size()) {
            *size = map.size();
            return EFI_BUFFER_TOO_SMALL;
        }
        memcpy((void *)(uintptr_t)buffer, map.data(), map.size());
        *size = map.size();
        *k = key;
        return EFI_SUCCESS;
    }
    uint32_t exit_boot_services(uint64_t image, uint64_t k)
    {
        service();
        exit_calls++;
        EXPECT_EQ(image, IMAGE);
        // The key moves on before the comparison, so the key the caller holds is stale. With one
        // change, the first exit brings 100 against 101 and fails; a new map fetch returns 101 and
        // the second exit succeeds.
        if (map_changes_at_exit > 0) {
            map_changes_at_exit--;
            key++;
        }
        if (k != key) return EFI_INVALID_PARAMETER;
        exited = true;
        return EFI_SUCCESS;
    }
    // The size is in bytes, two for each character, and no terminating NUL is added. Empty options
    // give a null pointer and size 0.
    void load_options(uint64_t li, uint64_t *opts, uint32_t *size)
    {
        EXPECT_EQ(li, LOADED_IMAGE);
        *opts = options.empty() ? 0 : (uint64_t)(uintptr_t)options.data();
        *size = (uint32_t)(options.size() * 2);
    }
    // at() throws for an interface number outside the list, so a mixed-up handle ends the test
    // rather than reading other memory.
    fake_gop &gop(uint64_t g) { return gops.at(g - 0x200); }
    uint32_t gop_max_mode(uint64_t g) { return (uint32_t)gop(g).modes.size(); }
    int32_t gop_mode(uint64_t g) { return gop(g).current; }
    efi_mode_info gop_mode_info(uint64_t g)
    {
        fake_gop &p = gop(g);
        // Without a current mode the information is all zeros, which the set-up has to recognise
        // by the mode number of -1.
        return p.current >= 0 ? p.modes[p.current] : efi_mode_info{};
    }
    uint64_t gop_fb_base(uint64_t g)
    {
        fake_gop &p = gop(g);
        return p.current >= 0 && (size_t)p.current < p.fb.size() ? p.fb[p.current] : 0x80000000u;
    }
    uint32_t gop_query_mode(uint64_t g, uint32_t m, efi_mode_info *info)
    {
        service();
        if (m >= gop(g).modes.size()) return EFI_INVALID_PARAMETER;
        *info = gop(g).modes[m];
        return EFI_SUCCESS;
    }
    uint32_t gop_set_mode(uint64_t g, uint32_t m)
    {
        service();
        // Recorded before the failure check, so a refused SetMode shows up in the list as well.
        set_modes.push_back({g - 0x200, m});
        if (set_mode_fails) return EFI_INVALID_PARAMETER;
        gop(g).current = (int32_t)m;
        return EFI_SUCCESS;
    }
};

// The record and its command line share one 0x2000 byte mapping, with the text directly after the
// record, so the text must fit in what the record leaves. cmdline_size counts the terminating NUL:
// an empty line has size 1.
boot_params *record_with(const std::string &cmdline)
{
    boot_params *bp = (boot_params *)low_alloc(0x2000);
    memset(bp, 0, sizeof *bp);
    char *text = (char *)bp + sizeof *bp;
    memcpy(text, cmdline.c_str(), cmdline.size() + 1);
    bp->cmd_line_ptr = (uint32_t)(uintptr_t)text;
    bp->cmdline_size = (uint32_t)cmdline.size() + 1;
    return bp;
}

// Options are read from the record first, because the choice of GOP and mode depends on them. Both
// steps use the same record, so its command line has to be in place before this call.
efi_screen_result screen(fake_fw &fw, boot_params *bp)
{
    efi_options opt;
    efi_read_options(bp, &opt);
    return efi_set_screen_info(fw, opt, bp);
}

TEST(EfiSetupSteps, BootParamsFromLoadOptionsInLowMemory)
{
    fake_fw fw;
    // Four units go in and the byte order mark is dropped, which leaves three characters plus a
    // NUL, hence the cmdline_size of 4 below.
    fw.options = {0xFEFF, 'a', ' ', 'b'};
    boot_params *bp = efi_boot_params_from_load_options(fw, efi_loaded_image(fw, fake_fw::IMAGE));
    EXPECT_EQ(fw.last_max_address, 0xBFFFFFFFu);
    EXPECT_EQ(fw.last_type, (uint32_t)EFI_LOADER_DATA);
    EXPECT_EQ(fw.last_pages, 1u);
    // The line starts right behind the record, 0xEBC = 3772 bytes in. With its 4 bytes the total
    // is 3776, which fits the single page.
    EXPECT_EQ(bp->cmd_line_ptr, (uint32_t)(uintptr_t)bp + 0xEBC);
    EXPECT_STREQ((const char *)(uintptr_t)bp->cmd_line_ptr, "a b");
    EXPECT_EQ(bp->cmdline_size, 4u);

    // The record and its line take as many pages as they need.
    fake_fw big;
    // 3772 + 4000 + 1 = 7773 bytes: more than one page of 4096, less than two.
    big.options.assign(4000, 'x');
    boot_params *bp2 = efi_boot_params_from_load_options(big, efi_loaded_image(big, fake_fw::IMAGE));
    EXPECT_EQ(big.last_pages, 2u);
    EXPECT_EQ(strlen((const char *)(uintptr_t)bp2->cmd_line_ptr), 4000u);
}

// One row of the table. For a result other than EFI_SCREEN_SET, the gop, set_mode and size fields
// are not looked at; a set_mode of -1 with EFI_SCREEN_SET means the current mode is described
// without a SetMode call.
struct screen_case {
    const char *what, *cmdline;
    std::vector<fake_gop> gops;
    efi_screen_result result;
    int gop;                   // index of the GOP described, -1 none
    int32_t set_mode;          // mode set, -1 none
    uint32_t width, height;
    const char *message;       // on the console, "" for none
};

// googletest finds this overload by argument type and prints the row's description instead of its
// raw bytes.
void PrintTo(const screen_case &c, std::ostream *os) { *os << c.what; }

class EfiScreen : public ::testing::TestWithParam<screen_case> {};

TEST_P(EfiScreen, ChoosesAndDescribes)
{
    const screen_case &c = GetParam();
    fake_fw fw;
    fw.gops = c.gops;
    boot_params *bp = record_with(c.cmdline);
    EXPECT_EQ(screen(fw, bp), c.result);
    EXPECT_EQ(fw.console, c.message);
    const boot_screen_info &si = bp->screen_info;
    // Without a usable screen the record must say so, and the firmware's mode must not have been
    // touched.
    if (c.result != EFI_SCREEN_SET) {
        EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_NONE);
        EXPECT_TRUE(fw.set_modes.empty());
        return;
    }
    EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_EFI);
    EXPECT_EQ(si.lfb_width, c.width);
    EXPECT_EQ(si.lfb_height, c.height);
    EXPECT_EQ(si.lfb_linelength, c.width * 4);
    if (c.set_mode < 0) {
        EXPECT_TRUE(fw.set_modes.empty());
    } else {
        ASSERT_EQ(fw.set_modes.size(), 1u);
        EXPECT_EQ(fw.set_modes[0], std::make_pair((size_t)c.gop, (uint32_t)c.set_mode));
    }
}

// The rows below refer to these by index. The smallest mode comes first and falls short of
// 640x400, so neither taking the first entry nor taking the smallest of all would pass.
std::vector<efi_mode_info> usual = {rgb(320, 200), rgb(1024, 768), rgb(800, 600), rgb(640, 480)};

// Each GOP is written as modes, current mode, console flag, frame buffers. In the rotated row,
// 300x640 is too narrow (under 400) and 480x640 wins with height 640 against 768 and 800. In the
// row of oversized modes, 70000 exceeds a 16-bit width and 20000 pixels make a line of 80000
// bytes, above 65535, so 800x600 is left.
INSTANTIATE_TEST_SUITE_P(
    Gops, EfiScreen,
    ::testing::Values(
        screen_case{"automatic: the smallest of at least 640x400", "", {{usual, 0, true, {}}}, EFI_SCREEN_SET, 0, 3,
                    640, 480, ""},
        screen_case{"the requested mode", "screen.mode=1024x768", {{usual, 0, true, {}}}, EFI_SCREEN_SET, 0, 1,
                    1024, 768, ""},
        screen_case{"a requested mode the firmware lacks: automatic", "screen.mode=1280x1024",
                    {{usual, 0, true, {}}}, EFI_SCREEN_SET, 0, 3, 640, 480, ""},
        screen_case{"bios keeps the firmware's mode", "screen.mode=bios", {{usual, 1, true, {}}}, EFI_SCREEN_SET, 0,
                    -1, 1024, 768, ""},
        screen_case{"rotated: the smallest height of at least 640", "screen.rhs-up",
                    {{{rgb(1024, 768), rgb(600, 800), rgb(480, 640), rgb(300, 640)}, 0, true, {}}}, EFI_SCREEN_SET,
                    0, 2, 480, 640, ""},
        screen_case{"the console's GOP before an earlier one", "",
                    {{{rgb(800, 600)}, 0, false, {}}, {{rgb(1024, 768)}, 0, true, {}}}, EFI_SCREEN_SET, 1, 0, 1024,
                    768, ""},
        screen_case{"without a console GOP the first usable one", "",
                    {{{rgb(800, 600)}, 0, false, {}}, {{rgb(1024, 768)}, 0, false, {}}}, EFI_SCREEN_SET, 0, 0, 800,
                    600, ""},
        screen_case{"a blit-only GOP is skipped even on the console", "",
                    {{{rgb(800, 600, EFI_PIXEL_BLT_ONLY)}, 0, true, {}}, {{rgb(1024, 768)}, 0, false, {}}},
                    EFI_SCREEN_SET, 1, 0, 1024, 768, ""},
        screen_case{"modes too large for the record are never chosen", "",
                    {{{rgb(70000, 400), rgb(20000, 500), rgb(800, 600)}, 2, true, {}}}, EFI_SCREEN_SET, 0, 2, 800,
                    600, ""},
        screen_case{"no GOP at all: no display, no message", "", {}, EFI_SCREEN_NO_GOP, -1, -1, 0, 0, ""},
        screen_case{"only blit-only GOPs", "", {{{rgb(800, 600, EFI_PIXEL_BLT_ONLY)}, 0, true, {}}},
                    EFI_SCREEN_NO_GOP, -1, -1, 0, 0, "No graphics display found\r\n"},
        screen_case{"no mode large enough", "", {{{rgb(320, 200), rgb(640, 350)}, 0, true, {}}}, EFI_SCREEN_NO_MODE,
                    -1, -1, 0, 0, "No suitable screen resolution found\r\n"},
        screen_case{"bios without a current mode", "screen.mode=bios", {{usual, -1, true, {}}},
                    EFI_SCREEN_NO_MODE, -1, -1, 0, 0, "No suitable screen resolution found\r\n"}),
    [](const ::testing::TestParamInfo<screen_case> &i) { return "case" + std::to_string(i.index); });

TEST(EfiSetupSteps, FrameBufferReadAfterSetModeKeepsAllSixtyFourBits)
{
    // The firmware moves the frame buffer with the mode, to above 4 GiB:
    // the record gets the new base whole, not its low half alone.
    fake_fw fw;
    // Mode 3, 640x480, is the one chosen, and it alone has the high address. A base read before
    // SetMode would be that of mode 0, 0x80000000.
    fw.gops = {{usual, 0, true, {0x80000000u, 0x80000000u, 0x80000000u, 0x3800000000ull}}};
    boot_params *bp = record_with("");
    ASSERT_EQ(screen(fw, bp), EFI_SCREEN_SET);
    const boot_screen_info &si = bp->screen_info;
    EXPECT_EQ(si.lfb_base, 0u);
    EXPECT_EQ(si.ext_lfb_base, 0x38u);
    EXPECT_TRUE(si.capabilities & VIDEO_CAPABILITY_64BIT_BASE);
    EXPECT_EQ(si.lfb_size, 480u * 640 * 4);
}

TEST(EfiSetupSteps, DebugShowsTheModeAndDrawsThePattern)
{
    struct {
        const char *cmdline, *requested;
    } cases[] = {
        {"efidebug", "Requested size : auto\r\n"},
        {"efidebug screen.mode=640x480 screen.rhs-up", "Requested size : 640 x 480 rotated\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmdline);
        // Real memory of 640 * 480 pixels serves as the frame buffer. A vector may lie above 4
        // GiB, so drawing into it relies on the whole 64-bit base.
        std::vector<uint32_t> fb(640 * 480, 0);
        fake_fw fw;
        fw.gops = {{{rgb(640, 480, EFI_PIXEL_RGB32)}, 0, true, {(uint64_t)(uintptr_t)fb.data()}}};
        // Three "not ready" answers make the first wait poll again instead of taking the first
        // reply as a key.
        fw.keys_pending = 3;
        boot_params *bp = record_with(c.cmdline);
        ASSERT_EQ(screen(fw, bp), EFI_SCREEN_SET);
        for (const char *line : {"Found GOP with 1 modes\r\n", "This GOP implements the ConOut protocol\r\n",
                                 c.requested, "RGB32 mode\r\n", "FB size   : 640 x 480\r\n",
                                 "FB format : R8 G8 B8 A8\r\n", "FB stride : 2560\r\n"})
            EXPECT_NE(fw.console.find(line), std::string::npos) << line << "\n" << fw.console;
        EXPECT_EQ(fw.keys_pending, 0) << "both waits read keys until one came";
        // Red (bits 0..7 in RGB32) on rows 0, 2, 4, 6 and 8, 6, 4, 2 from the bottom.
        for (uint32_t y : {0u, 2u, 6u, 472u, 478u}) EXPECT_EQ(fb[y * 640 + 100], 0xFFu) << y;
        for (uint32_t y : {1u, 7u, 8u, 471u, 479u}) EXPECT_EQ(fb[y * 640 + 100], 0u) << y;
    }
}

TEST(EfiSetupSteps, FatalEnds)
{
    // Messages build up from the inside out: the step that fails prints first, then its caller, so
    // each expected text also shows how deep the failure was.
    struct {
        const char *what;
        uint64_t signature;
        uint32_t locate_error;
        bool set_mode_fails;
        const char *message;
    } cases[] = {
        {"system table", 0x1234, 0, false, "bad system table signature\r\nefi_setup() failed\r\n"},
        {"handle search", EFI_SYSTEM_TABLE_SIGNATURE, 0x80000002, false,
         "set_screen_info() failed\r\nefi_setup() failed\r\n"},
        {"SetMode", EFI_SYSTEM_TABLE_SIGNATURE, 0, true,
         "Set GOP mode failed\r\nset_screen_info() failed\r\nefi_setup() failed\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw fw;
        fw.signature = c.signature;
        fw.locate_error = c.locate_error;
        fw.set_mode_fails = c.set_mode_fails;
        fw.gops = {{usual, 0, true, {}}};
        boot_params *bp = record_with("");
        bool stopped = false;
        try {
            // The signature is checked before anything else is asked of the firmware, so the first
            // row ends here and prints no screen message.
            efi_check_system_table(fw);
            screen(fw, bp);
        } catch (halted &) {
            stopped = true;
        }
        EXPECT_TRUE(stopped);
        EXPECT_EQ(fw.console, c.message);
        fw.pools = 0;   // a halted set-up leaves what it had allocated
    }
}

// Builds raw descriptors as UEFI lays them out: type at offset 0, physical start at 8, page count
// at 24. Starts are 1 MiB apart and each region covers 0x10 pages, or 64 KiB, so no two regions
// touch and none can be merged.
std::vector<uint8_t> memory_map(int descriptors, uint32_t desc_size)
{
    // Alternating conventional memory and MMIO, one page apart.
    std::vector<uint8_t> map(descriptors * desc_size, 0);
    for (int i = 0; i < descriptors; i++) {
        uint8_t *d = map.data() + i * desc_size;
        uint32_t type = i % 2 ? 11 : 7;
        uint64_t start = 0x100000ull * (i + 1), pages = 0x10;
        memcpy(d, &type, 4);
        memcpy(d + 8, &start, 8);
        memcpy(d + 24, &pages, 8);
    }
    return map;
}

// map_changes is how many exits in a row find a stale key, and exit_calls is how many attempts are
// expected. There is one retry, so two changes mean failure after two calls.
struct exit_case {
    const char *what;
    int descriptors, map_changes;
    bool ok;
    int exit_calls;
};

TEST(EfiSetupSteps, ExitBootServices)
{
    const exit_case cases[] = {
        {"a map that fits the first buffer", 10, 0, true, 1},
        {"a map larger than the first buffer: a larger one", 60, 0, true, 1},
        {"fewer than 8 spare descriptors: a larger one", 24, 0, true, 1},
        {"the map changed once: fetched again, second exit", 10, 1, true, 2},
        {"the map changed twice: failure", 10, 2, false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_fw fw;
        fw.map = memory_map(c.descriptors, fw.desc_size);
        fw.map_changes_at_exit = c.map_changes;
        boot_params *bp = record_with("");
        // Above 4 GiB on purpose: the record splits the address into 0x23456000 and an upper half
        // of 1, and efi_systab_addr has to join them again.
        const uint64_t systab = 0x123456000ull;
        ASSERT_EQ(efi_exit_boot_services(fw, fake_fw::IMAGE, bp, EFI_LOADER_SIGNATURE_64, systab), c.ok);
        EXPECT_EQ(fw.exit_calls, c.exit_calls);
        EXPECT_EQ(fw.exited, c.ok);
        fw.pools = 0;   // the map buffer stays for the program (efi_memmap)
        if (!c.ok) continue;
        EXPECT_EQ(bp->efi_loader_signature, EFI_LOADER_SIGNATURE_64);
        EXPECT_EQ(bp->efi_systab, 0x23456000u);
        EXPECT_EQ(bp->efi_systab_hi, 1u);
        EXPECT_EQ(efi_systab_addr(bp), systab);
        EXPECT_EQ(bp->efi_memdesc_size, fw.desc_size);
        EXPECT_EQ(bp->efi_memmap_size, fw.map.size());
        // The saved map must be the firmware's own bytes, since the program reads it after the
        // exit, when it can no longer be fetched.
        EXPECT_EQ(memcmp((const void *)(uintptr_t)bp->efi_memmap, fw.map.data(), fw.map.size()), 0);
        // The conventional memory descriptors, one record each (MMIO in between).
        ASSERT_EQ(bp->e820_entries, (c.descriptors + 1) / 2);
        // The first descriptor starts at 1 MiB, and its 0x10 pages of 4096 bytes make 0x10000.
        EXPECT_EQ(bp->e820_map[0].addr, 0x100000u);
        EXPECT_EQ(bp->e820_map[0].size, 0x10000u);
        EXPECT_EQ(bp->e820_map[0].type, (uint32_t)E820_RAM);
    }
}

}  // namespace
