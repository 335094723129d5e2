// Test doubles for the platform tests: a sparse physical address space
// behind map_region, stand-ins for the entry code's symbols, and helpers to
// build firmware tables and read captured ones.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// Physical memory as a set of host buffers. map_region answers with a host
// pointer when the whole range lies in one buffer, else 0.
struct fake_phys {
    std::map<uint32_t, std::vector<uint8_t>> regions;
    struct call {
        uint32_t base;
        size_t size;
        bool early;
    };
    std::vector<call> calls;

    uint8_t *add(uint32_t base, size_t size);   // zero-filled
    uint8_t *add(uint32_t base, const std::vector<uint8_t> &bytes);
    uint8_t *at(uint32_t addr, size_t size = 1);
    void clear() { regions.clear(); calls.clear(); }
};
fake_phys &phys();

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
