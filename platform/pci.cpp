/*
 * Reads and writes PCI configuration space through I/O ports and places device BARs in free
 * address space below 4 GiB. pci_init has to run first: it sets pci_config_type, on which each
 * configuration access depends. pci_alloc_mmio gathers the occupied ranges by scanning all buses,
 * then searches downwards for a gap, and records the result in mmio_allocs so that later calls
 * avoid it. The port accesses come in select-then-transfer pairs without a lock here, so callers
 * must not interleave them.
 */
#include "platform/pci.h"

#include "boot/boot_params.h"
#include "hwinfo/cpuid.h"
#include "platform/acpi.h"
#include "platform/hw.h"
#include "platform/mapping.h"
#include "platform/pmem.h"
#include "platform/timers.h"

// 1 or 2 names the access mechanism. With 0, also the value before pci_init, reads give all ones
// and writes are dropped.
int pci_config_type;
int num_mmio_allocs;
mmio_alloc mmio_allocs[MAX_MMIO_ALLOCS];

namespace {

constexpr uint16_t PCI_ADDR = 0xCF8, PCI_DATA = 0xCFC, PCI_FORWARD = 0xCFA, PCI_CSE_HI = 0xCFB;
constexpr uint16_t PCI_CLASS_HOST_BRIDGE = 0x0600;

// Bus 0, device 2, function 1, register 0x24 gives 0x80001124. Register bits 8..11 go to address
// bits 24..27, and the low two bits are dropped because the data port offset carries them.
uint32_t type1_address(int bus, int dev, int func, int reg)
{
    return 0x80000000u | (uint32_t)(bus & 0xFF) << 16 | (uint32_t)(dev & 0x1F) << 11 | (uint32_t)(func & 7) << 8 |
           (uint32_t)(reg & 0xF00) << 16 | (uint32_t)(reg & 0xFC);
}

// Mechanism 2 maps one device's configuration space into ports 0xC000..;
// the window stays open until port 0xCF8 is written 0 again.
uint16_t type2_select(int bus, int dev, int func, int reg)
{
    // The function number sits in bits 1..3, so function 3 writes 0xF6. Device 2, register 0x10 is
    // then read at port 0xC210.
    port_out8(PCI_ADDR, (uint8_t)(0xF0 | ((func << 1) & 0x0E)));
    port_out8(PCI_FORWARD, (uint8_t)bus);
    return (uint16_t)(0xC000 | (dev & 0x1F) << 8 | (reg & 0xFF));
}

uint32_t config_read(int bus, int dev, int func, int reg, int width)
{
    uint32_t v;
    if (pci_config_type == 1) {
        port_out32(PCI_ADDR, type1_address(bus, dev, func, reg));
        // Narrow accesses pick their bytes by port: a byte at register 0x0E uses 0xCFC + 2 =
        // 0xCFE.
        uint16_t port = (uint16_t)(PCI_DATA + (width == 4 ? 0 : (reg & 3)));
        v = width == 1 ? port_in8(port) : width == 2 ? port_in16(port) : port_in32(port);
    } else if (pci_config_type == 2) {
        uint16_t port = type2_select(bus, dev, func, reg);
        v = width == 1 ? port_in8(port) : width == 2 ? port_in16(port) : port_in32(port);
        port_out8(PCI_ADDR, 0);
    } else {
        // Looks like an absent device, whose vendor ID reads 0xFFFF, so bus scans find nothing.
        v = 0xFFFFFFFFu;
    }
    return width == 1 ? (v & 0xFF) : width == 2 ? (v & 0xFFFF) : v;
}

void config_write(int bus, int dev, int func, int reg, int width, uint32_t v)
{
    uint16_t port;
    if (pci_config_type == 1) {
        port_out32(PCI_ADDR, type1_address(bus, dev, func, reg));
        port = (uint16_t)(PCI_DATA + (width == 4 ? 0 : (reg & 3)));
    } else if (pci_config_type == 2) {
        port = type2_select(bus, dev, func, reg);
    } else {
        return;
    }
    if (width == 1) port_out8(port, (uint8_t)v);
    else if (width == 2) port_out16(port, (uint16_t)v);
    else port_out32(port, v);
    // Closes the mechanism 2 window only after the data has gone out through it.
    if (pci_config_type == 2) port_out8(PCI_ADDR, 0);
}

bool host_bridge_at_0(void)
{
    return pci_config_read16(0, 0, 0, 0x0A) == PCI_CLASS_HOST_BRIDGE;
}

// Half-open: `end` is the first byte after the range. 64 bits let a range end at exactly 4 GiB.
struct range {
    uint64_t start, end;
};
constexpr int MAX_RANGES = 64;

struct range_list {
    range r[MAX_RANGES];
    int n;
    bool add(uint64_t start, uint64_t end)
    {
        if (n == MAX_RANGES) return false;
        r[n++] = {start, end};
        return true;
    }
};

// Adds the range a bridge window [base, limit] occupies; an inverted window
// is closed and occupies nothing.
bool add_window(range_list &list, uint32_t base, uint32_t limit)
{
    if (base > limit) return true;
    return list.add(base, (uint64_t)limit + 1);
}

// The memory-mapped configuration windows must stay clear even though the
// program does not use them: the MCFG entries give their bases and bus
// ranges. An MCFG that cannot be read keeps 256 MiB (256 buses) from the
// table's own address clear instead.
bool add_ecam_windows(range_list &list)
{
    uint32_t mcfg = acpi_config.mcfg_addr;
    if (mcfg == 0) return true;
    // The header is mapped first just to learn the length; the whole table is mapped once that
    // lies within 44..0x1000.
    const uint8_t *h = (const uint8_t *)map_region(mcfg, 44, false);
    uint32_t length = h ? acpi_read32(h + 4) : 0;
    const uint8_t *t = length >= 44 && length <= 0x1000 ? (const uint8_t *)map_region(mcfg, length, false) : nullptr;
    if (!t || acpi_checksum(t, (int)length) != 0) return list.add(mcfg, (uint64_t)mcfg + 0x10000000);
    for (uint32_t off = 44; off + 16 <= length; off += 16) {
        uint64_t base = acpi_read64(t + off);
        uint8_t first_bus = t[off + 10], last_bus = t[off + 11];
        // Windows from 4 GiB up cannot collide with a 32-bit BAR address.
        if (last_bus < first_bus || base >= 0x100000000ull) continue;
        // Each bus takes 1 MiB: base 0xE0000000 with buses 0..0x3F occupies 0xE0000000 up to
        // 0xE4000000.
        if (!list.add(base + ((uint64_t)first_bus << 20), base + ((uint64_t)(last_bus + 1) << 20))) return false;
    }
    return true;
}

// Collects what the firmware already gave out: earlier allocations, every
// memory BAR with an address, and bridge windows. False when more than 64
// ranges would be needed.
bool collect_ranges(range_list &list, int abus, int adev, int afunc, int abar)
{
    for (int i = 0; i < num_mmio_allocs; i++) {
        if (!list.add(mmio_allocs[i].addr, (uint64_t)mmio_allocs[i].addr + mmio_allocs[i].size)) return false;
    }
    if (!add_ecam_windows(list)) return false;
    for (int bus = 0; bus < 256; bus++) {
        for (int dev = 0; dev < 32; dev++) {
            for (int func = 0; func < 8; func++) {
                if (pci_config_read16(bus, dev, func, 0) == 0xFFFF) {
                    // Without function 0 there is no device, whereas higher function numbers may
                    // have gaps.
                    if (func == 0) break;
                    continue;
                }
                uint8_t header = pci_config_read8(bus, dev, func, 0x0E);
                int type = header & 0x7F;
                // Ordinary devices have six BARs (0x10..0x24), PCI bridges two (0x10 and 0x14);
                // other header types are not scanned for BARs.
                int last_bar = type == 0 ? 0x24 : type == 1 ? 0x14 : 0;
                for (int bar = 0x10; last_bar != 0 && bar <= last_bar; bar += 4) {
                    uint32_t v = pci_config_read32(bus, dev, func, bar);
                    if (v & 1) continue;   // I/O BAR
                    uint32_t upper = 0;
                    bool is64 = ((v >> 1) & 3) == 2;
                    int this_bar = bar;
                    if (is64) {
                        // A 64-bit BAR fills two registers. Advancing the loop variable keeps the
                        // upper half from being read as a BAR of its own, and this_bar keeps the
                        // first register for the comparison below.
                        bar += 4;
                        upper = pci_config_read32(bus, dev, func, bar);
                    }
                    uint32_t base = v & ~0xFu;
                    // Zero means no address was assigned; a nonzero upper half puts the BAR above
                    // 4 GiB, out of the way.
                    if (base == 0 || upper != 0) continue;
                    // The BAR being placed gets a new address, so its old one must not block the
                    // search.
                    if (bus == abus && dev == adev && func == afunc && this_bar == abar) continue;
                    // The size is not probed but estimated from the base's lowest set bit, as BARs
                    // are aligned to their size. Base 0xFEB04000 gives 0x4000, 16 KiB; the
                    // estimate is held between 4 KiB and 64 MiB.
                    uint32_t g = base & (0u - base);
                    if (g < 0x1000) g = 0x1000;
                    if (g > 0x4000000) g = 0x4000000;
                    if (!list.add(base, (uint64_t)base + g)) return false;
                }
                if (type == 1) {
                    // Room for both windows is checked up front, which is why the add_window
                    // results below can be ignored.
                    if (list.n > MAX_RANGES - 2) return false;
                    uint32_t mbase = ((uint32_t)pci_config_read16(bus, dev, func, 0x20) << 16) & 0xFFF00000u;
                    // The registers hold address bits 20..31, and the limit is inclusive: 0xE000
                    // and 0xE010 describe 0xE0000000..0xE01FFFFF.
                    uint32_t mlimit = (uint32_t)pci_config_read16(bus, dev, func, 0x22) << 16 | 0xFFFFF;
                    add_window(list, mbase, mlimit);
                    uint16_t pbase_reg = pci_config_read16(bus, dev, func, 0x24);
                    uint32_t pbase = ((uint32_t)pbase_reg << 16) & 0xFFF00000u;
                    uint32_t plimit = (uint32_t)pci_config_read16(bus, dev, func, 0x26) << 16 | 0xFFFFF;
                    // A 64-bit prefetchable window with a nonzero upper base lies above 4 GiB and
                    // is left out.
                    bool p64_high = (pbase_reg & 0xF) == 1 && pci_config_read32(bus, dev, func, 0x28) != 0;
                    if (!p64_high) add_window(list, pbase, plimit);
                }
                // Bit 7 of the header type marks a multi-function device; without it functions
                // 1..7 are not probed.
                if (func == 0 && !(header & 0x80)) break;
            }
        }
    }
    return true;
}

// 1 KiB of working space for pci_alloc_mmio; only one CPU at a time (start-up
// or the USB owner) allocates.
range_list alloc_ranges;

}  // namespace

