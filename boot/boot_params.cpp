// The boot parameters record, reached in place.
#include "boot/boot_params.h"

#include "platform/mapping.h"

void boot_params_map(void)
{
    // Only needed during start-up, before any window is mapped.
    boot_params_addr = map_region((uint32_t)boot_params_addr, sizeof(boot_params), true);
}
