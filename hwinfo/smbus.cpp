// SMBus host controllers of Intel, AMD/ATI/Hygon, ALi, NVIDIA, VIA and
// ServerWorks chipsets, and SPD reads through them.
#include "hwinfo/smbus.h"

#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "platform/deadline.h"
#include "platform/hw.h"
#include "platform/mapping.h"
#include "platform/pci.h"
#include "platform/quirks.h"
#include "platform/timers.h"

// Finds the SMBus host controller on the PCI bus and reads module SPD bytes through it.
// smbus_find_controller tries each PCI function, setup_controller picks the set-up for its IDs,
// and the first one accepted is stored here with its I/O base. smbus_read_spd then chooses the
// protocol: ALi and NVIDIA have register layouts of their own, the rest share the path through
// transfer and smbus_wait_transaction. The record also remembers the selected SPD page, so reads
// change state and must not overlap. The memory type from smbios_init and, for some AMD systems,
// imc.family must be known before the search. Failed reads return 0xFF.
smbus_controller smbus = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, reg_io_none()};

namespace {

constexpr uint16_t VID_INTEL = 0x8086, VID_ATI = 0x1002, VID_AMD = 0x1022, VID_HYGON = 0x1D94;
constexpr uint16_t VID_ALI = 0x10B9, VID_NVIDIA = 0x10DE, VID_VIA = 0x1106, VID_SERVERWORKS = 0x1166;

// Time limits: a byte transfer at 100 kHz takes about half a millisecond;
// the controllers are given a hundred times that before a read fails.
constexpr uint32_t SMBUS_FIRST_LOOK_US = 500;
constexpr uint32_t SMBUS_BUSY_TIMEOUT_US = 50000;
// Grace period between clearing leftover status bits and checking that they are gone.
constexpr uint32_t SMBUS_CLEAR_WAIT_US = 500;
constexpr uint32_t OTHER_TIMEOUT_US = 25000;     // ALi and NVIDIA: 500 polls of 50 us
// Bounds the wait after a page change together with HUB_READY_TRIES; whichever limit is reached
// first ends it.
constexpr uint32_t HUB_READY_TIMEOUT_US = 50000;
constexpr int HUB_READY_TRIES = 25;
constexpr uint32_t HUB_RETRY_WAIT_US = 500;

// DDR5 SPD hub registers (JESD300-5): page selection and device status.
constexpr uint8_t HUB_MR_PAGE = 11;
constexpr uint8_t HUB_MR_STATUS = 48;
constexpr uint8_t HUB_STATUS_BUSY = 0x08;

// DDR4 EE1004 page selection: a write to SPA0 (0x36) or SPA1 (0x37).
constexpr uint8_t EE1004_SPA0_WRITE = 0x6C, EE1004_SPA1_WRITE = 0x6E;

constexpr uint16_t INTEL_SMBUS_IDS[] = {
    0x2413, 0x2423, 0x2443, 0x2483, 0x24C3, 0x24D3, 0x25A4, 0x266A, 0x269B, 0x27DA, 0x283E, 0x2930, 0x5032,
    0x3A30, 0x3A60, 0x3B30, 0x1C22, 0x1D22, 0x1D70, 0x1D71, 0x1D72, 0x2330, 0x1E22, 0x8C22, 0x9C22, 0x1F3C,
    0x8D22, 0x8D7D, 0x8D7E, 0x8D7F, 0x23B0, 0x8CA2, 0x9CA2, 0x0F12, 0x2292, 0xA123, 0x9D23, 0x19DF, 0x1BC9,
    0xA1A3, 0xA223, 0xA2A3, 0x31D4, 0xA323, 0x9DA3, 0x18DF, 0x34A3, 0x38A3, 0x02A3, 0x06A3, 0x4B23, 0xA0A3,
    0x43A3, 0x4DA3, 0xA3A3, 0x7AA3, 0x51A3, 0x54A3, 0x7A23, 0x7E22, 0x7F23, 0x7722, 0xE322, 0x4D22,
};
// Adding or dropping an ID breaks the build until this count is changed along with it.
static_assert(sizeof INTEL_SMBUS_IDS / sizeof INTEL_SMBUS_IDS[0] == 64);

constexpr uint16_t NVIDIA_SMBUS_IDS[] = {0x0064, 0x00E4, 0x0264, 0x0368, 0x03EB, 0x0752};
constexpr uint16_t VIA_D0_IDS[] = {0x3074, 0x3147, 0x3177, 0x3227, 0x3372};

// The table's size is deduced from the argument, so a list can grow without touching its callers.
template <size_t N>
bool listed(const uint16_t (&ids)[N], uint16_t id)
{
    for (uint16_t v : ids) {
        if (v == id) return true;
    }
    return false;
}

// The vendor sits in the upper half of id and the device in the lower: 0x8086 and 0x1C22 are
// stored as 0x80861C22.
uint16_t vendor_of(const smbus_controller &c) { return (uint16_t)(c.id >> 16); }
uint16_t device_of(const smbus_controller &c) { return (uint16_t)c.id; }

// Change base only through here, so that the register object always matches it; a base of 0 gives
// the object that stands for no registers.
void set_base(smbus_controller &c, uint16_t base)
{
    c.base = base;
    c.io = base != 0 ? reg_io_port(base) : reg_io_none();
}

// The AMD power-management index/data pair.
uint8_t pm_read(uint8_t index)
{
    // The index must be written to 0xCD6 before the data is read from the port after it, so the
    // two accesses form one unit.
    reg_io pm = reg_io_port(0xCD6);
    reg_write8(pm, 0, index);
    return reg_read8(pm, 1);
}

// Set-up outcomes: a usable base ends the search, anything else goes on.
enum setup_result { SETUP_NEXT, SETUP_DONE };

setup_result setup_bar(smbus_controller &c, int reg)
{
    // The low four bits are not part of the address: a register value of 0x5001 means base 0x5000.
    uint16_t base = pci_config_read16(0, c.dev, c.fun, reg) & 0xFFF0;
    if (base == 0) return SETUP_NEXT;
    set_base(c, base);
    return SETUP_DONE;
}

setup_result setup_intel(smbus_controller &c)
{
    uint16_t cmd = pci_config_read16(c.bus, c.dev, c.fun, 0x04);
    // Bit 0 of the PCI command register turns on I/O decoding; without it the controller's ports
    // would not answer. It is written only when clear.
    if (!(cmd & 1)) pci_config_write16(c.bus, c.dev, c.fun, 0x04, (uint16_t)(cmd | 1));
    uint16_t base = pci_config_read16(c.bus, c.dev, c.fun, 0x20) & 0xFFF0;
    uint8_t hostc = pci_config_read8(c.bus, c.dev, c.fun, 0x40);
    // Bit 2 is set only if it is clear and the modules are not DDR5; with DDR5 the register stays
    // as it was found.
    if (!(hostc & 0x04) && c.mem_type != SMB_MEM_DDR5)
        pci_config_write8(c.bus, c.dev, c.fun, 0x40, (uint8_t)(hostc | 0x04));
    if (base == 0) return SETUP_NEXT;
    set_base(c, base);
    // Status bits are cleared by writing ones to them, so writing back what was read removes
    // whatever an earlier transaction left.
    reg_write8(c.io, SMB_HST_STS, reg_read8(c.io, SMB_HST_STS) & SMB_STS_ALL);
    usleep(1000);
    return SETUP_DONE;
}

setup_result setup_ali_m7101(smbus_controller &c)
{
    // Clears bits 1 and 2 of register 0x5B, then sets bit 0 in 0x04 and 0xE0, all before the base
    // is read.
    pci_config_write8(0, c.dev, c.fun, 0x5B, pci_config_read8(0, c.dev, c.fun, 0x5B) & 0xF9);
    pci_config_write8(0, c.dev, c.fun, 0x04, pci_config_read8(0, c.dev, c.fun, 0x04) | 0x01);
    pci_config_write8(0, c.dev, c.fun, 0xE0, pci_config_read8(0, c.dev, c.fun, 0xE0) | 0x01);
    uint16_t base = pci_config_read16(0, c.dev, c.fun, 0x14) & 0xFFF0;
    if (base == 0) return SETUP_NEXT;
    set_base(c, base);
    return SETUP_DONE;
}

setup_result setup_nvidia(smbus_controller &c)
{
    // Where the base is kept depends on the device: IDs 0x0064 and 0x00E4 have it at 0x50, the
    // later listed ones at 0x20.
    int reg = device_of(c) >= 0x0200 ? 0x20 : 0x50;
    uint16_t base = pci_config_read16(0, c.dev, c.fun, reg) & 0xFFFC;
    if (base == 0) return SETUP_NEXT;
    set_base(c, base);
    return SETUP_DONE;
}

setup_result setup_amd_fch(smbus_controller &c)
{
    // The base is the high byte, from index 1; the low byte, from index 0, carries flags.
    uint16_t v = (uint16_t)(pm_read(0x01) << 8 | pm_read(0x00));
    uint16_t family = imc.family;
    // Relies on memctrl_init having set imc.family. With another family, a reading of all ones
    // simply ends the set-up without a base.
    bool hidden_family = family == 0x8081 || family == 0x8110 || family == 0x8120 || family > 0x81FF;
    if (hidden_family && v == 0xFFFF) {
        // The power-management registers are hidden: the ACPI MMIO block
        // holds the SMBus base.
        uintptr_t a = map_region(0xFED80300u, 4, false);
        if (a == 0) return SETUP_NEXT;
        // Bits 15:8 of the MMIO word are the base's high byte. They can be zero, which
        // smbus_find_controller catches by testing the base again.
        set_base(c, (uint16_t)(mmio_read32(a) & 0xFF00));
        return SETUP_DONE;
    }
    // All ones is no register at all, not a base at 0xFF00.
    if (v > 0xFF && v != 0xFFFF && (v & 0x10)) {
        // A value of 0x0B10 has bit 4 set and gives base 0x0B00; 0x0B00 itself, with the bit
        // clear, is turned down.
        set_base(c, v & 0xFF00);
        return SETUP_DONE;
    }
    return SETUP_NEXT;
}

setup_result setup_amd_sb(smbus_controller &c)
{
    // One device ID spans chips that keep the base in different places, so the revision decides
    // which way to read it.
    uint8_t rev = pci_config_read8(c.bus, c.dev, c.fun, 0x08);
    if (device_of(c) == 0x4385 && rev <= 0x3D) return setup_bar(c, 0x90);
    if (rev == 0x42 && device_of(c) == 0x780B) return setup_amd_fch(c);
    uint8_t hi = pm_read(0x2D), lo = pm_read(0x2C);
    // Rejects readings that amount to no base: 0xFFE0 and up, and anything below 0x20.
    if ((hi == 0xFF && lo > 0xDF) || (hi == 0 && lo < 0x20)) return SETUP_NEXT;
    // The low five bits are dropped, so hi 0x0B and lo 0x21 give base 0x0B20.
    set_base(c, (uint16_t)(hi << 8 | (lo & 0xE0)));
    return SETUP_DONE;
}

// The set-up for the controller at c's location; SETUP_NEXT also for
// devices that are no SMBus controller.
setup_result setup_controller(smbus_controller &c)
{
    uint16_t vid = vendor_of(c), did = device_of(c);
    switch (vid) {
    case VID_INTEL:
        if (listed(INTEL_SMBUS_IDS, did)) return setup_intel(c);
        if (did == 0x7113) return setup_bar(c, 0x90);
        return SETUP_NEXT;
    case VID_ATI:
        if (did == 0x4372) return setup_bar(c, 0x90);
        if (did == 0x4385) return setup_amd_sb(c);
        return SETUP_NEXT;
    case VID_AMD:
    case VID_HYGON:
        if (did == 0x780B) return setup_amd_sb(c);
        if (did == 0x790B) return setup_amd_fch(c);
        return SETUP_NEXT;
    case VID_ALI:
        if (did == 0x1563) return setup_bar(c, 0x80);
        if (did == 0x7101) return setup_ali_m7101(c);
        return SETUP_NEXT;
    case VID_NVIDIA:
        return listed(NVIDIA_SMBUS_IDS, did) ? setup_nvidia(c) : SETUP_NEXT;
    case VID_VIA:
        if (did == 0x3057) return setup_bar(c, 0x90);
        if (listed(VIA_D0_IDS, did)) return setup_bar(c, 0xD0);
        return SETUP_NEXT;
    case VID_SERVERWORKS:
        if (did != 0x0201) return SETUP_NEXT;
        // Microseconds added after each transaction start. It is set before the base is known, so
        // the search has to clear it again when this device is not accepted.
        c.extra_delay = 1600;
        return setup_bar(c, 0x90);
    default:
        return SETUP_NEXT;
    }
}

// Polls `reg` of the controller until `done` holds for its value or the
// time runs out; the last value read is left in *value.
template <typename F>
bool poll_register(const reg_io &io, uint8_t reg, uint32_t timeout_us, uint8_t *value, F done)
{
    return poll_until(timeout_us, [&] {
        *value = reg_read8(io, reg);
        return done(*value);
    });
}

uint8_t read_ali_m7101(smbus_controller &c, uint8_t addr, uint8_t index)
{
    // Old status is cleared before the address, index and command go in; the write to register 2
    // comes last because the others must be in place by then.
    reg_write8(c.io, 0, 0xFF);
    reg_write8(c.io, 3, (uint8_t)(addr << 1 | 1));
    reg_write8(c.io, 7, index);
    reg_write8(c.io, 1, 0x20);
    reg_write8(c.io, 2, 0xFF);
    uint8_t sts;
    if (!poll_register(c.io, 0, OTHER_TIMEOUT_US, &sts, [](uint8_t s) { return !(s & 0x08); })) return 0xFF;
    // Any of the top three status bits set means that the transfer failed and the data register
    // holds nothing useful.
    if (sts > 0x1F) return 0xFF;
    return reg_read8(c.io, 4);
}

uint8_t read_ali(smbus_controller &c, uint8_t addr, uint8_t index)
{
    reg_write8(c.io, 0, 0xFF);
    reg_write8(c.io, 4, (uint8_t)(addr << 1 | 1));
    // Clears bits 0, 1 and 4 and then sets bit 4, keeping the other bits. Bit 6 is added in a
    // second write, after the index is in place.
    reg_write8(c.io, 2, (uint8_t)((reg_read8(c.io, 2) & 0xEC) | 0x10));
    reg_write8(c.io, 3, index);
    reg_write8(c.io, 2, (uint8_t)(reg_read8(c.io, 2) | 0x40));
    uint8_t sts;
    if (!poll_register(c.io, 0, OTHER_TIMEOUT_US, &sts, [](uint8_t s) { return !(s & 0x01); })) return 0xFF;
    // Being idle is not enough: bits 2 to 4 report an error even though the controller has
    // finished.
    if (sts & 0x1C) return 0xFF;
    return reg_read8(c.io, 5);
}

uint8_t read_nvidia(smbus_controller &c, uint8_t addr, uint8_t index)
{
    // The address goes in without the read bit, 0x50 as 0xA0, because the protocol code written to
    // register 0 already says that this is a read.
    reg_write8(c.io, 2, (uint8_t)(addr << 1));
    reg_write8(c.io, 3, index);
    reg_write8(c.io, 0, 7);   // read byte data
    uint8_t v;
    // The protocol register returns to 0 when the transfer is over; the outcome is then in the
    // status register.
    if (!poll_register(c.io, 0, OTHER_TIMEOUT_US, &v, [](uint8_t s) { return s == 0; })) return 0xFF;
    if (reg_read8(c.io, 1) & 0x1F) return 0xFF;
    return reg_read8(c.io, 4);
}

// One PIIX4/ICH-style transaction with the given registers.
int transfer(smbus_controller &c, uint8_t slva, uint8_t cmd, uint8_t protocol)
{
    // The protocol is written without the start bit, which smbus_wait_transaction adds once all
    // registers are loaded. A byte read is left in SMB_HST_D0 for the caller.
    reg_write8(c.io, SMB_XMIT_SLVA, slva);
    reg_write8(c.io, SMB_HST_CMD, cmd);
    reg_write8(c.io, SMB_HST_CNT, protocol);
    return smbus_wait_transaction(c);
}

void ddr4_select_page(smbus_controller &c, uint8_t page)
{
    // The page command reaches all DDR4 modules on the bus at once, so the page alone is
    // remembered, not the slot. cur_page starts as 0xFF, which forces a selection on first use.
    if (c.cur_page == page) return;
    reg_write8(c.io, SMB_XMIT_SLVA, page ? EE1004_SPA1_WRITE : EE1004_SPA0_WRITE);
    reg_write8(c.io, SMB_HST_CNT, SMB_CNT_BYTE_DATA);
    smbus_wait_transaction(c);   // the page write has no answer worth checking
    c.cur_page = page;
}

void ddr5_select_page(smbus_controller &c, uint8_t addr, uint8_t page)
{
    // Each DDR5 hub has a page register of its own, so a change of module selects again even when
    // the page number stays the same.
    if (page == c.cur_page && addr == c.cur_addr) return;
    int r;
    reg_write8(c.io, SMB_XMIT_SLVA, (uint8_t)(addr << 1));
    reg_write8(c.io, SMB_HST_CMD, HUB_MR_PAGE);
    // Eight pages of 128 bytes cover the 1024 bytes of a DDR5 SPD.
    reg_write8(c.io, SMB_HST_D0, page & 7);
    if ((c.id >> 16) == VID_INTEL) {
        // Intel controllers write the page register with a process call
        // (the word written back is of no interest).
        reg_write8(c.io, SMB_HST_D1, 0);
        reg_write8(c.io, SMB_HST_CNT, SMB_CNT_PROCESS_CALL);
        r = smbus_wait_transaction(c);
        reg_read8(c.io, SMB_HST_D0);
        reg_read8(c.io, SMB_HST_D1);
    } else {
        reg_write8(c.io, SMB_HST_CNT, SMB_CNT_BYTE_DATA);
        r = smbus_wait_transaction(c);
    }
    // Without an accepted page write there is no switch to wait for.
    if (r == 0) {
        // The hub is busy while it switches pages; read on regardless once
        // it has had its time.
        deadline d = deadline_after_us(HUB_READY_TIMEOUT_US);
        for (int tries = 0; tries < HUB_READY_TRIES; tries++) {
            int s = transfer(c, (uint8_t)(addr << 1 | 1), HUB_MR_STATUS, SMB_CNT_BYTE_DATA);
            // A failed status read counts as still busy, as the hub may not answer during the
            // switch.
            if (s == 0 && !(reg_read8(c.io, SMB_HST_D0) & HUB_STATUS_BUSY)) break;
            if (deadline_expired(d)) break;
            usleep(HUB_RETRY_WAIT_US);
        }
    }
    // Recorded whatever the outcome, so the next read of this page and module goes straight to its
    // transfer.
    c.cur_page = page;
    c.cur_addr = addr;
}

}  // namespace

