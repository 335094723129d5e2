// Board, serial and memory-device data from the firmware's SMBIOS tables.
#pragma once

#include <stdint.h>

extern uint8_t dmi_memory_device_type;   // SMBIOS memory type of the first memory device; 0 = unknown

int smbios_init(void);
void get_smbios_board_info(const char **manufacturer, const char **product);
void get_smbios_serial_info(const char **system_serial, const char **board_serial);
void print_smbios_startup_info(void);
void print_dmi_memory_info(void);
