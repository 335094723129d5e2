// Host substitute for the processor primitives of platform/hw.h.
//
// Tests script the hardware: port reads are answered by a handler (or from a
// queue of expected accesses), writes are recorded, CPUID comes from a table
// of recorded leaves, and the TSC advances by a fixed step on every read so
// that timing loops terminate deterministically.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/hw.h"

struct hw_port_access {
    bool write;
    uint16_t port;
    uint8_t width;   // 1, 2 or 4
    uint32_t value;
};

struct hw_host_state {
    // Answers a port read; the default answers all ones (no device).
    std::function<uint32_t(uint16_t port, int width)> port_read;
    // Sees every port write after it is recorded.
    std::function<void(uint16_t port, int width, uint32_t value)> port_write;
    std::vector<hw_port_access> log;          // every port access in order
    std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> cpuid;  // (leaf, subleaf)
    std::map<uint32_t, uint64_t> msrs;
    // Optional MSR scripting: a read handler that returns true answers the
    // read itself; the write handler sees every write after it is stored.
    std::function<bool(uint32_t msr, uint64_t &value)> msr_read;
    std::function<void(uint32_t msr, uint64_t value)> msr_write;
    // Optional memory-mapped register scripting (MMIO is host memory): a read
    // handler that returns true answers the read; the write handler sees
    // every write after it reached memory.
    std::function<bool(uintptr_t addr, int width, uint32_t &value)> mmio_read;
    std::function<void(uintptr_t addr, int width, uint32_t value)> mmio_write;
    uint64_t tsc = 0;
    uint64_t tsc_step = 1000;   // added on every tsc_read
    uint32_t cr0 = 0x00000011, cr2 = 0, cr3 = 0, cr4 = 0;
    // Counted from several threads at once by the threaded barrier tests.
    std::atomic<int> halts{0}, relaxes{0}, wbinvds{0}, clflushes{0};
};

// The one substitute state; hw_host_reset() puts it back to defaults.
hw_host_state &hw_host();
void hw_host_reset();