uint8_t pci_config_read8(int bus, int dev, int func, int reg) { return (uint8_t)config_read(bus, dev, func, reg, 1); }
uint16_t pci_config_read16(int bus, int dev, int func, int reg)
{
    return (uint16_t)config_read(bus, dev, func, reg, 2);
}
uint32_t pci_config_read32(int bus, int dev, int func, int reg) { return config_read(bus, dev, func, reg, 4); }
void pci_config_write8(int bus, int dev, int func, int reg, uint8_t v) { config_write(bus, dev, func, reg, 1, v); }
void pci_config_write16(int bus, int dev, int func, int reg, uint16_t v) { config_write(bus, dev, func, reg, 2, v); }
void pci_config_write32(int bus, int dev, int func, int reg, uint32_t v) { config_write(bus, dev, func, reg, 4, v); }

void pci_init(void)
{
    const boot_params *bp = (const boot_params *)boot_params_addr;
    // Started through UEFI, or on a CPU with a vendor string in 'A' and base family 0xF, mechanism
    // 1 is taken without touching the probe ports.
    if ((bp && bp->efi_loader_signature != 0) || (cpuid_info.vendor_id[0] == 'A' && cpu_base_family() == 0xF)) {
        pci_config_type = 1;
        return;
    }

    uint8_t saved_cse = port_in8(PCI_CSE_HI);
    port_out8(PCI_CSE_HI, 1);
    uint32_t saved_addr = port_in32(PCI_ADDR);
    port_out32(PCI_ADDR, 0x80000000u);
    if (port_in32(PCI_ADDR) == 0x80000000u) {
        // Set before the check because host_bridge_at_0 reads through the mechanism being tried. A
        // readback alone is not enough; a host bridge must also answer at 0:0.0.
        pci_config_type = 1;
        if (host_bridge_at_0()) {
            port_out32(PCI_ADDR, saved_addr);
            port_out8(PCI_CSE_HI, saved_cse);
            return;
        }
    }
    port_out32(PCI_ADDR, saved_addr);

    pci_config_type = 2;
    port_out8(PCI_CSE_HI, 0);
    port_out8(PCI_ADDR, 0);
    port_out8(PCI_FORWARD, 0);
    if (port_in8(PCI_ADDR) == 0 && port_in8(PCI_FORWARD) == 0 && host_bridge_at_0()) {
        port_out8(PCI_CSE_HI, saved_cse);
        return;
    }
    port_out8(PCI_CSE_HI, saved_cse);
    pci_config_type = 0;
}

