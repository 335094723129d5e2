// Barriers and the spin lock, with threads standing in for CPUs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/barrier.h"
#include "boot/boot.h"
#include "engine/test.h"
#include "engine_world.h"
#include "support/hw_host.h"

namespace {

// Runs fn(cpu) on n threads, each with its CPU number.
template <typename F>
void on_cpus(int n, F fn)
{
    // Each thread sets host_cpu before it calls fn, so the code under test finds its own CPU
    // number. The number is captured by value because the loop goes on changing c.
    std::vector<std::thread> t;
    for (int c = 0; c < n; c++)
        t.emplace_back([c, &fn] {
            host_cpu = c;
            fn(c);
        });
    // Joining here keeps fn, which the threads hold by reference, alive until they finish, and
    // lets callers read the results without further locking.
    for (auto &x : t) x.join();
}

TEST(Barrier, AllocationCarvesUnalignedObjectsInOrder)
{
    engine_reset();
    uint8_t *area = smp_alloc_area;
    barrier_t *a = smp_alloc_barrier(1);
    barrier_t *b = smp_alloc_barrier(1);
    spinlock_t *m = smp_alloc_mutex();
    // Two barriers of 12 bytes and a one-byte mutex follow each other without padding, so the area
    // advances by 25 bytes. Each barrier also takes the next local flag number.
    EXPECT_EQ((uint8_t *)a, area);
    EXPECT_EQ((uint8_t *)b, area + 12);
    EXPECT_EQ((uint8_t *)m, area + 24);
    EXPECT_EQ(*m, 0);
    EXPECT_EQ(smp_alloc_area, area + 25);
    EXPECT_EQ(a->flag_num, 0);
    EXPECT_EQ(b->flag_num, 1);
    EXPECT_EQ(a->num_threads, 1);
    EXPECT_EQ(a->count, 1);
}

TEST(Barrier, MutexFromNullAreaIsNull)
{
    engine_reset();
    smp_alloc_area = nullptr;
    EXPECT_EQ(smp_alloc_mutex(), nullptr);
}

TEST(Barrier, SeventeenthLocalFlagIsRefused)
{
    engine_reset();
    // Flags 0 to 15 are handed out in order. The refusal is checked twice to show that a failed
    // call does not make a later one succeed.
    for (int i = 0; i < 16; i++) EXPECT_EQ(allocate_local_flag(), i);
    EXPECT_EQ(allocate_local_flag(), -1);
    EXPECT_EQ(allocate_local_flag(), -1);
}

TEST(Barrier, LocalFlagsSitAtTheTopOfEachStack)
{
    // The first stack ends at offset 0x4000 and its 16 flag bytes start 16 below that; each
    // further CPU lies 0x800 higher. For CPU 3, flag 5 this gives 0x3FF0 + 0x1800 + 5 = 0x57F5.
    EXPECT_EQ((uintptr_t)barrier_local_flag(0, 0), (uintptr_t)_stacks + 0x3FF0);
    EXPECT_EQ((uintptr_t)barrier_local_flag(3, 5), (uintptr_t)_stacks + 0x3FF0 + 3 * 0x800 + 5);
    EXPECT_EQ((uintptr_t)barrier_local_flag(511, 15), (uintptr_t)_stacks + 0x3FF0 + 511 * 0x800 + 15);
}

TEST(Barrier, ResetClearsEveryCpusFlagAndSetsCount)
{
    engine_reset();
    num_available_cpus = 4;
    barrier_t *b = smp_alloc_barrier(1);
    for (int c = 0; c < 4; c++) *barrier_local_flag(c, b->flag_num) = 1;
    *barrier_local_flag(4, b->flag_num) = 1;   // not an available CPU
    // The flags cleared follow num_available_cpus, not the size passed in: a barrier for 3 still
    // clears the flags of all 4 available CPUs.
    barrier_reset(b, 3);
    EXPECT_EQ(b->num_threads, 3);
    EXPECT_EQ(b->count, 3);
    for (int c = 0; c < 4; c++) EXPECT_EQ(*barrier_local_flag(c, b->flag_num), 0) << c;
    EXPECT_EQ(*barrier_local_flag(4, b->flag_num), 1);
}

TEST(Barrier, SizeOneOrNullNeverWaitsOrTouchesFlags)
{
    engine_reset();
    num_available_cpus = 2;
    host_cpu = 1;
    // A barrier for one has nobody to wait for. The flag gets the value 7 next, which is neither
    // clear nor set, so a write of 0 or 1 would show.
    barrier_t *b = smp_alloc_barrier(1);
    *barrier_local_flag(1, b->flag_num) = 7;
    barrier_spin_wait(b);
    barrier_halt_wait(b);
    barrier_spin_wait(nullptr);
    barrier_halt_wait(nullptr);
    EXPECT_EQ(*barrier_local_flag(1, b->flag_num), 7);
    EXPECT_EQ(b->count, 1);
    EXPECT_EQ(hw_host().halts, 0);
    // Later tests on this thread expect to be CPU 0 again.
    host_cpu = 0;
}

// Four CPUs, many rounds on one barrier: nobody may run ahead into the
// next round before everyone has left the current one.
void lock_step(bool halt)
{
    engine_reset();
    const int n = 4, rounds = 200;
    num_available_cpus = n;
    barrier_t *b = smp_alloc_barrier(1);
    barrier_reset(b, n);
    // One counter per round, raised before the wait. A CPU that leaves the barrier and finds fewer
    // than n arrivals was released too early.
    std::atomic<int> arrived[rounds] = {};
    std::atomic<bool> broken{false};
    on_cpus(n, [&](int) {
        for (int r = 0; r < rounds; r++) {
            arrived[r]++;
            if (halt)
                barrier_halt_wait(b);
            else
                barrier_spin_wait(b);
            if (arrived[r].load() != n) broken = true;
        }
    });
    EXPECT_FALSE(broken.load());
    // The barrier must end each round ready for the next, with its count restored and the flags
    // clear, since it is reset just once before 200 rounds.
    EXPECT_EQ(b->count, n);
    for (int c = 0; c < n; c++) EXPECT_EQ(*barrier_local_flag(c, b->flag_num), 0);
}

TEST(Barrier, SpinningRoundsKeepFourCpusInLockStep) { lock_step(false); }

TEST(Barrier, HaltingRoundsKeepFourCpusInLockStepAndWakeByNmi)
{
    lock_step(true);
    // Every round wakes the three waiters that were not last.
    int total = 0;
    // Which CPU arrives last changes from round to round, so the single counts are not
    // predictable; their sum is, at 600.
    for (int c = 0; c < 4; c++) total += world().nmis[c].load();
    EXPECT_EQ(total, 200 * 3);
}

TEST(Barrier, LastArriverWakesOnlyWaitingCpus)
{
    engine_reset();
    num_available_cpus = 3;
    barrier_t *b = smp_alloc_barrier(1);
    barrier_reset(b, 2);
    // CPUs 0 and 2 meet; CPU 1 never takes part and must get no NMI.
    on_cpus(3, [&](int c) {
        if (c != 1) barrier_halt_wait(b);
    });
    EXPECT_EQ(world().nmis[1].load(), 0);
    // Whichever of the two comes last wakes the other and gets no NMI itself, so the sum is one.
    EXPECT_EQ(world().nmis[0].load() + world().nmis[2].load(), 1);
}

TEST(Barrier, WaitAtChoosesHaltingFromTheGivenLevel)
{
    engine_reset();
    num_available_cpus = 2;
    barrier_t *b = smp_alloc_barrier(1);
    struct {
        uint32_t power, level;
        bool halts;
    } cases[] = {{0, 1, false}, {1, 1, true}, {1, 2, false}, {2, 2, true}, {3, 2, true}};
    // Halting starts when power_save reaches the given level: 1 against 2 still spins, 3 against 2
    // halts. An NMI is the evidence, as a spinning waiter needs none.
    for (auto &c : cases) {
        power_save = c.power;
        barrier_reset(b, 2);
        // The NMI counts add up over the cases, so they start from zero each time.
        for (auto &x : world().nmis) x = 0;
        on_cpus(2, [&](int) { barrier_wait_at(b, c.level); });
        EXPECT_EQ(world().nmis[0].load() + world().nmis[1].load(), c.halts ? 1 : 0)
            << "power_save " << c.power << " level " << c.level;
    }
}

TEST(SpinLock, SerialisesCpus)
{
    engine_reset();
    spinlock_t *m = smp_alloc_mutex();
    long counter = 0;
    on_cpus(4, [&](int) {
        for (int i = 0; i < 20000; i++) {
            spin_lock(m);
            // A plain read and write on an ordinary variable: if two CPUs were inside together,
            // updates would be lost and the total would fall short of 4 * 20000.
            counter = counter + 1;
            spin_unlock(m);
        }
    });
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(*m, 0);
}

TEST(SpinLock, TryLockFailsWhileHeldAndLeavesNeighboursAlone)
{
    engine_reset();
    uint8_t *area = smp_alloc_area;
    // The mutex takes area[0] alone. A lock or unlock that wrote more than one byte would destroy
    // this marker.
    area[1] = 0x5A;
    spinlock_t *m = smp_alloc_mutex();
    EXPECT_TRUE(spin_try_lock(m));
    // The lock does not know its owner, so a second try fails even from the CPU that holds it.
    EXPECT_FALSE(spin_try_lock(m));
    spin_unlock(m);
    EXPECT_TRUE(spin_try_lock(m));
    EXPECT_EQ(area[1], 0x5A);
}

}  // namespace
