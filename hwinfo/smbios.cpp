#include "hwinfo/smbios.h"

uint8_t dmi_memory_device_type;

// FIXME: the SMBIOS table reader is not built yet: no table is used, so the
// board, serial and memory-device texts stay absent.
int smbios_init(void) { return -1; }

void get_smbios_board_info(const char **manufacturer, const char **product)
{
    *manufacturer = nullptr;
    *product = nullptr;
}

void get_smbios_serial_info(const char **system_serial, const char **board_serial)
{
    *system_serial = nullptr;
    *board_serial = nullptr;
}

void print_smbios_startup_info(void) {}
void print_dmi_memory_info(void) {}
