// The memory tests as run_test calls them (iteration counts reduced), for the
// host tests that run all of them.
#pragma once

#include "test_util.h"
#include "tests/addr_tests.h"
#include "tests/bit_fade.h"
#include "tests/block_move.h"
#include "tests/bus_stress.h"
#include "tests/modulo_n.h"
#include "tests/mov_inv.h"
#include "tests/rowhammer.h"

// Returns the sum of the ticks the calls return.
template <class E>
int run_like_dispatch(E &e, int test, int cpu)
{
    int t = 0;
    switch (test) {
    case 0: t += test_addr_walk1(e, cpu); break;
    case 1: t += test_own_addr1(e, cpu); break;
    case 2:
        t += test_own_addr2(e, cpu, 0);
        t += test_own_addr2(e, cpu, 1);
        break;
    case 3:
        for (int r = 0; r < 4; r++) t += test_bus_stress(e, cpu, r);
        break;
    case 4:
        t += test_mov_inv_fixed(e, cpu, 2, 0, ~0u);
        t += test_mov_inv_fixed(e, cpu, 2, ~0u, 0);
        break;
    case 5:
        for (int i = 0; i < 4; i++) t += test_mov_inv_rng(e, cpu, i % 4 == 3);
        break;
    case 6:
        for (uint32_t p = 0x80808080u; p; p >>= 1) t += test_mov_inv_fixed(e, cpu, 1, p, ~p);
        break;
    case 7:
        for (int off = 0; off < 20; off++) t += test_modulo_n(e, cpu, 2, 0x1234, ~0x1234u, 20, off);
        break;
    case 8: t += test_block_move(e, cpu, 3); break;
    case 9:
        for (int off = 0; off < 32; off += 5) t += test_mov_inv_walk1(e, cpu, 1, off, off % 2);
        break;
    case 10:
        for (int s = 0; s < 12; s++) t += test_bit_fade(e, cpu, s, 2);
        break;
    case 11: t += test_rowhammer(e, cpu, 1); break;
    }
    return t;
}
