// Test doubles of the other areas for the hardware-information tests, and
// their helpers (no tests here).
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "boot/boot.h"
#include "config/options.h"
#include "display/screen.h"
#include "errors/error.h"
#include "platform/mapping.h"
#include "platform/pci.h"
#include "support/hw_host.h"
#include "world.h"

// config/ (the configuration globals are the real data file): no keys.
uint8_t get_key(void) { return 0; }

// boot/
uintptr_t boot_params_addr;

// What the ECC poll hands to the error reporter it is given.
std::vector<ecc_info> ecc_reports;
// Stores a copy of ecc_status as it stands at the call, so later polls don't alter earlier
// entries.
void record_ecc_report() { ecc_reports.push_back(ecc_status); }

// engine/
fake_phys &phys()
{
    static fake_phys p;
    return p;
}

uint8_t *fake_phys::add(uint32_t base, const std::vector<uint8_t> &bytes)
{
    // Adding at a base already present replaces its bytes, and pointers handed out earlier for
    // that base may then dangle.
    auto &r = regions[base];
    r = bytes;
    return r.data();
}

uint8_t *fake_phys::at(uint32_t addr, size_t size)
{
    // upper_bound finds the first region above addr, so one step back gives the last region
    // starting at or below it. With bases 0x1000 and 0x2000, address 0x1800 lands in the first at
    // offset 0x800.
    auto it = regions.upper_bound(addr);
    if (it == regions.begin()) return nullptr;
    --it;
    uint64_t off = (uint64_t)addr - it->first;
    // The whole range must fit inside one region; a range running into an adjacent region gives
    // null. The 64-bit offset keeps the sum from wrapping.
    if (off + size > it->second.size()) return nullptr;
    return it->second.data() + off;
}

uintptr_t map_region64(uint64_t base, size_t size, bool early)
{
    if (base > 0xFFFFFFFFu) return 0;
    // Logged before the lookup, so requests that find no region are recorded too, but bases above
    // 4 GiB have already returned 0.
    phys().calls.push_back({(uint32_t)base, size, early});
    return (uintptr_t)phys().at((uint32_t)base, size);
}
uintptr_t map_region(uint32_t base, size_t size, bool early) { return map_region64(base, size, early); }
uint64_t paging_reach_limit(void) { return 1ull << 36; }

// The machine.
std::array<uint8_t, 256> &fake_machine::add(int b, int d, int f, uint16_t vendor, uint16_t device)
{
    auto &c = devs[{b, d, f}];
    c.fill(0);
    set16(c, 0, vendor);
    set16(c, 2, device);
    return c;
}

void fake_machine::set16(std::array<uint8_t, 256> &c, int reg, uint16_t v)
{
    c[reg] = (uint8_t)v;
    c[reg + 1] = (uint8_t)(v >> 8);
}

void fake_machine::set32(std::array<uint8_t, 256> &c, int reg, uint32_t v)
{
    for (int i = 0; i < 4; i++) c[reg + i] = (uint8_t)(v >> (8 * i));
}

uint32_t fake_machine::get32(const std::array<uint8_t, 256> &c, int reg)
{
    // The top byte is widened first because shifting it as an int could reach the sign bit.
    return c[reg] | c[reg + 1] << 8 | c[reg + 2] << 16 | (uint32_t)c[reg + 3] << 24;
}

void fake_machine::install()
{
    // Selects the 0xCF8/0xCFC access method that the hooks below emulate. They capture this
    // object, so it must outlive their use.
    pci_config_type = 1;
    hw_host().port_write = [this](uint16_t port, int width, uint32_t v) {
        if (port == 0xCF8 && width == 4) {
            addr = v;
            return;
        }
        if (port >= 0xCFC && port <= 0xCFF) {
            if (!(addr & 0x80000000u)) return;
            // For example, address 0x8000FA64 decodes to bus 0, device 31, function 2, register
            // 0x64; using port 0xCFE adds 2, giving 0x66.
            bdf key{(addr >> 16) & 0xFF, (addr >> 11) & 0x1F, (addr >> 8) & 7};
            int reg = (addr & 0xFC) + (port - 0xCFC);
            // Registers 0x60 and 0x64 of device 0:0.0 act as an index and data pair for 32-bit
            // accesses. The write is logged before the device lookup, so it counts even if 0:0.0
            // was never added.
            if (key == bdf{0, 0, 0} && reg == 0x60 && width == 4) smn_addr = v;
            if (key == bdf{0, 0, 0} && reg == 0x64 && width == 4) {
                smn[smn_addr] = v;
                smn_writes.push_back({smn_addr, v});
            }
            auto it = devs.find(key);
            if (it == devs.end()) return;
            for (int i = 0; i < width; i++) it->second[reg + i] = (uint8_t)(v >> (8 * i));
            return;
        }
        if (other_write) other_write(port, width, v);
    };
    hw_host().port_read = [this](uint16_t port, int width) -> uint32_t {
        if (port == 0xCF8 && width == 4) return addr;
        if (port >= 0xCFC && port <= 0xCFF) {
            if (!(addr & 0x80000000u)) return 0xFFFFFFFFu;
            bdf key{(addr >> 16) & 0xFF, (addr >> 11) & 0x1F, (addr >> 8) & 7};
            int reg = (addr & 0xFC) + (port - 0xCFC);
            auto it = devs.find(key);
            // All ones is what a scan reads from an empty slot.
            if (it == devs.end()) return 0xFFFFFFFFu;
            // Data reads come from the smn map, not the configuration bytes; an address with no
            // entry reads as 0.
            if (key == bdf{0, 0, 0} && reg == 0x64 && width == 4) {
                auto s = smn.find(smn_addr);
                return s == smn.end() ? 0 : s->second;
            }
            uint32_t v = 0;
            for (int i = 0; i < width; i++) v |= (uint32_t)it->second[reg + i] << (8 * i);
            return v;
        }
        return other_read ? other_read(port, width) : 0xFFFFFFFFu;
    };
}

// The screen.
std::string screen_row(int row)
{
    std::string s;
    // Zero cells become spaces, keeping the string SCREEN_COLS long.
    for (int c = 0; c < SCREEN_COLS; c++) s += (char)(shadow_buffer[row][c].ch ? shadow_buffer[row][c].ch : ' ');
    return s;
}

uint8_t screen_attr(int row, int col) { return shadow_buffer[row][col].attr; }

void screen_reset()
{
    for (auto &row : shadow_buffer) {
        for (auto &cell : row) cell = {' ', 0x07};
    }
    palette[PAL_MAIN_FG] = LIGHT_GREY;
    palette[PAL_MAIN_BG] = BLACK;
    set_foreground_colour(LIGHT_GREY);
    set_background_colour(BLACK);
}

// Reference data.
std::string refs_dir() { return KV_REFS_DIR; }

bool refs_present()
{
    struct stat st;
    return stat(KV_REFS_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> files_in(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The strict comparison skips a name that is nothing but the suffix.
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(n);
    }
    closedir(d);
    // readdir promises no order, so sorting keeps runs repeatable.
    std::sort(out.begin(), out.end());
    return out;
}
