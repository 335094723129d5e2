// Deadlines for hardware polls: every wait on a device register, a ring or a
// FIFO takes a time limit in microseconds and has a defined result when it
// expires. One pair serves every driver:
//
//     deadline d = deadline_after_us(1000);
//     while (!(reg_read32(io, STS) & STS_READY)) {
//         if (deadline_expired(d)) return false;
//         cpu_relax();
//     }
//
// The rule: every loop that waits for hardware (a status bit, a counter, a
// ring or FIFO entry, a byte on a line, another CPU's answer to an IPI) ends
// through this pair, reg_wait8/32 or poll_until, and the caller handles the
// time-out as a defined result (give up silently, drop the output, fall back
// to another method). Loops over data are not polls; neither are waits for a
// person (a key at a prompt) or for the other CPUs at a barrier. The TSC
// calibration runs before there is a clock and uses the uncalibrated form.
//
// On the calibrated clock (clks_per_msec != 0) a deadline is a TSC value.
// Before calibration, or on a CPU without a TSC, each expiry check counts as
// at least one microsecond (it spins that long without the clock), so a limit
// can only come out longer than asked, never shorter.
#pragma once

#include <stdint.h>

struct deadline {
    uint64_t end_tsc;      // calibrated: the TSC value at which it expires
    uint32_t polls_left;   // uncalibrated: checks still allowed
    bool calibrated;
};

// A deadline `us` microseconds from now. 0 expires at the first check.
deadline deadline_after_us(uint32_t us);

// True once the deadline has passed. Call it between polls; it does not
// pause by itself on the calibrated clock (callers add cpu_relax()).
bool deadline_expired(deadline &d);

// Polls `done` until it returns true or `us` microseconds pass; the result is
// the last answer of `done`, asked once more after the deadline so a device
// that became ready during the last pause is not counted as a time-out.
template <typename F>
bool poll_until(uint32_t us, F done)
{
    deadline d = deadline_after_us(us);
    for (;;) {
        if (done()) return true;
        if (deadline_expired(d)) return done();
        __asm__ __volatile__("" ::: "memory");
    }
}
