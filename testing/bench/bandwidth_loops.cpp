// The test instances of the bandwidth benchmark. run_bandwidth.sh compiles
// this file with the image's own code generation (the Makefile's flags); the
// vector kernels of tests/wide.cpp are chosen at run time as in the image.
#include "bandwidth_env.h"
#include "tests/addr_tests.h"
#include "tests/bit_fade.h"
#include "tests/block_move.h"
#include "tests/bus_stress.h"
#include "tests/modulo_n.h"
#include "tests/mov_inv.h"
#include "tests/wide.h"

void bench_env::copy(uint32_t *dst, const uint32_t *src, size_t n)
{
    if (wide_available()) {
        wide_copy(dst, src, n);
        return;
    }
    for (size_t i = 0; i < n; i++) ((volatile uint32_t *)dst)[i] = ((const volatile uint32_t *)src)[i];
}

void bench_run_test(int test, int cpu)
{
    bench_env e;
    switch (test) {
    case BT_OWN_ADDR: {
        // One CPU runs it in the image, over whole segments; here each
        // thread runs it over its share.
        uintptr_t s, t;
        e.chunk(&s, &t, cpu, 0, 4);
        e.own = {0, (uint32_t *)s, (uint32_t *)t, 0};
        e.own_segment = true;
        own_addr_write(e, cpu, 0);
        own_addr_check(e, cpu, 0);
        break;
    }
    case BT_BUS:
        for (int r = 0; r < 4; r++) test_bus_stress(e, cpu, r);
        break;
    case BT_FIXED: test_mov_inv_fixed(e, cpu, 2, 0, 0xFFFFFFFF); break;
    case BT_RNG: test_mov_inv_rng(e, cpu, false); break;
    case BT_WALK1: test_mov_inv_walk1(e, cpu, 1, 0, false); break;
    case BT_MODULO: test_modulo_n(e, cpu, 2, 0x12345678, 0xEDCBA987, 20, 0); break;
    case BT_BLOCK_MOVE: test_block_move(e, cpu, 4); break;
    case BT_FADE:
        // The round of ones: zero-filled pages can be shared by the host.
        test_bit_fade(e, cpu, 3, 0);
        test_bit_fade(e, cpu, 5, 0);
        break;
    case BT_FADE_RANDOM:
        test_bit_fade(e, cpu, 6, 0);
        test_bit_fade(e, cpu, 8, 0);
        break;
    }
}
