// The heartbeat: the rendezvous every test makes at regular points of its
// work (do_tick), which reads the keys and refreshes the errors while the
// other CPUs wait, and then advances the progress, the clock and the
// once-a-second checks; and the key handling between test steps
// (check_input). The display only draws what the heartbeat gives it.
#pragma once

#include <stdint.h>

// State of the master CPU's half of the tick; the counts and the clock it
// advances are run state (engine/test.h).
extern bool second_done;                  // the once-a-second block ran for this second
extern int32_t last_second;               // seconds field seen by the previous tick
extern int32_t last_stack_overflow_cpu;   // last CPU the stack check reported

// Called by each CPU taking part in the test, with its own number; every one
// of them must call it equally often, as it waits twice on run_barrier.
void do_tick(int my_cpu);

// Reads one key and acts on it (banner, Escape, the menu, scroll lock,
// single step); nothing when no key is waiting.
void check_input(void);