// Starts the transaction as well as waiting for it, so the address, command, data and protocol
// must already be loaded. Returns 0 on success, 1 when old status bits would not clear, 2 on a
// timeout, and otherwise the status with its error bits.
int smbus_wait_transaction(smbus_controller &c)
{
    uint8_t sts = reg_read8(c.io, SMB_HST_STS) & SMB_STS_ALL;
    if (sts != 0) {
        reg_write8(c.io, SMB_HST_STS, sts);
        usleep(SMBUS_CLEAR_WAIT_US);
        if (reg_read8(c.io, SMB_HST_STS) & SMB_STS_ALL) return 1;
    }
    // The start bit is added to the protocol already in the register; a plain write of it would
    // lose the protocol.
    reg_write8(c.io, SMB_HST_CNT, (uint8_t)(reg_read8(c.io, SMB_HST_CNT) | SMB_CNT_START));
    if (c.extra_delay != 0) usleep(c.extra_delay);
    // The controller may not show itself busy at once after the start.
    usleep(SMBUS_FIRST_LOOK_US);
    if (!poll_register(c.io, SMB_HST_STS, SMBUS_BUSY_TIMEOUT_US, &sts, [](uint8_t s) { return !(s & SMB_STS_BUSY); }))
        return 2;
    // The error bits stay set in the controller; the next call clears them before it starts
    // anything.
    if (sts & SMB_STS_ERRORS) return sts;
    if (sts & SMB_STS_ALL) reg_write8(c.io, SMB_HST_STS, sts);
    return 0;
}

