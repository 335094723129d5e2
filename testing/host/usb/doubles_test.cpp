// The USB tests' doubles for other areas and the world helpers of
// usb_world.h (this file holds no tests).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "config/keyboard.h"
#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/temperature.h"
#include "platform/dma.h"
#include "platform/mapping.h"
#include "platform/pci.h"
#include "platform/timers.h"
#include "support/hw_host.h"
#include "usb_world.h"

// Other areas' globals that the platform routines linked here refer to
// (the configuration and CPU identification are linked themselves).
uintptr_t boot_params_addr;

// Set by install_test_driver and cleared again by usb_world_reset, so a test installs its driver
// after the reset.
extern const hcd_ops *usb_test_driver_ops;

// One entry per vprintf call, with col spaces in front of the text. The leading spaces of a line
// that a test expects are therefore its screen column.
std::vector<std::string> printed_lines;
std::deque<uint8_t> fake_keys;
int get_key_calls;
std::vector<fake_region> fake_regions;
std::vector<std::pair<uint32_t, size_t>> map_region_calls;
fake_pci_space fake_pci;

namespace {

// Rows are fixed-width and carry no terminator, so screen_row has to build its string with an
// explicit length.
char screen[SCREEN_ROWS][SCREEN_COLS];
uint64_t start_tsc;

// Clips to the screen instead of wrapping. Columns left of 0 are counted but not stored: "abcd" at
// column -2 leaves "cd" at column 0.
void put(int row, int col, const char *s)
{
    if (row < 0 || row >= SCREEN_ROWS) return;
    for (; *s && col < SCREEN_COLS; s++, col++) {
        if (col >= 0) screen[row][col] = *s;
    }
}

// The program's printf conversions are a subset of C's, with the same
// meaning for the ones the USB area uses.
std::string format(const char *fmt, va_list args)
{
    // Longer text is cut to 511 characters, and both the recorded line and the column that vprintf
    // returns then follow the cut text.
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, args);
    return buf;
}

uint8_t *dma_memory;
constexpr size_t DMA_BYTES = 4 * DMA_POOL_BYTES;

}  // namespace

// Returns the column after the text even where put clipped it at the right edge, so a caller can
// chain further output from it.
int vprintf(int row, int col, const char *fmt, va_list args)
{
    std::string s = format(fmt, args);
    put(row, col, s.c_str());
    printed_lines.push_back(std::string((size_t)col, ' ') + s);
    return col + (int)s.size();
}

bool usb_printed(const std::string &line)
{
    return std::find(printed_lines.begin(), printed_lines.end(), line) != printed_lines.end();
}

std::string usb_printed_text()
{
    std::string s;
    for (const std::string &l : printed_lines) s += l + "\n";
    return s;
}

int printf(int row, int col, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintf(row, col, fmt, args);
    va_end(args);
    return r;
}

void clear_screen(void) { memset(screen, ' ', sizeof screen); }

// Both corners are inclusive. With rows 2 to 5, row 3 moves to 2, 4 to 3 and 5 to 4, then row 5 is
// blanked; going downwards means each source row is read before it is overwritten.
void scroll_screen_region(int row1, int col1, int row2, int col2)
{
    for (int r = row1; r < row2; r++) memcpy(&screen[r][col1], &screen[r + 1][col1], (size_t)(col2 - col1 + 1));
    memset(&screen[row2][col1], ' ', (size_t)(col2 - col1 + 1));
}

// Counts the call before looking at the queue, so polls that find nothing (and return 0) show up
// in get_key_calls too.
uint8_t get_key(void)
{
    get_key_calls++;
    if (fake_keys.empty()) return 0;
    uint8_t k = fake_keys.front();
    fake_keys.pop_front();
    return k;
}

uintptr_t map_region(uint32_t base, size_t size, bool)
{
    // Recorded before the lookup, so a test also sees the requests that fail.
    map_region_calls.push_back({base, size});
    for (const fake_region &r : fake_regions) {
        // The whole request must lie in one region. The sums are 64-bit because base 0xFFFFF000
        // with size 0x1000 ends at 0x100000000, which would wrap to 0 in 32 bits.
        if (base >= r.base && (uint64_t)base + size <= (uint64_t)r.base + r.size) return r.virt + (base - r.base);
    }
    return 0;
}

// The platform code's 64-bit mapping and reach (no region lies above 4 GiB here).
uintptr_t map_region64(uint64_t base, size_t size, bool early)
{
    // Cutting a high address to 32 bits could hit a low region by accident, so it yields 0 and
    // leaves no entry in map_region_calls.
    return base >> 32 ? 0 : map_region((uint32_t)base, size, early);
}
uint64_t paging_reach_limit(void) { return 1ull << 36; }

std::string screen_row(int row) { return std::string(screen[row], SCREEN_COLS); }

std::string screen_text()
{
    std::string t;
    for (int r = 0; r < SCREEN_ROWS; r++) {
        std::string row = screen_row(r);
        // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole row
        // is erased.
        row.erase(row.find_last_not_of(' ') + 1);
        t += row + "\n";
    }
    return t;
}

// Simulated time since the last usb_world_reset. At the 1000 clocks per millisecond set there the
// divisor is 1 and a tick is a microsecond; a rate below 1000 would make the divisor 0.
uint64_t usb_world_now_us() { return (hw_host().tsc - start_tsc) / (clks_per_msec / 1000); }

void install_test_driver(const hcd_ops *ops) { usb_test_driver_ops = ops; }