uint32_t amd_smn_read(uint32_t address)
{
    // Register 0x60 of device 0:0.0 selects the address and 0x64 carries the data, so nothing else
    // may use the pair between the two accesses.
    pci_config_write32(0, 0, 0, 0x60, address);
    return pci_config_read32(0, 0, 0, 0x64);
}

void amd_smn_write(uint32_t address, uint32_t value)
{
    pci_config_write32(0, 0, 0, 0x60, address);
    pci_config_write32(0, 0, 0, 0x64, value);
}

void lpc_outb(uint8_t reg, uint8_t value)
{
    // Port 0x2E selects the register that port 0x2F then accesses, with 100 us for the device
    // after each step.
    port_out8(0x2E, reg);
    usleep(100);
    port_out8(0x2F, value);
    usleep(100);
}

uint8_t lpc_inb(uint8_t reg)
{
    port_out8(0x2E, reg);
    usleep(100);
    return port_in8(0x2F);
}

// Returns the new BAR address, or 0 with the BAR unchanged when the size is not a power of two, a
// table is full or no gap exists. The command register is not touched, so enabling memory decoding
// is left to the caller.
uint32_t pci_alloc_mmio(int bus, int dev, int func, int bar, uint32_t size)
{
    if (num_mmio_allocs >= MAX_MMIO_ALLOCS || size == 0 || (size & (size - 1)) != 0) return 0;
    range_list &list = alloc_ranges;
    list.n = 0;
    if (!collect_ranges(list, bus, dev, func, bar)) return 0;

    uint64_t top = 0;
    for (int i = 0; i < pm_map_size; i++) {
        uint64_t end = (uint64_t)pm_map[i].end << 12;
        if (end <= 0x100000000ull && end > top) top = end;
    }
    if (top == 0 || top >= 0xFEC00000u) return 0;

    // Highest size-aligned start that ends at or below 0xFEC00000: 0x1000 gives 0xFEBFF000, and
    // 0x1000000 gives 0xFD000000.
    uint32_t cand = (0u - size) & (0u - size - 0x1400000u);
    while (cand >= top) {
        bool moved = false;
        for (int i = 0; i < list.n; i++) {
            const range &r = list.r[i];
            if ((uint64_t)cand < r.end && r.start < (uint64_t)cand + size) {
                // Without this the subtraction would wrap to a high address.
                if (r.start < size) return 0;
                // Drops to the nearest aligned place below the obstacle: start 0xFEB04000 and size
                // 0x10000 give 0xFEAF0000. The scan then restarts, since the new place may hit a
                // range already passed; the candidate falls each time, so the loop ends.
                cand = (uint32_t)(r.start - size) & ~(size - 1);
                moved = true;
                break;
            }
        }
        if (moved) continue;
        uint32_t old = pci_config_read32(bus, dev, func, bar);
        mmio_allocs[num_mmio_allocs++] = {cand, size};
        pci_config_write32(bus, dev, func, bar, cand);
        // Type 2 is a 64-bit BAR; clearing its upper half keeps the address below 4 GiB.
        if (((old >> 1) & 3) == 2) pci_config_write32(bus, dev, func, bar + 4, 0);
        return cand;
    }
    return 0;
}
