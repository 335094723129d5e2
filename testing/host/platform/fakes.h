// Test doubles for the platform tests: a sparse physical address space
// behind map_region, stand-ins for the entry code's symbols, and helpers to
// build firmware tables and read captured ones.
#pragma once

#include <stdint.h>

#include <array>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "support/hw_host.h"

// Physical memory as a set of host buffers. map_region answers with a host
// pointer when the whole range lies in one buffer, else 0.
struct fake_phys {
    std::map<uint64_t, std::vector<uint8_t>> regions;
    struct call {
        uint64_t base;
        size_t size;
        bool early;
    };
    std::vector<call> calls;

    uint8_t *add(uint64_t base, size_t size);   // zero-filled
    uint8_t *add(uint64_t base, const std::vector<uint8_t> &bytes);
    uint8_t *at(uint64_t addr, size_t size = 1);
    void clear() { regions.clear(); calls.clear(); }
};
fake_phys &phys();

// What paging_reach_limit answers to pmem_init (default: no limit).
extern uint64_t fake_paging_reach;

// Fills in the length and checksum of an ACPI table (header at 0).
void acpi_finish(std::vector<uint8_t> &t);
// A 36-byte ACPI header with the signature; length and checksum to follow.
std::vector<uint8_t> acpi_header(const char *sig, uint8_t revision);
void put16(std::vector<uint8_t> &v, size_t off, uint16_t x);
void put32(std::vector<uint8_t> &v, size_t off, uint32_t x);
void put64(std::vector<uint8_t> &v, size_t off, uint64_t x);
void append16(std::vector<uint8_t> &v, uint16_t x);
void append32(std::vector<uint8_t> &v, uint32_t x);
void append64(std::vector<uint8_t> &v, uint64_t x);

// Captured reference data (KV_REFS_DIR); empty when absent.
std::vector<uint8_t> read_file(const std::string &path);
std::string refs_dir();

// One subtable of an "iasl -d" listing: field name -> value text.
using dsl_record = std::map<std::string, std::string>;
// The subtables of a disassembled table, in order; each record begins at a
// "Subtable Type" line and also holds the decoded flag lines.
std::vector<dsl_record> read_dsl_subtables(const std::string &path);
uint64_t dsl_hex(const dsl_record &r, const std::string &field);

// The entry code's symbols that the start-up code copies or points at.
extern "C" char ap_trampoline[], ap_trampoline_end[], startup[], gdt[];

using bdf = std::tuple<int, int, int>;

// PCI configuration space answering mechanism 1 (ports 0xCF8 / 0xCFC..0xCFF).
struct fake_pci {
    std::map<bdf, std::array<uint8_t, 256>> devs;
    uint32_t addr = 0;

    std::array<uint8_t, 256> &add(int b, int d, int f, uint16_t vendor, uint16_t device, uint8_t header = 0,
                                  uint16_t cls = 0x0C03)
    {
        auto &c = devs[{b, d, f}];
        c.fill(0);
        c[0] = (uint8_t)vendor; c[1] = (uint8_t)(vendor >> 8);
        c[2] = (uint8_t)device; c[3] = (uint8_t)(device >> 8);
        c[0x0A] = (uint8_t)cls; c[0x0B] = (uint8_t)(cls >> 8);
        c[0x0E] = header;
        return c;
    }
    static void set32(std::array<uint8_t, 256> &c, int reg, uint32_t v)
    {
        for (int i = 0; i < 4; i++) c[reg + i] = (uint8_t)(v >> (8 * i));
    }
    static uint32_t get32(std::array<uint8_t, 256> &c, int reg)
    {
        return c[reg] | c[reg + 1] << 8 | c[reg + 2] << 16 | (uint32_t)c[reg + 3] << 24;
    }
    std::array<uint8_t, 256> *target()
    {
        if (!(addr & 0x80000000)) return nullptr;
        auto it = devs.find({(addr >> 16) & 0xFF, (addr >> 11) & 0x1F, (addr >> 8) & 7});
        return it == devs.end() ? nullptr : &it->second;
    }
    void install()
    {
        hw_host().port_write = [this](uint16_t port, int width, uint32_t v) {
            if (port == 0xCF8 && width == 4) { addr = v; return; }
            if (port >= 0xCFC && port <= 0xCFF) {
                auto *c = target();
                if (!c) return;
                int reg = (addr & 0xFC) + (port - 0xCFC);
                for (int i = 0; i < width; i++) (*c)[reg + i] = (uint8_t)(v >> (8 * i));
            }
        };
        hw_host().port_read = [this](uint16_t port, int width) -> uint32_t {
            if (port == 0xCF8 && width == 4) return addr;
            if (port >= 0xCFC && port <= 0xCFF) {
                auto *c = target();
                if (!c) return 0xFFFFFFFFu;
                int reg = (addr & 0xFC) + (port - 0xCFC);
                uint32_t v = 0;
                for (int i = 0; i < width; i++) v |= (uint32_t)(*c)[reg + i] << (8 * i);
                return v;
            }
            return 0xFFFFFFFFu;
        };
    }
};

