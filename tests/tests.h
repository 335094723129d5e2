// The memory test functions that run_test dispatches to (one stage of one
// test over the current window, on the calling CPU), and the lane generator.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "tests/lanes.h"

int test_addr_walk1(int my_cpu);
int test_own_addr1(int my_cpu);
int test_own_addr2(int my_cpu, int stage);
int own_addr_write(int my_cpu, uint32_t offset);
int own_addr_check(int my_cpu, uint32_t offset);
int test_mov_inv_fixed(int my_cpu, int iterations, uint32_t p1, uint32_t p2);
int test_mov_inv_walk1(int my_cpu, int iterations, int offset, bool inverse);
int test_mov_inv_rng(int my_cpu, bool uniform);
int test_bus_stress(int my_cpu, int round);
int bus_stress_round(int my_cpu, int round, bool check, int burst, int pause);
int test_modulo_n(int my_cpu, int iterations, uint32_t p1, uint32_t p2, int n, int offset);
int test_block_move(int my_cpu, int iterations);
int test_bit_fade(int my_cpu, int stage, int seconds);
int test_rowhammer(int my_cpu, int seconds);

// Rowhammer engine: precise (CLFLUSH after every access) or coarse (WBINVD
// after every pass over the address list).
void rh_engine_init();
bool rh_engine_precise();
void rh_hammer_seq(uint32_t *addrs[], size_t n, uint64_t reps);
uint64_t rh_probe_cycles(uint32_t *addr);
