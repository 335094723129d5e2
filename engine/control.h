// The control loop that every CPU runs, and the start-up steps around it.
#pragma once

#include <stdint.h>

// What the loop calls for mapping, moving and testing. The image uses the
// real routines (control_ops_default); host tests substitute their own and
// may end the loop at its top, which the image never does.
struct control_ops {
    int (*run_test)(int my_cpu, int test, int stage, int iterations);
    bool (*map_window)(uint32_t start_page);
    // Whether map_window would accept the page, without mapping anything:
    // lets CPUs that sit a test out leave the sweep where the others do.
    bool (*window_mappable)(uint32_t start_page);
    // Does not return in the image: every CPU re-enters main in the copy,
    // which arrives at the loop top. The loop behaves the same if it returns.
    void (*move_program)(uint32_t target, int my_cpu);
    uint32_t (*program_base)(void);
    bool (*stop)(void);   // null in the image
};

extern const control_ops control_ops_default;

// The memory window n, in pages: [0, 4 MiB), [4 MiB, 1 GiB), then 1 GiB each.
void window_bounds(int n, uint32_t *first_page, uint32_t *end_page);

void select_next_master(void);

// Numbers the enabled CPUs (chunk_index, num_enabled_cpus, the NUMA counts).
void number_enabled_cpus(void);

// CPU 0: starts the other CPUs; on failure shows the message, waits for a
// key and reboots. Returns false only if the reboot failed.
bool start_other_cpus(void);

// A CPU other than 0 on its first entry: reports arrival and waits for the
// others to be started.
void ap_start(int my_cpu);

// Runs passes for ever (returns only when ops->stop says so).
void control_loop(const control_ops *ops, int my_cpu);