void usb_world_reset()
{
    hw_host_reset();
    clks_per_msec = 1000;
    // At 1000 clocks per millisecond a step of 1000 amounts to one simulated millisecond.
    hw_host().tsc_step = 1000;
    // Taken after hw_host_reset, so that usb_world_now_us counts from this reset.
    start_tsc = hw_host().tsc;
    pci_config_type = 1;
    // The memory is mapped once and reused by later resets. MAP_32BIT matters because the pool's
    // physical address is the pointer itself cut to 32 bits. If mmap fails, no pool is added and
    // the next reset tries again.
    if (dma_memory == nullptr) {
        void *m = mmap(nullptr, DMA_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        dma_memory = m == MAP_FAILED ? nullptr : (uint8_t *)m;
    }
    dma_reset();
    if (dma_memory) dma_add_pool(dma_memory, (uint32_t)(uintptr_t)dma_memory, DMA_BYTES);

    usb_hcd_count = 0;
    for (usb_hcd_entry &e : usb_hcd_table) e = usb_hcd_entry{};
    usb_recorded_drive = usb_drive{};
    usb_mass_storage_found = false;
    usb_drive_index = -1;
    usb_msd_name[0] = '\0';
    usb_print_row = 0;
    usb_hub_depth = 0;
    usb_quiet = false;
    usb_keyboard_total = 0;
    usb_init_options = 0;
    usb_test_driver_ops = nullptr;

    clear_screen();
    printed_lines.clear();
    fake_keys.clear();
    get_key_calls = 0;
    fake_regions.clear();
    map_region_calls.clear();
    // Drops the functions, BAR masks, write log and on_write hook of the last test. The object
    // keeps its address, which the handlers set by install capture.
    fake_pci = fake_pci_space{};
}

// --- PCI configuration space ---

std::array<uint8_t, 256> &fake_pci_space::add(int b, int d, int f, uint16_t vendor, uint16_t device,
                                              uint8_t prog_if, uint32_t bar_value, uint32_t bar_mask, int bar,
                                              uint8_t header)
{
    // Adding the same function again starts from zeroed bytes. The returned reference lets a test
    // fill in more, such as a capability; bar is the register offset of the BAR, not its index.
    bdf key{b, d, f};
    auto &c = devs[key];
    c.fill(0);
    c[0] = (uint8_t)vendor;
    c[1] = (uint8_t)(vendor >> 8);
    c[2] = (uint8_t)device;
    c[3] = (uint8_t)(device >> 8);
    c[0x09] = prog_if;
    // Class 0x0C, subclass 0x03: a USB controller on the serial bus class, whose kind prog_if then
    // selects.
    c[0x0A] = 0x03;
    c[0x0B] = 0x0C;
    c[0x0E] = header;
    set32(key, bar, bar_value);
    bar_masks[{key, bar}] = bar_mask;
    return c;
}

uint32_t fake_pci_space::get32(const bdf &f, int reg)
{
    // Indexing creates an absent function, so asking for one makes it visible to later port reads.
    // This direct path bypasses the write log and the hook.
    auto &c = devs[f];
    return c[reg] | c[reg + 1] << 8 | c[reg + 2] << 16 | (uint32_t)c[reg + 3] << 24;
}

void fake_pci_space::set32(const bdf &f, int reg, uint32_t v)
{
    auto &c = devs[f];
    for (int i = 0; i < 4; i++) c[reg + i] = (uint8_t)(v >> (8 * i));
}

void fake_pci_space::install()
{
    hw_host().port_write = [this](uint16_t port, int width, uint32_t v) {
        if (port == 0xCF8 && width == 4) {
            addr = v;
            return;
        }
        // Data ports work only while bit 31 of the address register, the enable bit, is set.
        if (port < 0xCFC || port > 0xCFF || !(addr & 0x80000000u)) return;
        bdf key{(addr >> 16) & 0xFF, (addr >> 11) & 0x1F, (addr >> 8) & 7};
        auto it = devs.find(key);
        if (it == devs.end()) return;
        // The address selects a dword and the port a byte in it: address byte 0x68 through port
        // 0xCFF is register 0x6B.
        int reg = (int)(addr & 0xFC) + (port - 0xCFC);
        // Logged as the driver wrote it, before a BAR mask replaces the value; on_write gets the
        // replaced one.
        writes.push_back({key, reg, width, v});
        auto mask = bar_masks.find({key, reg});
        // Answers the BAR size probe: after all ones are written, the register reads back its
        // mask, and 0xFFFFF000 means 4 KiB.
        if (mask != bar_masks.end() && width == 4 && v == 0xFFFFFFFFu) v = mask->second;
        for (int i = 0; i < width; i++) it->second[reg + i] = (uint8_t)(v >> (8 * i));
        // Called after the bytes are stored, so the hook can change them as the hardware or
        // firmware would.
        if (on_write) on_write(key, reg, width, v);
    };
    hw_host().port_read = [this](uint16_t port, int width) -> uint32_t {
        if (port == 0xCF8 && width == 4) return addr;
        if (port < 0xCFC || port > 0xCFF || !(addr & 0x80000000u)) return 0xFFFFFFFFu;
        bdf key{(addr >> 16) & 0xFF, (addr >> 11) & 0x1F, (addr >> 8) & 7};
        auto it = devs.find(key);
        // An absent function reads as all ones, which is how a PCI scan recognises an empty slot.
        if (it == devs.end()) return 0xFFFFFFFFu;
        int reg = (int)(addr & 0xFC) + (port - 0xCFC);
        uint32_t v = 0;
        for (int i = 0; i < width; i++) v |= (uint32_t)it->second[reg + i] << (8 * i);
        return v;
    };
}
