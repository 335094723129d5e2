// Rowhammer patterns and their schedules: the pure parts of test 11, kept
// apart from memory access so that the host tests can pin them exactly.
#pragma once

#include <stdint.h>
#include <stddef.h>

constexpr int RH_MAX_AGGRESSORS = 16;
constexpr int RH_MAX_SLOTS = 128;
constexpr int RH_MAX_VICTIMS = 32;
constexpr int RH_SLICES = 64;

struct rh_pattern {
    const char *name;
    uint8_t count;                    // aggressors, at most 16
    uint8_t rows[RH_MAX_AGGRESSORS];  // row offsets in row distances
    uint8_t freq[RH_MAX_AGGRESSORS];  // activations per period (0 counts as 1)
    uint8_t phase[RH_MAX_AGGRESSORS]; // first slot in the period
    uint8_t amp[RH_MAX_AGGRESSORS];   // consecutive slots per activation (0 counts as 1)
    uint32_t total_acts;              // accesses per hammering
};

extern const rh_pattern rh_fixed_patterns[5];
extern const uint32_t rh_calibration_distances[6];
extern const uint32_t rh_default_distances[5];
extern const uint32_t rh_fill_values[4];

// Builds a fuzz pattern from *seed with the xorshift step; *seed carries on.
void rh_fuzz_pattern(uint32_t *seed, int acts, rh_pattern *out);
// Fills slots[0..acts-1] with the aggressor index of every slot, -1 if empty.
void rh_schedule(const rh_pattern *p, int acts, int8_t *slots);
// The victim rows of a pattern: each aggressor's neighbours that are not
// aggressors themselves, without repeats, at most 32; returns their number.
int rh_victims(const rh_pattern *p, int *victims);
// TSC cycles per slice so that the 64 slices take secs seconds.
uint64_t rh_slice_budget(int secs, uint32_t clks_per_msec);
// Activation slots per refresh interval for a measured access time.
int rh_acts_per_refresh(uint32_t clks_per_msec, bool ddr5, uint64_t avg_cycles);
