// Doubles for usb/ and export/ routines used by the menu (no tests here: the
// build takes every *_test.cpp of this folder into the binary).
#include "display/print.h"
#include "export/report.h"
#include "report_double.h"
#include "usb/usb.h"

bool usb_mass_storage_found;
char usb_msd_name[64];
bool fake_hcd_available;
int fake_saves;

bool usb_hcd_available(void) { return fake_hcd_available; }

// Leaves its last message on row 17, as the real one does.
void save_results_to_usb(void)
{
    fake_saves++;
    prints(17, 24, "Saved KVNDL_01.TXT successfully.");
}

void fake_report_reset()
{
    usb_mass_storage_found = false;
    usb_msd_name[0] = '\0';
    fake_hcd_available = false;
    fake_saves = 0;
}
