// The copy-speed measurement itself: buffer sizes from the cache sizes,
// their place in the memory map, and the timed copies. No hardware is
// touched here but the memory copied and the clock passed in, so the host
// benchmark runs the same code natively (testing/bench/membw_bench.cpp).
#include "hwinfo/membw.h"

namespace {

constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t LOW_LIMIT = 16 * MIB;          // buffers start at or above 16 MiB
constexpr uint64_t HIGH_LIMIT = 2048 * MIB;       // and stay below 2 GiB (identity-mapped)
constexpr uint32_t ALIGN = 64;
constexpr uint32_t MAX_ITERATIONS = 10000000;

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

uint32_t working_size(const membw_sizes &s)
{
    uint32_t m = s.ram;
    if (s.l1 > m) m = s.l1;
    if (s.l2 > m) m = s.l2;
    if (s.l3 > m) m = s.l3;
    return m;
}

// One pass over the segments for the current sizes.
bool place_once(const pm_map_t *map, int count, uint64_t image_start, uint64_t image_end, uint32_t m,
                uint64_t *src, uint64_t *dst)
{
    uint64_t area = 2 * (uint64_t)m + 128;
    for (int i = 0; i < count; i++) {
        if (map[i].start > 0x7FFFF) return false;
        uint64_t start = (uint64_t)map[i].start << 12;
        uint64_t end = (uint64_t)map[i].end << 12;
        if (end > HIGH_LIMIT) end = HIGH_LIMIT;
        if (start < LOW_LIMIT) {
            if (end < LOW_LIMIT + area) continue;
            start = LOW_LIMIT;
        }
        if (start < image_end && image_start < start + area) start = image_end;
        if (end < start + area) continue;
        *src = round_up(start, ALIGN);
        *dst = round_up(*src + m, ALIGN);
        return true;
    }
    return false;
}

}  // namespace

uint32_t bench_buffer_size(uint32_t cache, uint32_t lower, uint32_t limit)
{
    // 64-bit intermediates: the largest caches overflow cache x 7 in 32 bits.
    uint64_t d = (uint64_t)cache * 2 / 3;
    uint64_t c = limit != 0 && limit < d ? limit : d;
    uint64_t e = (uint64_t)cache * 7 / 8;
    if (lower != 0 && c < 2 * (uint64_t)lower) c = e < 2 * (uint64_t)lower ? e : 2 * (uint64_t)lower;
    if (c > e) c = e;
    return c > 7 ? (uint32_t)(c / 8 * 4) : 0;
}

bool membw_plan_sizes(int l1_kib, int l2_kib, int l3_kib, membw_sizes *s)
{
    *s = membw_sizes{};
    uint32_t l1 = l1_kib > 0 ? (uint32_t)l1_kib * 1024 : 0;
    uint32_t l2 = l2_kib > 0 ? (uint32_t)l2_kib * 1024 : 0;
    uint32_t l3 = l3_kib > 0 ? (uint32_t)l3_kib * 1024 : 0;
    uint32_t largest;
    if (l1) s->l1 = bench_buffer_size(l1, 0, 0);
    if (l3) {
        if (l2) s->l2 = bench_buffer_size(l2, l1, 2 * MIB);
        s->l3 = bench_buffer_size(l3, l2 ? l2 : l1, 16 * MIB);
        largest = l3;
    } else if (l2) {
        s->l2 = bench_buffer_size(l2, l1, 2 * MIB);
        largest = l2;
    } else if (l1) {
        largest = l1;
    } else {
        return false;
    }
    uint64_t ram = 6 * (uint64_t)largest;
    if (ram < 8 * MIB) ram = 8 * MIB;
    ram /= 2;
    s->ram = ram > 0x40000000u ? 0x40000000u : (uint32_t)ram;
    return true;
}

bool membw_place(const pm_map_t *map, int count, uint64_t image_start, uint64_t image_end, membw_sizes *s,
                 uint64_t *src, uint64_t *dst)
{
    for (;;) {
        if (place_once(map, count, image_start, image_end, working_size(*s), src, dst)) return true;
        if (s->ram <= 256 * 1024) return false;
        s->ram = s->ram / 2 / 4 * 4;
    }
}

void membw_copy(void *dst, const void *src, uint32_t bytes)
{
    uintptr_t n = bytes / 4;
    __asm__ __volatile__("cld\n\trep movsl" : "+D"(dst), "+S"(src), "+c"(n) : : "memory", "cc");
}

uint64_t bench_copy_ticks(void *dst, const void *src, uint32_t bytes, uint32_t n, membw_clock clock)
{
    uint64_t t0 = clock();
    for (uint32_t i = 0; i < n; i++) membw_copy(dst, src, 0);
    uint64_t t1 = clock();
    membw_copy(dst, src, bytes);
    uint64_t t2 = clock();
    for (uint32_t i = 0; i < n; i++) membw_copy(dst, src, bytes);
    uint64_t t3 = clock();
    uint64_t overhead = t1 - t0, copy = t3 - t2;
    return overhead < copy ? copy - overhead : 0;
}

uint32_t bench_speed(void *src, void *dst, uint32_t bytes, uint32_t target_ms, uint32_t factor,
                     uint32_t clks_per_ms, membw_clock clock)
{
    bytes &= ~3u;
    if (bytes == 0) return 0;
    uint32_t w = bytes <= 65536 ? 65536 / bytes : 1;
    if (w > 64) w = 64;
    bench_copy_ticks(dst, src, bytes, 1, clock);
    uint64_t t = bench_copy_ticks(dst, src, bytes, w, clock);
    if (t == 0) return 0;

    uint64_t iterations = 16;
    if (clks_per_ms != 0) {
        uint64_t per_copy = (t + w - 1) / w;
        iterations = ((uint64_t)clks_per_ms * target_ms + per_copy - 1) / per_copy;
        uint64_t least = bytes >= 8 * MIB ? 1 : 3;
        if (iterations < least) iterations = least;
        if (iterations > MAX_ITERATIONS) iterations = MAX_ITERATIONS;
    }
    bench_copy_ticks(dst, src, bytes, 1, clock);
    uint64_t total = bench_copy_ticks(dst, src, bytes, (uint32_t)iterations, clock);
    if (total == 0) return 0;

    // bytes x factor x clks_per_ms x iterations / total, without overflowing
    // 64 bits: the first product stays below 2^57.
    uint64_t a = (uint64_t)bytes * factor * iterations;
    uint64_t q = a / total, r = a % total;
    if (clks_per_ms != 0 && q > 0xFFFFFFFFu / clks_per_ms) return 0xFFFFFFFFu;
    uint64_t result = q * clks_per_ms;
    // r < total; r x clks_per_ms overflows only for totals beyond 2^32 ticks
    // per tick rate of 2^32, which no copy reaches.
    result += r * clks_per_ms / total;
    return result > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)result;
}
