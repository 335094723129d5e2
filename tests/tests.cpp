// The image's instances of the test algorithms.
#include "tests/tests.h"

#include "tests/addr_tests.h"
#include "tests/bit_fade.h"
#include "tests/block_move.h"
#include "tests/bus_stress.h"
#include "tests/image_env.h"
#include "tests/lanes.h"
#include "tests/mem_access.h"
#include "tests/modulo_n.h"
#include "tests/mov_inv.h"
#include "tests/rowhammer.h"

// Binds the test algorithms, which take their environment as a parameter, to image_env, so that
// callers need only pass plain arguments. Each wrapper creates its own image_env on the stack and
// hands it to the algorithm; where both share a name, the extra first argument selects the other
// overload, so the call is not recursion. The rowhammer wrappers also share rh_precise, which
// rh_engine_init has to set before hammering or probing.
int test_addr_walk1(int my_cpu)
{
    image_env e;
    return test_addr_walk1(e, my_cpu);
}
int test_own_addr1(int my_cpu)
{
    image_env e;
    return test_own_addr1(e, my_cpu);
}
int test_own_addr2(int my_cpu, int stage)
{
    image_env e;
    return test_own_addr2(e, my_cpu, stage);
}
int own_addr_write(int my_cpu, uint32_t offset)
{
    image_env e;
    return own_addr_write(e, my_cpu, offset);
}
int own_addr_check(int my_cpu, uint32_t offset)
{
    image_env e;
    return own_addr_check(e, my_cpu, offset);
}
int test_mov_inv_fixed(int my_cpu, int iterations, uint32_t p1, uint32_t p2)
{
    image_env e;
    return test_mov_inv_fixed(e, my_cpu, iterations, p1, p2);
}
int test_mov_inv_walk1(int my_cpu, int iterations, int offset, bool inverse)
{
    image_env e;
    return test_mov_inv_walk1(e, my_cpu, iterations, offset, inverse);
}
int test_mov_inv_rng(int my_cpu, bool uniform)
{
    image_env e;
    return test_mov_inv_rng(e, my_cpu, uniform);
}

void vec_fill(lanes *l, uint32_t *addr, size_t groups, bool uniform)
{
    image_env e;
    lanes_fill(e, l, addr, groups, uniform);
}

// What lanes_check_fwd reports through s is dropped on return, so code that needs it has to call
// the environment-taking form itself.
void vec_check_fwd(lanes *l, uint32_t *addr, size_t groups, bool uniform, bool use_for_badram)
{
    image_env e;
    lane_stop s;
    lanes_check_fwd(e, l, addr, groups, uniform, use_for_badram, &s);
}

void vec_check_rev(lanes *l, uint32_t *addr, size_t groups, bool uniform, bool use_for_badram)
{
    image_env e;
    lane_stop s;
    lanes_check_rev(e, l, addr, groups, uniform, use_for_badram, &s);
}

int bit_fade_last_stage = -1;
// Stays false, meaning coarse mode, until rh_engine_init finds CLFLUSH support.
bool rh_precise = false;

int test_bus_stress(int my_cpu, int round)
{
    image_env e;
    return test_bus_stress(e, my_cpu, round);
}
int bus_stress_round(int my_cpu, int round, bool check, int burst, int pause)
{
    image_env e;
    return bus_stress_round(e, my_cpu, round, check, burst, pause);
}
int test_modulo_n(int my_cpu, int iterations, uint32_t p1, uint32_t p2, int n, int offset)
{
    image_env e;
    return test_modulo_n(e, my_cpu, iterations, p1, p2, n, offset);
}
int test_block_move(int my_cpu, int iterations)
{
    image_env e;
    return test_block_move(e, my_cpu, iterations);
}
int test_bit_fade(int my_cpu, int stage, int seconds)
{
    image_env e;
    return test_bit_fade(e, my_cpu, stage, seconds);
}
int test_rowhammer(int my_cpu, int seconds)
{
    image_env e;
    return test_rowhammer(e, my_cpu, seconds);
}

// The result is stored once for all later calls, so hammering does not repeat the feature query.
void rh_engine_init()
{
    image_env e;
    rh_precise = e.has_clflush_sse2();
}
bool rh_engine_precise() { return rh_precise; }
void rh_hammer_seq(uint32_t *addrs[], size_t n, uint64_t reps)
{
    image_env e;
    rh_hammer_seq(e, rh_precise, addrs, n, reps);
}
// Uses the same mode flag as rh_hammer_seq, so the timing belongs to the kind of access that the
// hammering makes, provided rh_engine_init ran before both.
uint64_t rh_probe_cycles(uint32_t *addr)
{
    image_env e;
    return rh_probe_cycles(e, rh_precise, addr);
}
