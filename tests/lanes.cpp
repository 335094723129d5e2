// The lane generator's seeding (its loops over plain memory are in tests.cpp).
#include "tests/lanes.h"


void seed_lanes(lanes *l, uint32_t seed, bool uniform)
{
    if (uniform) {
        uint32_t x = seed ? seed : LANE_K[0];
        uint32_t v = xorshift32(x);
        for (int j = 0; j < 4; j++) l->v[j] = v;
        return;
    }
    for (int j = 0; j < 4; j++) {
        uint32_t x = seed ^ LANE_K[j];
        if (x == 0) x = LANE_K[j];
        l->v[j] = xorshift32(x);
    }
}
