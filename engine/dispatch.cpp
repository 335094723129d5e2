// run_test: the control loop's single entry into the tests.
#include "engine/dispatch.h"

#include "config/options.h"
#include "display/layout.h"
#include "display/print.h"
#include "display/screen.h"
#include "engine/barrier.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "hwinfo/cpuid.h"
#include "lib/cpuid_bits.h"
#include "platform/hw.h"
#include "platform/stack_guard.h"
#include "tests/tests.h"

// The first 1280 bytes of physical memory (real-mode vectors and BIOS data)
// are never tested.
#define LOW_MEMORY_SKIP 0x500u

// Runs one stage of one test on the calling CPU and returns its ticks. The master CPU first trims
// the window's low end and prints its range, then the CPUs meet at the run barrier, so the others
// start on the trimmed vm_map. A switch then turns the test number into calls with patterns,
// offsets and rounds, most of them preceded by another barrier wait. With a negative CPU number
// the same path only counts: barriers and cache control are skipped.
static void show_window(void)
{
    // This changes the map the tests walk, not just the display. 0x500 still lies in page 0, so
    // the printed range starts at 0kB.
    if (window_num == 0 && (uintptr_t)vm_map[0].start < LOW_MEMORY_SKIP)
        vm_map[0].start = (uint32_t *)(uintptr_t)LOW_MEMORY_SKIP;
    uint32_t first = page_of(vm_map[0].start);
    uint32_t last = page_of(vm_map[vm_map_size - 1].end);
    // The size is what the window tests: its pieces, not the span from the
    // first to the last, which also covers the holes between them (a UEFI
    // map has many, and the span can exceed the whole total to test).
    uint32_t pages = 0;
    // The end lies inside the last page, hence the + 1: pages 0 to 255 count as 256, shown as
    // 1024kB.
    for (int i = 0; i < vm_map_size; i++) pages += page_of(vm_map[i].end) - page_of(vm_map[i].start) + 1;
    clear_screen_region(TEST_RANGE_ROW, TEST_RANGE_COL, TEST_RANGE_ROW, TEST_RANGE_LAST_COL);
    printf(TEST_RANGE_ROW, TEST_RANGE_COL, "%kB - %kB [%kB of %kB]", first * 4, (last + 1) * 4, pages * 4,
           num_pages_to_test * 4);
}

int run_test(int my_cpu, int test, int stage, int iterations)
{
    if (test < 0 || test >= NUM_TEST) return 0;
    stack_canary_arm(my_cpu);
    if (my_cpu == master_cpu && vm_map_size > 0) show_window();

    const bool real = my_cpu >= 0;
    // A counting call runs without partners, so waiting here would never end.
    auto wait = [real]() {
        if (real) barrier_wait_at(run_barrier, 2);
    };
    wait();

    int ticks = 0;
    switch (test) {
    case 0:
        if (real) {
            // Sets CR0.CD, then flushes, so that no line cached earlier can answer in place of
            // memory. Clearing 0x60000000 afterwards drops both CD and NW, turning caching back
            // on.
            cr0_write(cr0_read() | 0x40000000u);
            cache_flush_all();
        }
        ticks += test_addr_walk1(my_cpu);
        if (real) cr0_write(cr0_read() & ~0x60000000u);
        break;
    case 1:
        ticks += test_own_addr1(my_cpu);
        break;
    case 2:
        ticks += test_own_addr2(my_cpu, stage);
        break;
    case 3: {
        int n = iterations < 1 ? 1 : iterations;
        for (int r = 0; r < n; r++) {
            wait();
            ticks += test_bus_stress(my_cpu, r);
            if (bail) return ticks;
        }
        break;
    }
    case 4:
        wait();
        ticks += test_mov_inv_fixed(my_cpu, iterations, 0x00000000u, 0xFFFFFFFFu);
        if (bail) return ticks;
        wait();
        ticks += test_mov_inv_fixed(my_cpu, iterations, 0xFFFFFFFFu, 0x00000000u);
        break;
    case 5:
        if (iterations <= 0) return 0;
        for (int i = 0; i < iterations; i++) {
            wait();
            // True on every fourth round: i = 3, 7, 11. Fewer than four iterations never reach it.
            ticks += test_mov_inv_rng(my_cpu, i % 4 == 3);
            if (bail) return ticks;
        }
        break;
    case 6: {
        // The shift walks one set bit through each byte, 0x80808080, 0x40404040, down to
        // 0x01010101 in the eighth round.
        uint32_t p = 0x80808080u;
        for (int i = 0; i < 8; i++) {
            wait();
            ticks += test_mov_inv_fixed(my_cpu, iterations, p, ~p);
            if (bail) return ticks;
            wait();
            ticks += test_mov_inv_fixed(my_cpu, iterations, ~p, p);
            if (bail) return ticks;
            p >>= 1;
        }
        break;
    }
    case 7: {
        // Without a TSC the + 1 keeps the first pass from seeding with zero, which xorshift would
        // never leave.
        uint32_t seed = (cpuid_info.features_edx & CPUID_EDX_TSC) ? (uint32_t)tsc_read() : (uint32_t)(pass_num + 1);
        seed *= 0x87654321u;
        if (iterations <= 0) return 0;
        for (int round = 0; round < iterations; round++) {
            for (int offset = 0; offset < 20; offset++) {
                wait();
                seed = xorshift32(seed);
                ticks += test_modulo_n(my_cpu, 2, seed, ~seed, 20, offset);
                if (bail) return ticks;
                wait();
                ticks += test_modulo_n(my_cpu, 2, ~seed, seed, 20, offset);
                if (bail) return ticks;
            }
        }
        break;
    }
    case 8:
        ticks += test_block_move(my_cpu, iterations);
        break;
    case 9: {
        int n = iterations < 1 ? 1 : iterations;
        // The first pass takes the 16 even offsets, later passes all 32.
        int step = pass_num == 0 ? 2 : 1;
        for (int offset = 0; offset <= 31; offset += step) {
            wait();
            ticks += test_mov_inv_walk1(my_cpu, n, offset, false);
            if (bail) return ticks;
            wait();
            ticks += test_mov_inv_walk1(my_cpu, n, offset, true);
            if (bail) return ticks;
        }
        break;
    }
    case 10:
        ticks += test_bit_fade(my_cpu, stage, iterations);
        break;
    case 11:
        ticks += test_rowhammer(my_cpu, iterations);
        break;
    }
    return ticks;
}
