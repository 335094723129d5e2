// The world around the USB area in its host tests: a screen that keeps the
// start-up messages, scripted keys, fake physical mappings for register
// blocks, PCI configuration space, virtual time and DMA memory.
#pragma once

#include <stdint.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "usb/usb.h"

// Puts the USB globals, the doubles and the hardware substitute back to the
// start-up state: the clock runs at 1 ms per TSC read (clks_per_msec 1000,
// each read advances 1000), DMA memory comes from one process pool.
void usb_world_reset();

// Microseconds of virtual time since the last reset.
uint64_t usb_world_now_us();

// The 25 x 80 screen as text rows, and all rows joined by newlines.
std::string screen_row(int row);
std::string screen_text();
// Every message line printed since the reset, in order (rows may scroll).
extern std::vector<std::string> printed_lines;
// Whether `line` was printed, and every printed line (for a failure message).
bool usb_printed(const std::string &line);
std::string usb_printed_text();

// Keys get_key returns, one per call (0 when empty).
extern std::deque<uint8_t> fake_keys;
extern int get_key_calls;

// map_region answers from these: physical base -> host memory.
struct fake_region {
    uint32_t base;
    size_t size;
    uintptr_t virt;
};
extern std::vector<fake_region> fake_regions;
extern std::vector<std::pair<uint32_t, size_t>> map_region_calls;

// PCI configuration space answering mechanism 1 (ports 0xCF8 / 0xCFC..0xCFF);
// functions not added read all ones.
using bdf = std::tuple<int, int, int>;
struct fake_pci_space {
    std::map<bdf, std::array<uint8_t, 256>> devs;
    // Sizing masks of BARs (register offset -> mask); a BAR written with all
    // ones reads back its mask.
    std::map<std::pair<bdf, int>, uint32_t> bar_masks;
    std::vector<std::tuple<bdf, int, int, uint32_t>> writes;   // (function, register, width, value)
    // Sees every write after it was stored (a device that acts on one).
    std::function<void(const bdf &, int reg, int width, uint32_t value)> on_write;
    uint32_t addr = 0;

    std::array<uint8_t, 256> &add(int b, int d, int f, uint16_t vendor, uint16_t device, uint8_t prog_if,
                                  uint32_t bar_value, uint32_t bar_mask, int bar = 0x10, uint8_t header = 0);
    uint32_t get32(const bdf &f, int reg);
    void set32(const bdf &f, int reg, uint32_t v);
    void install();
};
extern fake_pci_space fake_pci;

// Installs `ops` as the scripted driver of USB_DRIVER_TEST.
void install_test_driver(const hcd_ops *ops);
