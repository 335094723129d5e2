/*
 * Recognises chipset, board and CPU peculiarities from PCI IDs and CPUID data and records them in
 * the global `quirk`. quirks_init runs its tests in a fixed order and set() stores each match;
 * most functions before it are callbacks, left for the affected stage to run through
 * quirk.process. The L3 size correction is the exception, applied during recognition itself. PCI
 * access, cpuid_info and l3_cache must therefore be ready before quirks_init is called.
 */
#include "platform/quirks.h"

#include "config/options.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/temperature.h"
#include "lib/string.h"
#include "platform/hw.h"
#include "platform/mapping.h"
#include "platform/pci.h"
#include "platform/timers.h"

quirk_t quirk;

namespace {

uint8_t ms_byte(void) { return (uint8_t)cpuid_info.version; }   // model and stepping

// Adds nothing unless bit 0 of register 0x42 is set. The size field and its table depend on the
// chip: 0x08 in register 0x41 is index 0, no size, on device 0x1531, but index 2, 1024 KiB, on the
// other.
void ali_cache_size(void)
{
    if (!(pci_config_read8(0, 0, 0, 0x42) & 1)) return;
    uint8_t r = pci_config_read8(0, 0, 0, 0x41);
    int kib = 0;
    if (quirk.root_did == 0x1531) {
        static constexpr int sizes[4] = {0, 256, 512, 1024};
        kib = sizes[(r >> 1) & 3];
    } else {
        static constexpr int sizes[4] = {256, 512, 1024, 0};
        kib = sizes[(r >> 2) & 3];
    }
    if (kib) cpu_add_external_cache(kib);
}

void via_cache_size(void)
{
    uint8_t r50 = pci_config_read8(0, 0, 0, 0x50);
    // The top two bits of 0x50 must read exactly 10. The low two bits of 0x51 then double 256 KiB
    // up to three times, so 2 gives 1024 KiB.
    if ((r50 & 0xC0) == 0x80) cpu_add_external_cache(256 << (pci_config_read8(0, 0, 0, 0x51) & 3));
}

void sis_cache_size(void)
{
    uint8_t r51 = pci_config_read8(0, 0, 0, 0x51);
    // Bit 7 gates the size in bits 4 and 5: 0xA0 gives 256 << 2 = 1024 KiB.
    if (r51 & 0x80) cpu_add_external_cache(256 << ((r51 >> 4) & 3));
}

// ASUS board with the SMBus behind the Super I/O: route it to the SPDs.
void superio_smbus_switch(void)
{
    port_out8(0x2E, 0x87);   // enter configuration mode
    port_out8(0x2E, 0x87);
    usleep(200);
    lpc_outb(7, 8);          // logical device 8
    // Clears bit 3 and sets bit 4, keeping the other bits as read. This has to stay between the
    // enter and leave writes, after the device select.
    lpc_outb(0xF1, (uint8_t)((lpc_inb(0xF1) & 0xE7) | 0x10));
    usleep(200);
    port_out8(0x2E, 0xAA);   // leave configuration mode
}

void temperature_off(void) { config_cpu_temp_unavailable(); }

void k8_sensor_setup(void)
{
    uint32_t r = pci_config_read32(0, 0x18, 3, 0xE4);
    // The byte write changes bit 2 without writing the upper 24 bits of the register.
    if (((r >> 16) & 0xFF) == 0) pci_config_write8(0, 0x18, 3, 0xE4, (uint8_t)(r | 4));

    uint8_t ms = ms_byte();
    uint32_t xmodel = cpu_ext_model();
    if (!((xmodel == 6 && ms >= 0x90) || xmodel == 7)) return;
    uint32_t b = (cpuid_info.ext_ebx >> 9) & 0x1F;
    // 0x1280 has bits 7, 9 and 12 set, so from ms 0xF0 up those values of b are exempt; below
    // that, b must exceed 11 and the base model be 0xB.
    bool exempt = (ms < 0xF0 && b > 11 && cpu_base_model() == 0xB) || (ms >= 0xF0 && ((0x1280u >> b) & 1));
    if (!exempt) cpu_temp_add_offset(21);
}

bool brand_starts_with(const char *prefix)
{
    return str_starts_with(cpuid_info.brand_id, prefix);
}

// The brand text equals `name`, followed by its end or a space.
bool brand_is(const char *name)
{
    if (!brand_starts_with(name)) return false;
    // The prefix match shows that the text has at least str_len(name) characters, so this index
    // reaches its terminator at the furthest.
    char next = cpuid_info.brand_id[str_len(name)];
    return next == 0 || next == ' ';
}

struct zen_offset {
    uint8_t ext_family, ext_model;
    const char *brand_prefix;
    int8_t offset;
};

constexpr zen_offset ZEN_OFFSETS[] = {
    {8, 0, "AMD Ryzen 5 1600X", -20},          {8, 0, "AMD Ryzen 7 1700X", -20},
    {8, 0, "AMD Ryzen 7 1800X", -20},          {8, 0, "AMD Ryzen 7 2700X", -10},
    {8, 0, "AMD Ryzen Threadripper 19", -27},  {8, 0, "AMD Ryzen Threadripper 29", -27},
    {8, 0, "AMD EPYC 7", -27},
};

// Stops at the first matching row, so offsets cannot stack; without a match the offset stays as it
// was. Each row has extended family 8, so later families pass through unchanged.
void zen_temp_offset(void)
{
    for (const zen_offset &z : ZEN_OFFSETS) {
        if (z.ext_family == cpu_ext_family() && z.ext_model == cpu_ext_model() && brand_starts_with(z.brand_prefix)) {
            cpu_temp_add_offset(z.offset);
            return;
        }
    }
}

struct dual_cache_part {
    uint8_t ext_family, ext_model;
    const char *brand;
};

// Parts with one large-L3 die: CPUID reports the sum of both dies' L3.
constexpr dual_cache_part DUAL_CACHE_PARTS[] = {
    {10, 6, "AMD Ryzen 9 7900X3D"}, {10, 6, "AMD Ryzen 9 7950X3D"}, {10, 6, "AMD Ryzen 9 7945HX3D"},
    {11, 4, "AMD Ryzen 9 9900X3D"}, {11, 4, "AMD Ryzen 9 9950X3D"},
};

bool dual_cache_part_listed(void)
{
    for (const dual_cache_part &p : DUAL_CACHE_PARTS) {
        // A whole-name match, not a prefix: a longer model name that merely begins with a listed
        // one must not have its L3 size changed.
        if (p.ext_family == cpu_ext_family() && p.ext_model == cpu_ext_model() && brand_is(p.brand)) return true;
    }
    return false;
}

// Loongson bridge: reset the USB controllers' registers before the scan.
void bridge_usb_setup(void)
{
    uintptr_t base = map_region(0x10010000, 0x4000, false);
    if (!base) return;
    // Both byte registers go to 0xFF before the 32-bit writes and back to 0 after them.
    mmio_write8(base + 0x3820, 0xFF);
    mmio_write8(base + 0x3830, 0xFF);
    mmio_write32(base + 0x3100, 0xFFFFFFFFu);
    mmio_write32(base + 0x3180, 0xFFFFFFFFu);
    mmio_write8(base + 0x3820, 0);
    mmio_write8(base + 0x3830, 0);
}

bool is_via_usb2(int func)
{
    return pci_config_read16(0, 16, func, 0) == 0x1106 && pci_config_read16(0, 16, func, 2) == 0x3104;
}

void via_usb2_setup(void)
{
    for (int func = 3; func <= 4; func++) {
        // Recognition needs only one of the two functions to match, so each is checked again
        // before its register is changed.
        if (is_via_usb2(func)) {
            pci_config_write8(0, 16, func, 0x4B, (uint8_t)(pci_config_read8(0, 16, func, 0x4B) | 0x20));
        }
    }
}

// Dell ICH8 board: the SMBus function is disabled in the root complex.
void smbus_unhide_rcba(void)
{
    uint32_t rcba = pci_config_read32(0, 31, 0, 0xF0);
    pci_config_write32(0, 31, 0, 0xF0, rcba | 1);
    // Read back to see whether bit 0 stuck; if not, the address is not used.
    rcba = pci_config_read32(0, 31, 0, 0xF0);
    if (!(rcba & 1)) return;
    // Dropping the low 14 bits leaves the 16 KiB aligned base: 0xFED1C001 becomes 0xFED1C000, and
    // the register mapped is at 0xFED1F418.
    uintptr_t fd = map_region((rcba & 0xFFFFC000u) + 0x3418, 4, false);
    if (fd) mmio_write32(fd, mmio_read32(fd) & ~0x8u);
}

void smbus_unhide_function_disable(void)
{
    // Bit 19 of this dword is bit 3 of the 16-bit register at 0xF2.
    pci_config_write32(0, 31, 0, 0xF0, pci_config_read32(0, 31, 0, 0xF0) & ~(1u << 19));
}

// The last match owns id and process, while flags gather by OR. QUIRK_NONE is itself a bit and
// stays set beside the others, so id 0 is what tells that nothing matched.
void set(uint32_t id, uint16_t flag, void (*process)(void))
{
    quirk.id = id;
    quirk.flags |= flag;
    quirk.process = process;
}

void amd_checks(void)
{
    uint32_t v = cpuid_info.version;
    uint8_t ms = ms_byte();
    // The mask keeps both family fields and the extended model, leaving model and stepping to ms:
    // version 0x00000F51 matches with ms 0x51.
    if ((v & 0x0FFF0F00) == 0x00000F00 && (ms == 0x40 || ms == 0x50 || ms == 0x51)) {
        set(4, QUIRK_BEFORE_TEMP, temperature_off);
    }
    if ((v & 0x0FF00F00) == 0x00000F00 && cpu_ext_model() > 3) set(5, QUIRK_BEFORE_TEMP, k8_sensor_setup);
    if ((v & 0x0FFF0F00) == 0x00100F00) {
        uint32_t ebx = cpuid_info.ext_ebx;
        // The top four bits of ext_ebx decide: 0 passes, 1 passes only with bit 8 of register 0x94
        // clear, and higher values fail.
        bool package = ebx < 0x10000000u || ((ebx >> 28) == 1 && !(pci_config_read32(0, 0x18, 2, 0x94) & 0x100));
        bool model = ms < 0x40 || (ms <= 0x4F && (ms & 0xF) < 3) || (ms >= 0x80 && ms <= 0x8F);
        if (package && model) set(6, QUIRK_BEFORE_TEMP, temperature_off);
    }
    if (cpu_base_family() == 0xF && cpu_ext_family() > 7) {
        set(7, QUIRK_BEFORE_TEMP, zen_temp_offset);
        // Has to follow id 7, which it replaces while keeping the callback. 196608 is 2 * 98304,
        // the large die counted twice; 98304 + 32768 gives the 131072 set instead.
        if (cpu_ext_family() > 9 && l3_cache == 196608 && dual_cache_part_listed()) {
            set(8, QUIRK_BEFORE_TEMP | QUIRK_L3_FIXED, zen_temp_offset);
            cpu_set_l3_cache(131072);
        }
    }
}

}  // namespace

