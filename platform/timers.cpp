#include "platform/timers.h"

#include "hwinfo/cpuid.h"
#include "lib/cpuid_bits.h"
#include "platform/acpi.h"
#include "platform/deadline.h"
#include "platform/hw.h"

uint32_t clks_per_msec;

namespace {

constexpr uint32_t PM_TICKS_50MS = 178977;   // 50 ms at 3.579545 MHz
constexpr uint16_t PIT_CH2 = 0x42, PIT_MODE = 0x43, PIT_GATE = 0x61;
constexpr uint16_t PIT_COUNT_50MS = 0xE90B;   // 59659 at 1.193182 MHz
// Both measurements take 50 ms. They run before the clock is known, on the
// uncalibrated deadline, which only errs long: a timer that never gets there
// ends the wait after a second or more.
constexpr uint32_t CALIBRATION_WAIT_US = 1000000;

// An empty loop the compiler may not remove: the short pause before the
// PM timer is read again.
void spin(int n)
{
    for (int i = 0; i < n; i++) __asm__ __volatile__("" ::: "memory");
}

// The PM timer is 24 or 32 bits wide (the FADT says which); differences
// taken modulo 2^24 are right for both over far more than 50 ms, and survive
// the counter wrapping inside the window, which a plain comparison against
// a target value does not (a 24-bit timer wraps every 4.7 s, so about one
// start in a hundred would otherwise measure a second instead of 50 ms).
constexpr uint32_t PM_MASK = 0xFFFFFF;

bool calibrate_pm_timer(uint16_t port)
{
    uint32_t t0 = (uint32_t)tsc_read();
    uint32_t p0 = port_in32(port);
    spin(100);
    if (((port_in32(port) - p0) & PM_MASK) == 0) return false;   // not counting

    uint32_t reads = 0;
    bool reached = false;
    deadline d = deadline_after_us(CALIBRATION_WAIT_US);
    do {
        reads++;
        reached = ((port_in32(port) - p0) & PM_MASK) > PM_TICKS_50MS;
    } while (!reached && !deadline_expired(d));
    uint32_t t = (uint32_t)tsc_read() - t0;
    if (reached && reads > 9 && t > 49999) {
        clks_per_msec = t / 50;
        return true;
    }
    return false;
}

void calibrate_pit(void)
{
    port_out8(PIT_GATE, (uint8_t)((port_in8(PIT_GATE) & ~0x03) | 0x01));   // gate on, speaker off
    port_out8(PIT_MODE, 0xB0);   // channel 2, low then high byte, mode 0, binary
    port_out8(PIT_CH2, PIT_COUNT_50MS & 0xFF);
    port_out8(PIT_CH2, PIT_COUNT_50MS >> 8);

    uint64_t t0 = tsc_read();
    uint32_t loops = 0;
    deadline d = deadline_after_us(CALIBRATION_WAIT_US);
    // The output goes high at terminal count; a missing PIT (all ones) ends
    // the loop at once and the measurement is rejected below. An output that
    // never rises ends the wait on its deadline, or once the 32-bit cycle
    // count would overflow (a second or more on any CPU).
    while ((port_in8(PIT_GATE) & 0x20) == 0) {
        loops++;
        if (deadline_expired(d) || tsc_read() - t0 > 0xFFFFFFFFu) return;
    }
    uint32_t t = (uint32_t)(tsc_read() - t0);
    if (loops > 3 && t > 49999) clks_per_msec = t / 50;
}

}  // namespace

void timers_init(void)
{
    if (!(cpuid_info.features_edx & CPUID_EDX_TSC)) return;
    if (acpi_config.pm_is_io && acpi_config.pm_addr != 0 && acpi_config.pm_addr <= 0xFFFF &&
        calibrate_pm_timer((uint16_t)acpi_config.pm_addr)) {
        return;
    }
    calibrate_pit();
}

void usleep(uint32_t usec)
{
    uint32_t clks = clks_per_msec;
    if (clks == 0) {
        // Uncalibrated: at least a nanosecond per step on any supported CPU.
        for (uint64_t n = (uint64_t)usec * 1000; n != 0; n--) __asm__ __volatile__("" ::: "memory");
        return;
    }
    uint64_t cycles = (uint64_t)clks * usec / 1000;
    uint64_t t0 = tsc_read();
    uint64_t t;
    do {
        cpu_relax();
        t = tsc_read();
    } while (t - t0 < cycles);
}

void sleep(uint32_t sec)
{
    for (uint32_t i = 0; i < sec; i++) usleep(1000000);
}
