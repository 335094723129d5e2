// PCI configuration space through the legacy mechanisms 1 and 2, the AMD SMN
// and Super I/O index/data pairs, and addresses for unassigned memory BARs.
#pragma once

#include <stdint.h>

extern int pci_config_type;   // 0 none (reads all ones), 1 or 2: the mechanism

#define MAX_MMIO_ALLOCS 8
struct mmio_alloc {
    uint32_t addr;
    uint32_t size;
};
extern int num_mmio_allocs;
extern mmio_alloc mmio_allocs[MAX_MMIO_ALLOCS];

void pci_init(void);

uint8_t pci_config_read8(int bus, int dev, int func, int reg);
uint16_t pci_config_read16(int bus, int dev, int func, int reg);
uint32_t pci_config_read32(int bus, int dev, int func, int reg);
void pci_config_write8(int bus, int dev, int func, int reg, uint8_t value);
void pci_config_write16(int bus, int dev, int func, int reg, uint16_t value);
void pci_config_write32(int bus, int dev, int func, int reg, uint32_t value);

uint32_t amd_smn_read(uint32_t address);
void amd_smn_write(uint32_t address, uint32_t value);

void lpc_outb(uint8_t reg, uint8_t value);
uint8_t lpc_inb(uint8_t reg);

// Gives the memory BAR at `bar` (register offset) a free physical address
// for `size` bytes (a power of two); returns it, or 0.
uint32_t pci_alloc_mmio(int bus, int dev, int func, int bar, uint32_t size);
