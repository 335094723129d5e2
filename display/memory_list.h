// The start-up screen's memory lines: the board's maker and product on the
// bottom line, and the module list of the message area, from the modules'
// SPD data or, without it, from the firmware's memory devices. The readers
// (hwinfo/spd.h, hwinfo/smbios.h) find the data; this draws it.
#pragma once

#include <stdint.h>

#include "hwinfo/spd.h"

// The board line on row 23, centred; stores the texts for
// get_smbios_board_info.
void print_smbios_startup_info(void);

// Reads the modules' SPD data and lists each valid module from row 13, under
// a heading on rows 11 and 12. Returns the number of valid modules.
int print_spd_startup_info(void);

// The valid modules of spd_slot_cache as print_spd_startup_info lists them.
void print_spd_modules(void);

// One module line at screen row `row`.
void print_spdi(spd_record r, uint8_t row);

// A summary of the firmware's memory devices, for when no SPD data is shown.
void print_dmi_memory_info(void);
