// The chipset's SMBus host controller and SPD access through it: the PCI
// search over the controller families the program knows, one-byte reads of
// a module's SPD (with the page selection of DDR4 EEPROMs and DDR5 SPD
// hubs), and reads of a DDR5 hub's own registers.
//
// Every transaction is polled with a deadline; nothing uses interrupts. The
// page state lives in the controller record, so calls must not overlap: the
// search and the module scan run on the boot CPU at start-up, later hub
// reads come from the temperature display.
#pragma once

#include <stdint.h>

#include "platform/regs.h"

// PIIX4/ICH-style host interface (also the AMD, ATI, VIA and ServerWorks
// parts), offsets from the I/O base.
enum : uint8_t {
    SMB_HST_STS = 0,    // bit 0 busy, 1 done, 2 device error, 3 collision, 4 failed; write 1s to clear
    SMB_HST_CNT = 2,    // bits 4..2 protocol, bit 6 start
    SMB_HST_CMD = 3,
    SMB_XMIT_SLVA = 4,  // 7-bit address << 1 | read
    SMB_HST_D0 = 5,
    SMB_HST_D1 = 6,
};

constexpr uint8_t SMB_STS_BUSY = 0x01;
constexpr uint8_t SMB_STS_ERRORS = 0x1C;
constexpr uint8_t SMB_STS_ALL = 0x1F;
constexpr uint8_t SMB_CNT_BYTE_DATA = 0x08;
constexpr uint8_t SMB_CNT_PROCESS_CALL = 0x10;   // write a word, read a word back
constexpr uint8_t SMB_CNT_START = 0x40;

// SMBIOS memory types that switch the page handling on.
constexpr uint8_t SMB_MEM_DDR4 = 0x1A;
constexpr uint8_t SMB_MEM_DDR5 = 0x22;

struct smbus_controller {
    uint32_t id;            // PCI vendor << 16 | device of the controller; 0 = none
    uint16_t base;          // I/O base of its register block
    uint8_t bus, dev, fun;  // PCI location
    uint16_t extra_delay;   // microseconds to wait after each start (ServerWorks)
    uint8_t cur_page;       // DDR4 page 0/1 or DDR5 hub page 0..7 last selected; 0xFF unknown
    uint8_t cur_addr;       // 7-bit address whose DDR5 hub page was last set; 0xFF unknown
    uint8_t mem_type;       // SMBIOS memory type of the modules (paging: DDR4, DDR5)
    reg_io io;              // the register block
};

// The controller found at start-up (id 0 before the search or when none).
extern smbus_controller smbus;

// Searches PCI buses 0 and 0x80 for a known controller and sets it up.
// True when one with a usable I/O base was found; the slot scan may run.
bool smbus_find_controller(void);

// One SPD byte of slot `slot` (SMBus address 0x50 + slot); 0xFF on any
// failure. DDR5 indexes 0xFF00..0xFFFF name the hub's registers.
uint8_t smbus_read_spd(smbus_controller &c, uint8_t slot, uint16_t index);

// The PIIX4/ICH-style byte read with the page selection (any family's
// controller for hub registers). 0xFF on failure.
uint8_t smbus_read_byte(smbus_controller &c, uint8_t slot, uint16_t index);

// Runs one PIIX4/ICH-style transaction set up by the caller: 0 on success,
// 1 when the old status could not be cleared, 2 on a time-out, or the
// status with its error bits.
int smbus_wait_transaction(smbus_controller &c);

// The start-up controller's SPD byte, and a register of a DDR5 module's
// hub (0 without bus traffic unless the modules are DDR5).
uint8_t get_spd(uint8_t slot, uint16_t index);
uint8_t get_spd_hub_register(uint8_t slot, uint8_t reg);
