// Start-up notes: what the user must know before trusting a verdict, shown
// in the message area at the start of every run and sent as "info" lines of
// the serial log. They say which usable memory the run leaves out (beyond
// the CPU's reach, or in more ranges than the memory map holds) and that the
// boot command line was cut. The facts come from their owners (platform/pmem,
// config/options); this file only words them.
#pragma once

#include <stdint.h>

#define NOTE_SIZE 80   // 79 characters and the NUL: one screen row
#define MAX_NOTES 3

// Fills notes[0..n) with the texts that apply now; returns n.
int startup_notes(char notes[MAX_NOTES][NOTE_SIZE]);

// Prints the notes on the last rows of the message area.
void display_notes(void);
