// Progress ticks: the rendezvous every test makes at regular points, which
// drives the progress bars, the clock, the spinner and the keyboard.
#pragma once

#include <stdint.h>

extern int32_t test_ticks;
extern int32_t pass_ticks;
extern int32_t test_bar_length;
extern int32_t pass_bar_length;
extern uint64_t next_spin_time;
extern int32_t spinner_state;
extern bool second_done;
extern int32_t last_second;
extern int32_t last_stack_overflow_cpu;

void do_tick(int my_cpu);
void check_input(void);