void quirks_init(void)
{
    quirk.id = 0;
    quirk.flags = QUIRK_NONE;
    // Stored first because ali_cache_size reads root_did later. Without a PCI mechanism these
    // reads give 0xFFFF, which matches no vendor tested here.
    quirk.root_vid = pci_config_read16(0, 0, 0, 0);
    quirk.root_did = pci_config_read16(0, 0, 0, 2);
    quirk.process = nullptr;
    uint16_t vid = quirk.root_vid, did = quirk.root_did;
    uint16_t sub_vid = pci_config_read16(0, 0, 0, 0x2C), sub_did = pci_config_read16(0, 0, 0, 0x2E);

    if (vid == 0x10B9 && (did == 0x1531 || did == 0x1541)) set(2, QUIRK_BEFORE_BENCH, ali_cache_size);
    if (vid == 0x1106 && (did == 0x0597 || did == 0x0598 || did == 0x0585)) {
        set(9, QUIRK_BEFORE_BENCH, via_cache_size);
    }
    if (vid == 0x1039 && did == 0x0530) set(10, QUIRK_BEFORE_BENCH, sis_cache_size);
    if (vid == 0x8086 && did == 0x1130 && sub_vid == 0x1043 && sub_did == 0x8027) {
        set(1, QUIRK_BEFORE_SPD, superio_smbus_switch);
    }
    // The flag alone carries this quirk, so process can be null although id is not 0.
    if (vid == 0x8086 && did == 0x6F00 && sub_vid == 0x15D9) set(3, QUIRK_NO_SMP, nullptr);

    if (cpuid_info.vendor_id[0] == 'A') amd_checks();

    if (vid == 0x0014 && pci_config_read16(0, 4, 1, 2) == 0x7A14) set(11, QUIRK_BEFORE_USB, bridge_usb_setup);
    if (vid == 0x1106 && (pci_config_read16(0, 16, 3, 2) == 0x3104 || pci_config_read16(0, 16, 4, 2) == 0x3104)) {
        set(12, QUIRK_BEFORE_USB, via_usb2_setup);
    }
    if (vid == 0x8086) {
        uint16_t lpc = pci_config_read16(0, 31, 0, 2);
        // 0x2641 is not in ICH_LPC, so ids 14 and 13 exclude each other.
        if (lpc == 0x2641 && sub_vid == 0x1028 && sub_did == 0x0182) set(14, QUIRK_BEFORE_SPD, smbus_unhide_rcba);
        static constexpr uint16_t ICH_LPC[] = {0x2410, 0x2420, 0x2440, 0x244C, 0x2480,
                                               0x248C, 0x24C0, 0x24CC, 0x24D0, 0x25A1};
        for (uint16_t id : ICH_LPC) {
            if (lpc == id) set(13, QUIRK_BEFORE_SPD, smbus_unhide_function_disable);
        }
    }
}
