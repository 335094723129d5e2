// Test doubles and helpers of the hardware-information tests: physical
// memory behind map_region, a PCI configuration space (with the AMD SMN
// index/data pair of the host bridge) answering mechanism 1, a router for
// the other I/O ports, the error reporter, and the screen as text.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "hwinfo/memctrl.h"

// Physical memory as host buffers; map_region answers with a host pointer
// when the whole range lies in one buffer, else 0.
struct fake_phys {
    std::map<uint32_t, std::vector<uint8_t>> regions;
    struct call {
        uint32_t base;
        size_t size;
        bool early;
    };
    std::vector<call> calls;
    uint8_t *add(uint32_t base, const std::vector<uint8_t> &bytes);
    uint8_t *at(uint32_t addr, size_t size);
    void clear() { regions.clear(), calls.clear(); }
};
fake_phys &phys();

using bdf = std::tuple<int, int, int>;

// PCI configuration space through ports 0xCF8/0xCFC, with the SMN window
// of 0:0.0 (address at register 0x60, data at 0x64) backed by `smn`. Ports
// it does not own go to `other_read`/`other_write` (all ones by default).
struct fake_machine {
    std::map<bdf, std::array<uint8_t, 256>> devs;
    std::map<uint32_t, uint32_t> smn;
    std::vector<std::pair<uint32_t, uint32_t>> smn_writes;
    uint32_t addr = 0, smn_addr = 0;
    std::function<uint32_t(uint16_t port, int width)> other_read;
    std::function<void(uint16_t port, int width, uint32_t value)> other_write;

    std::array<uint8_t, 256> &add(int b, int d, int f, uint16_t vendor, uint16_t device);
    static void set8(std::array<uint8_t, 256> &c, int reg, uint8_t v) { c[reg] = v; }
    static void set16(std::array<uint8_t, 256> &c, int reg, uint16_t v);
    static void set32(std::array<uint8_t, 256> &c, int reg, uint32_t v);
    static uint32_t get32(const std::array<uint8_t, 256> &c, int reg);
    // Installs itself as the host's port handlers; pci_config_type := 1.
    void install();
};

// The ECC poll's reports: record_ecc_report, handed to it as the error
// reporter, keeps ecc_status as each report found it.
extern std::vector<ecc_info> ecc_reports;
void record_ecc_report();

// One screen row as text (80 characters) and the colour of one cell.
std::string screen_row(int row);
uint8_t screen_attr(int row, int col);
void screen_reset();

// Reference data under KV_REFS_DIR; an empty vector when absent.
std::string refs_dir();
bool refs_present();
std::vector<uint8_t> read_bytes(const std::string &path);
std::vector<std::string> files_in(const std::string &dir, const std::string &suffix);
