// Rowhammer patterns, schedules and victims.
#include "tests/rowhammer_patterns.h"

#include "tests/lanes.h"

// Supplies row patterns, fixed or drawn from a seed, and the arithmetic for hammering them. The
// slot count from rh_acts_per_refresh suits the acts argument that bounds phases in
// rh_fuzz_pattern and sizes the table filled by rh_schedule, while rh_victims derives the
// neighbouring rows from the same pattern. Only constant tables live here; the random state stays
// with the caller.
const rh_pattern rh_fixed_patterns[5] = {
    {"double-sided", 2, {0, 2}, {1, 1}, {0, 0}, {1, 1}, 500000},
    {"4-sided", 4, {0, 2, 4, 6}, {1, 1, 1, 1}, {0, 16, 32, 48}, {1, 1, 1, 1}, 800000},
    {"8-sided", 8, {0, 2, 4, 6, 8, 10, 12, 14}, {1, 1, 1, 1, 1, 1, 1, 1}, {0, 8, 16, 24, 32, 40, 48, 56},
     {1, 1, 1, 1, 1, 1, 1, 1}, 1000000},
    {"half-double", 3, {0, 4, 2}, {4, 4, 1}, {0, 2, 32}, {1, 1, 1}, 900000},
    {"non-uniform", 4, {0, 2, 4, 6}, {4, 2, 4, 2}, {0, 8, 16, 24}, {2, 1, 2, 1}, 1000000},
};

const uint32_t rh_calibration_distances[6] = {0x8000, 0x10000, 0x20000, 0x40000, 0x80000, 0x100000};
const uint32_t rh_default_distances[5] = {0x8000, 0x10000, 0x20000, 0x40000, 0x80000};
const uint32_t rh_fill_values[4] = {0x00000000, 0xFFFFFFFF, 0x55555555, 0xAAAAAAAA};

void rh_fuzz_pattern(uint32_t *seed, int acts, rh_pattern *out)
{
    uint32_t x = *seed;
    x = xorshift32(x);
    int n = (int)(x % 15) + 2;
    out->name = "fuzz";
    out->count = (uint8_t)n;
    for (int i = 0; i < RH_MAX_AGGRESSORS; i++) out->rows[i] = out->freq[i] = out->phase[i] = out->amp[i] = 0;
    for (int i = 0; i < n; i++) {
        x = xorshift32(x);
        // Offsets grow by 2 or 3, so neighbouring aggressors have a free row between them; 16 of
        // them reach at most 48, well within uint8_t.
        out->rows[i] = (uint8_t)((i ? out->rows[i - 1] : 0) + (x % 2) + 2);
        x = xorshift32(x);
        out->freq[i] = (uint8_t)(x % 4 + 1);
        x = xorshift32(x);
        out->phase[i] = (uint8_t)(x % (uint32_t)acts);
        x = xorshift32(x);
        out->amp[i] = (uint8_t)(x % 2 + 1);
    }
    x = xorshift32(x);
    *seed = x;
    out->total_acts = x % 800000 + 400000;
}

// Each activation takes its slot, or the next free one when an earlier
// aggressor already holds it: a pattern whose aggressors share a phase (the
// two rows of "double-sided") must still hammer every aggressor, or a
// double-sided pattern would read one row over and over, which an open row
// buffer serves without a single activation.
void rh_schedule(const rh_pattern *p, int acts, int8_t *slots)
{
    for (int s = 0; s < acts; s++) slots[s] = -1;
    int used = 0;
    for (int a = 0; a < p->count; a++) {
        int f = p->freq[a] ? p->freq[a] : 1;
        int m = p->amp[a] ? p->amp[a] : 1;
        int step = acts >= f ? acts / f : 1;
        int ph = p->phase[a];
        // With 64 slots, aggressor 0 of "non-uniform" steps by 16 and takes slots 0, 1, 16, 17,
        // 32, 33, 48 and 49.
        for (int i = 0; i < f; i++, ph += step) {
            for (int k = 0; k < m; k++) {
                // A full table drops the remaining activations; without this exit the search for a
                // free slot would never end.
                if (used == acts) return;
                int s = (ph % acts + k) % acts;
                while (slots[s] >= 0) s = (s + 1) % acts;
                slots[s] = (int8_t)a;
                used++;
            }
        }
    }
}

int rh_victims(const rh_pattern *p, int *victims)
{
    int n = 0;
    for (int a = 0; a < p->count; a++) {
        for (int d = -1; d <= 1; d += 2) {
            // For "double-sided", -1 is rejected, 1 is kept once though both aggressors border it,
            // and 3 follows.
            int r = p->rows[a] + d;
            if (r < 0 || n >= RH_MAX_VICTIMS) continue;
            bool skip = false;
            for (int b = 0; b < p->count; b++) skip |= p->rows[b] == r;
            for (int v = 0; v < n; v++) skip |= victims[v] == r;
            if (!skip) victims[n++] = r;
        }
    }
    return n;
}

uint64_t rh_slice_budget(int secs, uint32_t clks_per_msec)
{
    // Multiplying in 64 bits before dividing keeps the fraction lost below one cycle per slice.
    return (uint64_t)secs * clks_per_msec * 1000 / RH_SLICES;
}

int rh_acts_per_refresh(uint32_t clks_per_msec, bool ddr5, uint64_t avg_cycles)
{
    uint64_t trefi_ns = ddr5 ? 3900 : 7800;
    if (avg_cycles == 0) avg_cycles = 1;
    // At 3,000,000 clocks per millisecond, 7800 ns are 23400 cycles; at 200 cycles per access that
    // gives 117 slots.
    uint64_t acts = ((uint64_t)clks_per_msec * trefi_ns / 1000000) / avg_cycles;
    if (acts > RH_MAX_SLOTS) acts = RH_MAX_SLOTS;
    if (acts < 8) acts = 8;
    return (int)acts;
}
