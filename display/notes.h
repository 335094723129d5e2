// Start-up notes: what the user must know before trusting a verdict, said
// at the start of every run on the screen and as "warning" lines of the
// serial log (with the run's other warnings, engine/control.cpp). They say
// which usable memory the memory map leaves out (beyond the CPU's reach, or
// in more ranges than the map holds) and that the boot command line was
// cut. The facts come from their owners (platform/pmem, config/options);
// this file only words them.
#pragma once

#include <stdint.h>

#define NOTE_SIZE 76   // the text of one trace line (columns 4..79) and the NUL
#define MAX_NOTES 3

// Fills notes[0..n) with the texts that apply now; returns n.
int startup_notes(char notes[MAX_NOTES][NOTE_SIZE]);
