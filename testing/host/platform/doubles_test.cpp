// Test doubles and helpers shared by the platform tests (no tests here).
#include <stdio.h>

#include <fstream>
#include <sstream>

#include "boot/boot.h"
#include "boot/boot_params.h"
#include "config/options.h"
#include "fakes.h"
#include "platform/mapping.h"

extern "C" uintptr_t boot_params_addr;
uintptr_t boot_params_addr;

// A recognisable pattern standing in for the real-mode code.
extern "C" {
// Only the first five bytes are set; the rest of the 0x50 are zero.
char ap_trampoline[0x50] = {(char)0xFA, (char)0xFC, 0x11, 0x22, 0x33};
char ap_trampoline_end[1];
char startup[16];
char gdt[32];
}


fake_phys &phys()
{
    // Built on first call and shared by all tests, so regions and recorded calls last until
    // clear().
    static fake_phys p;
    return p;
}

uint8_t *fake_phys::add(uint64_t base, size_t size)
{
    // Adding at a base already present replaces that buffer, and pointers into the old one may
    // dangle. Other regions keep their addresses.
    auto &r = regions[base];
    r.assign(size, 0);
    return r.data();
}

uint8_t *fake_phys::add(uint64_t base, const std::vector<uint8_t> &bytes)
{
    auto &r = regions[base];
    r = bytes;
    return r.data();
}

uint8_t *fake_phys::at(uint64_t addr, size_t size)
{
    // upper_bound finds the first region starting above addr, so the one before it is the only
    // candidate. With regions at 0x1000 and 0x3000, address 0x2000 is looked up in the first.
    auto it = regions.upper_bound(addr);
    if (it == regions.begin()) return nullptr;
    --it;
    uint64_t off = addr - it->first;
    // A range running from one buffer into an adjacent one is refused, since the two are not
    // contiguous in host memory.
    if (off + size > it->second.size()) return nullptr;
    return it->second.data() + off;
}

uintptr_t map_region64(uint64_t base, size_t size, bool early)
{
    // Recorded before the lookup, so requests answered with 0 show up in calls too.
    phys().calls.push_back({base, size, early});
    return (uintptr_t)phys().at(base, size);
}

uintptr_t map_region(uint32_t base, size_t size, bool early) { return map_region64(base, size, early); }

uint64_t fake_paging_reach = ~0ull;
uint64_t paging_reach_limit(void) { return fake_paging_reach; }

void put16(std::vector<uint8_t> &v, size_t off, uint16_t x)
{
    // Little-endian: 0x1234 is stored as 0x34, 0x12. The vector must already reach off + 2; only
    // the append helpers grow it.
    for (int i = 0; i < 2; i++) v[off + i] = (uint8_t)(x >> (8 * i));
}
void put32(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
    for (int i = 0; i < 4; i++) v[off + i] = (uint8_t)(x >> (8 * i));
}
void put64(std::vector<uint8_t> &v, size_t off, uint64_t x)
{
    for (int i = 0; i < 8; i++) v[off + i] = (uint8_t)(x >> (8 * i));
}
void append16(std::vector<uint8_t> &v, uint16_t x) { v.resize(v.size() + 2); put16(v, v.size() - 2, x); }
void append32(std::vector<uint8_t> &v, uint32_t x) { v.resize(v.size() + 4); put32(v, v.size() - 4, x); }
void append64(std::vector<uint8_t> &v, uint64_t x) { v.resize(v.size() + 8); put64(v, v.size() - 8, x); }

std::vector<uint8_t> acpi_header(const char *sig, uint8_t revision)
{
    std::vector<uint8_t> t(36, 0);
    for (int i = 0; i < 4; i++) t[i] = (uint8_t)sig[i];
    t[8] = revision;
    return t;
}

void acpi_finish(std::vector<uint8_t> &t)
{
    // The length goes in before summing because the checksum covers it. Byte 9 is zeroed first so
    // a table can be finished again after a change. A sum of 0xF0 stores 0x10, and the total wraps
    // to 0.
    put32(t, 4, (uint32_t)t.size());
    t[9] = 0;
    uint8_t sum = 0;
    for (uint8_t b : t) sum = (uint8_t)(sum + b);
    t[9] = (uint8_t)(0 - sum);
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string refs_dir() { return KV_REFS_DIR; }

static std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r");
    // A blank string has no first character to keep, and substr would throw on npos.
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::vector<dsl_record> read_dsl_subtables(const std::string &path)
{
    std::vector<dsl_record> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        size_t colon = line.find(" : ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        size_t bracket = name.find(']');
        // Drops the bracketed offset column, so "[02Ch 0044 1] Length" leaves " Length" for trim.
        if (name.find('[') != std::string::npos && bracket != std::string::npos) name = name.substr(bracket + 1);
        name = trim(name);
        std::string value = trim(line.substr(colon + 3));
        if (name == "Subtable Type") out.emplace_back();
        // Lines before the first "Subtable Type" belong to no record and are dropped. When a name
        // repeats within a subtable, the first value stays.
        if (!out.empty() && !out.back().count(name)) out.back()[name] = value;
    }
    return out;
}

uint64_t dsl_hex(const dsl_record &r, const std::string &field)
{
    auto it = r.find(field);
    if (it == r.end()) return ~0ull;
    // Only the text before the first space is parsed, as hex: "10 [note]" gives 16. A missing
    // field gives all ones, while text that is not hex throws.
    return std::stoull(it->second.substr(0, it->second.find(' ')), nullptr, 16);
}

// The per-CPU stack blocks of the image (CPU 0: 16 KiB, others 2 KiB).
extern "C" {
char _stacks[0x3800 + MAX_CPUS * 0x800];
}

