// The image's instances of the test algorithms.
#include "tests/tests.h"

#include "tests/algos.h"
#include "tests/image_env.h"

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

void vec_check_fwd(lanes *l, uint32_t *addr, size_t groups, bool uniform, bool use_for_badram)
{
    image_env e;
    lanes_check_fwd(e, l, addr, groups, uniform, use_for_badram);
}

void vec_check_rev(lanes *l, uint32_t *addr, size_t groups, bool uniform, bool use_for_badram)
{
    image_env e;
    lanes_check_rev(e, l, addr, groups, uniform, use_for_badram);
}
