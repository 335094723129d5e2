// The results report: a CR LF text file KVNDL_nn.TXT written on request (F6
// in the menu during testing) to the root directory of a FAT16 or FAT32 USB
// drive, with what is known of the machine and the test results so far.
#pragma once

#include <stdint.h>

// The report is at most this many characters plus a terminating NUL;
// longer text is cut.
constexpr uint32_t REPORT_BUFFER_SIZE = 8192;

// Composes the report into `buffer` (`size` bytes, at least 1): machine
// facts that are known, the SPD modules, every enabled test with its error
// count, the totals and the verdict. Returns the text length without the NUL.
uint32_t report_compose(char *buffer, uint32_t size);

// Writes the report to the USB drive under the next free name, showing
// progress and the outcome on row 17 of the menu window. Gives back all the
// memory it takes; the run goes on whatever happens.
void save_results_to_usb(void);
