// The boot command line: the parser that applies the options to the
// configuration globals (config/options.h), and the machine-dependent defaults.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"   // the CMDLINE_* limits

// Sets the machine-dependent defaults and applies the boot command line.
// Called once by main after the memory map is known, before the display.
void config_init(void);

// Applies one command-line word; value is "" when the word had no '='.
void parse_option(const char *name, const char *value);

// Applies the value of "console" and "log".
void parse_console(const char *value);

// Recomputes num_pages_to_test from pm_map and the limits.
void count_test_pages(void);

// Applies a whole command line of at most size characters, as config_init
// does for the boot parameters' line: words are split at spaces and tabs,
// names at the first '=', and a last word not ended by a NUL within size is
// dropped. Returns the line's length: the position of its NUL, or size when
// there is none within size.
// The line is scanned through a private copy; the caller's bytes are not changed.
uint32_t config_parse_cmdline(const char *line, uint32_t size);
