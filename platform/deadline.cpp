#include "platform/deadline.h"

#include "platform/hw.h"
#include "platform/timers.h"

namespace {

// At least a microsecond of work without a clock: each step of this loop
// takes at least one cycle, so 8000 steps last a microsecond or more up to
// 8 GHz (and longer on slower CPUs, which only lengthens a limit).
constexpr uint32_t STEPS_PER_US = 8000;

void spin_one_us(void)
{
    for (uint32_t n = STEPS_PER_US; n != 0; n--) __asm__ __volatile__("" ::: "memory");
}

}  // namespace

deadline deadline_after_us(uint32_t us)
{
    deadline d{};
    uint32_t clks = clks_per_msec;
    if (clks != 0) {
        d.calibrated = true;
        d.end_tsc = tsc_read() + (uint64_t)clks * us / 1000;
    } else {
        d.calibrated = false;
        d.polls_left = us;
    }
    return d;
}

bool deadline_expired(deadline &d)
{
    if (d.calibrated) {
        // Signed difference: right across a TSC wrap, which no real run sees
        // but a host test with a scripted counter can.
        return (int64_t)(tsc_read() - d.end_tsc) >= 0;
    }
    if (d.polls_left == 0) return true;
    d.polls_left--;
    spin_one_us();
    return false;
}
