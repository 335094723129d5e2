// Doubles for the USB drive state and the results report that the menu's
// F6 entry uses.
#pragma once

extern bool fake_hcd_available;
extern int fake_saves;

// No drive, no host controller, no save so far.
void fake_report_reset();