uint8_t smbus_read_byte(smbus_controller &c, uint8_t slot, uint16_t index)
{
    // SPD devices answer at 0x50 to 0x57, one address per slot.
    uint8_t addr = (uint8_t)(0x50 + slot);
    uint8_t cmd;
    if (c.mem_type == SMB_MEM_DDR4) {
        // Index 0x17F lies in page 1 and is read there with command 0x7F; the cast drops the bit
        // that chose the page.
        ddr4_select_page(c, index > 0xFF ? 1 : 0);
        cmd = (uint8_t)index;
    } else if (c.mem_type == SMB_MEM_DDR5) {
        if (index >= 0xFF00) {
            // Bit 7 of the command selects between the hub's registers (clear) and its SPD memory
            // (set), so registers need no page selection.
            cmd = index & 0x7F;   // a hub register
        } else {
            // Index 0x205 (517) is in page 4; its offset there is 5, so the command becomes 0x85.
            uint8_t page = (uint8_t)(index >> 7);
            ddr5_select_page(c, addr, page);
            cmd = (uint8_t)((index - page * 128) | 0x80);
        }
    } else {
        // Without page selection only the first 256 bytes can be reached;
        // a higher index would read a low byte in its place.
        if (index > 0xFF) return 0xFF;
        cmd = (uint8_t)index;
    }
    // The lowest address bit marks a read, so slot 0 is sent as 0xA1. A failed read and a stored
    // 0xFF look the same to the caller.
    if (transfer(c, (uint8_t)(addr << 1 | 1), cmd, SMB_CNT_BYTE_DATA) != 0) return 0xFF;
    return reg_read8(c.io, SMB_HST_D0);
}

