#include "platform/hwctrl.h"

#include "boot/boot_params.h"
#include "platform/acpi.h"
#include "platform/deadline.h"
#include "platform/hw.h"
#include "platform/mapping.h"
#include "platform/timers.h"

uintptr_t efi_runtime_services;

namespace {

constexpr uint32_t EFI_SYSTAB_RUNTIME = 56;

constexpr uint16_t CMOS_INDEX = 0x70, CMOS_DATA = 0x71;
constexpr uint8_t CMOS_STATUS_A = 0x0A;
constexpr uint8_t STATUS_A_UPDATE = 0x80;
// An update sets its flag at most 244 us ahead and lasts under 2 ms.
constexpr uint32_t RTC_UPDATE_WAIT_US = 10000;

// Runtime services the program can call: those of 32-bit firmware. A
// 64-bit firmware's ResetSystem is 64-bit code that the program's 32-bit
// code cannot call; the reset register and the keyboard controller remain.
bool efi_runtime_callable(const boot_params *bp)
{
    return bp && bp->efi_loader_signature == EFI_LOADER_SIGNATURE_32;
}

uint8_t cmos_read(uint8_t reg)
{
    port_out8(CMOS_INDEX, reg);
    return port_in8(CMOS_DATA);
}

int from_bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0xF); }

}  // namespace

void hwctrl_init(void)
{
    const boot_params *bp = (const boot_params *)boot_params_addr;
    if (!efi_runtime_callable(bp) || bp->efi_systab == 0) return;
    const uint8_t *st = (const uint8_t *)map_region(bp->efi_systab, EFI_SYSTAB_RUNTIME + 4, true);
    if (st) efi_runtime_services = acpi_read32(st + EFI_SYSTAB_RUNTIME);
}

void reboot(void)
{
    // Reset control register: a system reset, then a full (power-cycling) one.
    uint8_t cf9 = port_in8(0xCF9);
    port_out8(0xCF9, (uint8_t)((cf9 & 0xF9) | 2));
    usleep(50);
    port_out8(0xCF9, (uint8_t)(cf9 | 6));
    usleep(50);

    if (efi_runtime_services != 0) {
#ifdef KV_IMAGE
        // Only the image calls into the firmware; host builds stop at the
        // reset register and the keyboard controller.
        constexpr uint32_t EFI_RT_RESET_SYSTEM = 64;
        constexpr uint32_t EFI_RESET_COLD = 0;
        const uint8_t *rt = (const uint8_t *)map_region((uint32_t)efi_runtime_services, EFI_RT_RESET_SYSTEM + 4, false);
        if (rt) {
            typedef void (*reset_system_fn)(uint32_t type, uint32_t status, uint32_t data_size, void *data);
            reset_system_fn reset_system = (reset_system_fn)(uintptr_t)acpi_read32(rt + EFI_RT_RESET_SYSTEM);
            if (reset_system) reset_system(EFI_RESET_COLD, 0, 0, nullptr);
        }
#endif
        usleep(1000000);
    }

    port_out8(0x64, 0xFE);   // keyboard controller: pulse the reset line
    usleep(150000);

    const boot_params *bp = (const boot_params *)boot_params_addr;
    if (!efi_booted(bp)) {
        volatile uint16_t *warm_boot = (volatile uint16_t *)map_region(0x472, 2, false);
        if (warm_boot) *warm_boot = 0x1234;
    }
}

void floppy_off(void)
{
    port_out8(0x3F2, 0x08);   // all motors off, controller enabled
}

void cursor_off(void)
{
    port_out8(0x3D4, 0x0F);
    port_out8(0x3D5, 0xFF);
    port_out8(0x3D4, 0x0E);
    port_out8(0x3D5, 0xFF);
}

bool rtc_get_time(rtc_time *t)
{
    // A flag that never clears does not stop the read: the values are
    // checked for range below.
    (void)poll_until(RTC_UPDATE_WAIT_US, [] { return !(cmos_read(CMOS_STATUS_A) & STATUS_A_UPDATE); });
    uint8_t status_b = cmos_read(0x0B);
    bool binary = status_b & 0x04, h24 = status_b & 0x02;
    uint8_t sec = cmos_read(0x00), min = cmos_read(0x02), hour_raw = cmos_read(0x04);
    uint8_t day = cmos_read(0x07), month = cmos_read(0x08), year = cmos_read(0x09);
    uint8_t century = cmos_read(0x32);

    int s = sec, m = min, h = hour_raw & 0x7F, d = day, mo = month, y = year, c = century;
    if (!binary) {
        s = from_bcd(sec);
        m = from_bcd(min);
        h = from_bcd(hour_raw & 0x7F);
        d = from_bcd(day);
        mo = from_bcd(month);
        y = from_bcd(year);
        c = from_bcd(century);
    }
    // 12-hour mode: 12 AM is midnight, PM adds 12 hours.
    if (!h24) h = (hour_raw & 0x80) ? h % 12 + 12 : h % 12;
    y += c != 0 ? c * 100 : 2000;

    if (y < 1980 || y > 2107 || d < 1 || d > 31 || mo < 1 || mo > 12 || h >= 24 || m >= 60 || s >= 60) {
        *t = {2026, 10, 15, 11, 37, 28};
        return false;
    }
    *t = {y, mo, d, h, m, s};
    return true;
}
