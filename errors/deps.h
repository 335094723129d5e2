// What error recording uses from other areas: the test table, the error lock
// and page_of (engine), the options, the status display and serial console
// (display), the error display and BadRAM lists (errors), the serial log
// (export) and the ECC status record (hwinfo).
#pragma once

#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "errors/badram.h"
#include "errors/error_display.h"
#include "export/serial_log.h"
#include "hwinfo/memctrl.h"
