// Vector kernels for the inner loops of the tests over plain memory.
//
// The image is built for the i586 without SSE; these kernels are compiled for
// SSE2 alone and chosen at run time when the processor has SSE2 and the
// operating state allows it (CR4.OSFXSR). Each check kernel works in chunks of
// WIDE_CHUNK_WORDS words, compares a whole chunk before writing it, and stops
// in front of the first chunk that holds any mismatch, returning how many
// words (or 16-byte groups) it has done and leaving the words of that chunk,
// as it read them, in seen[0 .. WIDE_CHUNK_WORDS - 1]; the caller
// (tests/mem_access.h) reports the chunk word by word from there (not from a
// second read, which an intermittent fault could pass) and calls the kernel
// again after it. A run shorter than one chunk is left to the caller.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "tests/lanes.h"

constexpr size_t WIDE_CHUNK_WORDS = 16;

// -1: decide from CPUID, CR4 and XCR0 at the first use; 0: scalar loops;
// 1: SSE2 kernels; 2: SSE2 kernels and, where the 16-byte ones cannot keep
// up with memory, AVX2 ones (the lane generator, bit fade's patterns).
extern int wide_mode;
int wide_detect();
static inline bool wide_available()
{
    if (wide_mode < 0) wide_mode = wide_detect();
    return wide_mode != 0;
}

void wide_fill(uint32_t *p, size_t n, uint32_t v);
// Ascending copy between disjoint ranges.
void wide_copy(uint32_t *dst, const uint32_t *src, size_t n);
// Words p[0..]: each must hold expect and is written with write.
size_t wide_check_up(uint32_t *p, size_t n, uint32_t expect, uint32_t write, uint32_t *seen);
// Words p[n-1] down to p[0]; returns the words done from the top.
size_t wide_check_down(uint32_t *p, size_t n, uint32_t expect, uint32_t write, uint32_t *seen);
// Word i gets g rotated left by i.
void wide_fill_rot(uint32_t *p, size_t n, uint32_t g);
// Word i must hold o rotated left by i; it gets the complement.
size_t wide_check_rot_up(uint32_t *p, size_t n, uint32_t o, uint32_t *seen);
// Words from the top: word n-k must hold o rotated right by k and gets the
// complement; returns the words done from the top.
size_t wide_check_rot_down(uint32_t *p, size_t n, uint32_t o, uint32_t *seen);
// Word i gets the low 32 bits of its address plus offset; the read-only
// check of it, and of a constant (both on a 64-byte line).
void wide_fill_addr(uint32_t *p, size_t n, uint32_t offset);
size_t wide_check_addr(const uint32_t *p, size_t n, uint32_t offset, uint32_t *seen);
size_t wide_check_const(const uint32_t *p, size_t n, uint32_t expect, uint32_t *seen);
// Bit fade's random pattern: word i holds base XOR fmix32(seed XOR (o + its
// address)); the fill and the read-only check.
void wide_fill_fade(uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base);
size_t wide_check_fade(const uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base, uint32_t *seen);
// Block move: the fill of whole 16-word groups, and the read-only check that
// every pair of words (2k, 2k + 1) is equal (on a 64-byte line).
void wide_fill_pairs(uint32_t *p, size_t groups);
size_t wide_check_pairs(const uint32_t *p, size_t n, uint32_t *seen);
// Word i has index (idx + i) mod period; every word but those of index
// skip gets v (the interference writes of modulo-n).
void wide_fill_skip(uint32_t *p, size_t n, uint32_t v, size_t idx, size_t period, size_t skip);
// Its AVX2 part (tests/wide_modulo.cpp): from a 32-byte aligned p whose word
// next (< period, period at least 8) is the first skipped, whole 32-byte
// vectors only; returns the words done.
size_t avx2_fill_skip(uint32_t *p, size_t n, uint32_t v, size_t next, size_t period);
// The lane loops of vec_fill, vec_check_fwd and vec_check_rev. The checks
// return the groups done (from the bottom, or from the top for the
// downward one) with the lanes at that point. They stop in front of a group
// whose words do not all match, in one of two ways, which a lane_stop tells
// apart: in a chunk of four groups that they read whole on one chain (runs
// 1, seg 4, step 0, width 4), or in a window of runs side by side, where
// each run has done `step` of its `seg` groups and read `width` more (one,
// two in the AVX2 checks, which take two steps at a time). Either
// way every group of the window not yet done is done by the caller, in the
// plain loop's order, with the values in seen for those already read.
// A window's runs at most, and the groups read beyond a stop in all of them.
constexpr unsigned LANE_STOP_RUNS = 4, LANE_STOP_SEEN = 8;
struct lane_stop {
    unsigned runs;    // 0: no stop; else the window's runs, from its bottom
    unsigned seg;     // groups per run
    unsigned step;    // groups each run has done
    unsigned width;   // groups each run has read beyond them
    lanes state[LANE_STOP_RUNS];   // each run's lanes at group `step`
    uint32_t seen[4 * LANE_STOP_SEEN];  // run k's groups read: seen[4 (k width + g) + j]
};
void wide_lanes_fill(lanes *l, uint32_t *p, size_t groups, bool uniform);
size_t wide_lanes_check_fwd(lanes *l, uint32_t *p, size_t groups, bool uniform, lane_stop *stop);
size_t wide_lanes_check_rev(lanes *l, uint32_t *p, size_t groups, bool uniform, lane_stop *stop);
// Bus stress's steps: each fills `burst` groups at fill from a and then
// checks `burst` groups at check against b (vec_check_fwd's compare and
// complement), both moving on by `burst` groups per step; burst is a
// multiple of 4 up to BUS_BURST_MAX. Returns the steps done. A stop is in
// the check of the step after them (its fill done, a left after it), a
// window of one run of `burst` groups.
constexpr size_t BUS_BURST_MAX = 32;
size_t wide_bus_steps(lanes *a, uint32_t *fill, lanes *b, uint32_t *check, size_t steps, size_t burst,
                      lane_stop *stop);
