// No test reports anything on fault-free memory: all twelve, as run_test
// calls them (iteration counts reduced), over several segments and shares of
// three CPUs run one after the other; and with many CPUs every word of every
// segment is written and read.
#include "dispatch_like.h"

TEST(CleanMemory, NoTestReportsAnything)
{
    for (int test = 0; test < 12; test++) {
        sim_fixture f(512 * 1024);
        f.env.add_segment(0x500 / 4, 20000);
        f.env.add_segment(30000, 4099);
        f.env.add_segment(35000, 5);   // shares of 0 words for three CPUs
        f.env.add_segment(40000, 80000);
        bool one_cpu = test <= 2 || test == 11;
        f.env.cpus = one_cpu ? 1 : 3;
        std::vector<int> ticks;
        for (int cpu = 0; cpu < f.env.cpus; cpu++) {
            int before = f.env.ticks;
            run_like_dispatch(f.env, test, cpu);
            ticks.push_back(f.env.ticks - before);
        }
        // Every CPU meets the others at every tick: equal counts, whatever
        // its share (the segments' sizes do not divide evenly).
        for (int t : ticks) EXPECT_EQ(t, ticks[0]) << "test " << test;
        EXPECT_TRUE(f.env.errors.empty()) << "test " << test << ": " << f.env.errors.size() << " reports";
        EXPECT_EQ(f.mem.out_of_range, 0u) << "test " << test;
        EXPECT_GT(f.mem.stores, 0u) << "test " << test;
    }
}

TEST(CleanMemory, EveryWordIsWrittenAndReadWhateverTheNumberOfCpus)
{
    // Segments that do not divide evenly into aligned shares (15 CPUs:
    // 320 and 64 bytes of rest), and a segment smaller than one aligned
    // share per CPU.
    for (int cpus : {15, 4}) {
        for (int test = 3; test <= 10; test++) {
            sim_fixture f(256 * 1024);
            f.env.add_segment(0x500 / 4, 20000);
            f.env.add_segment(30000, 4096);
            f.env.add_segment(40000, 48);
            f.env.cpus = cpus;
            f.mem.trace = true;
            for (int cpu = 0; cpu < cpus; cpu++) run_like_dispatch(f.env, test, cpu);
            std::vector<uint8_t> stored(f.mem.words()), loaded(f.mem.words());
            for (auto &a : f.mem.log) (a.write ? stored : loaded)[a.word] = 1;
            for (auto &seg : f.env.segs) {
                size_t lo = f.mem.word_of((uintptr_t)seg.start), hi = f.mem.word_of((uintptr_t)seg.end);
                size_t unwritten = 0, unread = 0;
                for (size_t w = lo; w <= hi; w++) {
                    unwritten += !stored[w];
                    unread += !loaded[w];
                }
                EXPECT_EQ(unwritten, 0u) << "test " << test << ", " << cpus << " CPUs, segment at word " << lo;
                EXPECT_EQ(unread, 0u) << "test " << test << ", " << cpus << " CPUs, segment at word " << lo;
            }
            EXPECT_TRUE(f.env.errors.empty()) << "test " << test;
        }
    }
}