uint8_t smbus_read_spd(smbus_controller &c, uint8_t slot, uint16_t index)
{
    // A search that found nothing leaves id at 0, so calls made after it end here without touching
    // a port.
    if (c.id == 0 || !reg_io_present(c.io) || slot > 7) return 0xFF;
    uint8_t addr = (uint8_t)(0x50 + slot);
    switch (vendor_of(c)) {
    case VID_ALI:
        // These controllers are read without page selection; a higher index cut to eight bits
        // would return a byte from the wrong place.
        if (index > 0xFF) return 0xFF;
        return device_of(c) == 0x7101 ? read_ali_m7101(c, addr, (uint8_t)index) : read_ali(c, addr, (uint8_t)index);
    case VID_NVIDIA:
        if (index > 0xFF) return 0xFF;
        return read_nvidia(c, addr, (uint8_t)index);
    default:
        return smbus_read_byte(c, slot, index);
    }
}

bool smbus_find_controller(void)
{
    // Runs ahead of the PCI scan, because such a quirk has to take effect before the controller is
    // looked for.
    if (quirk.flags & QUIRK_BEFORE_SPD) {
        if (quirk.process != nullptr) quirk.process();
    }
    // Works on a local copy, so the global record changes only when the search is over. The two
    // 0xFF values are the page and address caches, matching no real selection.
    smbus_controller c = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, dmi_memory_device_type, reg_io_none()};
    static constexpr uint8_t BUSES[2] = {0, 0x80};
    for (uint8_t bus : BUSES) {
        for (uint8_t dev = 0; dev < 32; dev++) {
            for (uint8_t fun = 0; fun < 8; fun++) {
                uint16_t vid = pci_config_read16(bus, dev, fun, 0x00);
                uint16_t did = pci_config_read16(bus, dev, fun, 0x02);
                // All ones is what an absent PCI function reads as.
                if (vid == 0xFFFF || did == 0xFFFF) continue;
                c.bus = bus, c.dev = dev, c.fun = fun;
                c.id = (uint32_t)vid << 16 | did;
                if (setup_controller(c) == SETUP_DONE) {
                    smbus = c;
                    // A set-up can finish with a base of 0, which ends the search but is still
                    // reported as failure.
                    return c.base != 0;
                }
                // Keeps a delay set for a rejected device from slowing the controller found later.
                c.extra_delay = 0;
            }
        }
    }
    c.id = 0;
    smbus = c;
    return false;
}

uint8_t get_spd(uint8_t slot, uint16_t index) { return smbus_read_spd(smbus, slot, index); }

uint8_t get_spd_hub_register(uint8_t slot, uint8_t reg)
{
    // 0 means that there is no hub to ask, while 0xFF below means that the hub could not be read.
    if (dmi_memory_device_type != SMB_MEM_DDR5) return 0;
    if (smbus.id == 0 || !reg_io_present(smbus.io) || slot > 7) return 0xFF;
    // The 0xFF00 prefix is smbus_read_byte's sign for a hub register. Going through smbus_read_spd
    // is not needed, as the checks above repeat its own.
    return smbus_read_byte(smbus, slot, (uint16_t)(0xFF00 | reg));
}
