// Choosing the program's homes and copying it between them.
#include "engine/placement.h"

#include "boot/boot.h"
#include "config/keyboard.h"
#include "config/options.h"
#include "display/interrupt.h"
#include "display/status.h"
#include "engine/barrier.h"
#include "engine/test.h"
#include "export/serial_log.h"
#include "lib/string.h"
#include "platform/acpi.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/smp.h"

#ifdef KV_HOST
// Host tests say where the image runs and how large it is.
uint32_t kv_host_program_base = 0x100000;
uint32_t kv_host_image_size = 0x13D300 - 0x4000 - 511 * 0x800;
#endif

uint32_t program_base(void)
{
#ifdef KV_HOST
    return kv_host_program_base;
#else
    return (uint32_t)(uintptr_t)_start;
#endif
}

static uint32_t image_size(void)
{
#ifdef KV_HOST
    return kv_host_image_size;
#else
    return (uint32_t)((uintptr_t)_stacks - (uintptr_t)_start);
#endif
}

int highest_enabled_cpu = 0;

uint32_t program_size(void)
{
    // A CPU's stack block is chosen by its CPU number, so the program must
    // reach up to the block of the highest-numbered CPU that runs, not just
    // hold as many blocks as there are enabled CPUs.
    uint32_t image = image_size();
    int extra = highest_enabled_cpu > 0 ? highest_enabled_cpu : 0;
    if (num_enabled_cpus - 1 > extra) extra = num_enabled_cpus - 1;
    return image + BSP_STACK_SIZE + (uint32_t)extra * AP_STACK_SIZE;
}

bool is_usable_range(uint32_t addr, uint32_t size)
{
    uint64_t a = addr, e = (uint64_t)addr + size;
    for (int i = 0; i < pm_map_size; i++) {
        uint64_t s0 = (uint64_t)pm_map[i].start << 12, e0 = (uint64_t)pm_map[i].end << 12;
        if (a >= s0 && e <= e0) return true;
    }
    return false;
}

// The range in which the last search found no room, for the log.
static uint32_t no_room_min, no_room_max;

bool find_load_addr(uint32_t *load_addr, uint32_t size, uint32_t min, uint32_t max)
{
    uint32_t cur = program_base();
    if (cur >= min && (uint64_t)cur + size <= max && is_usable_range(cur, size)) {
        *load_addr = cur;
        return true;
    }
    for (int i = 0; i < pm_map_size; i++) {
        uint64_t s = (uint64_t)pm_map[i].start << 12;
        if (s < min) s = min;
        uint64_t seg_end = (uint64_t)pm_map[i].end << 12;
        if (s + size > seg_end) continue;
        if (s + size > max) break;
        *load_addr = (uint32_t)s;
        return true;
    }
    config_force_trace();
    do_trace(0, "Insufficient free space in range 0x%x to 0x%x", min, max - 1);
    no_room_min = min;
    no_room_max = max - 1;
    return false;
}

bool choose_load_addrs(void)
{
    uint32_t size = program_size();
    bool ok = find_load_addr(&low_load_addr, size, LOW_HOME_MIN, LOW_HOME_MAX);
    if (ok) ok = find_load_addr(&high_load_addr, size, HIGH_HOME_MIN, HIGH_HOME_MAX);
    if (enable_trace) {
        do_trace(0, "program size %ikB", size >> 10);
        do_trace(0, " low_load_addr %0*x", 8, low_load_addr);
        do_trace(0, "high_load_addr %0*x", 8, high_load_addr);
        for (int i = 0; i < pm_map_size; i++) do_trace(0, "pm %0*x - %0*x", 8, pm_map[i].start, 8, pm_map[i].end);
        if (acpi_config.rsdp_addr != 0) {
            do_trace(0, "ACPI RSDP (v%u.%u) found in %s at %0*x", acpi_config.ver_maj, acpi_config.ver_min,
                     rsdp_source, 8, acpi_config.rsdp_addr);
            do_trace(0, "ACPI FADT found at %0*x", 8, acpi_config.fadt_addr);
            do_trace(0, "ACPI SRAT found at %0*x", 8, acpi_config.srat_addr);
        }
    }
    return ok;
}

bool place_program(void)
{
    if (choose_load_addrs()) return true;
    do_trace(0, "Cannot relocate program. Press any key to reboot...");
    bool unattended = serial_log_fatal("Cannot relocate program: insufficient free space in range 0x%x to 0x%x",
                                       no_room_min, no_room_max);
    reboot_after_key(unattended);
    return false;
}

uint32_t early_move_target(uint32_t size)
{
    uint64_t cur = program_base();
    uint64_t t = low_load_addr;
    if (t < cur + size && cur < t + size) t = high_load_addr;
    return (uint32_t)t;
}

void program_copy_to(uint8_t *dst, const uint8_t *src, uint32_t image, bool keep_flags)
{
    memmove(dst, src, image);
    // The stacks follow the image, in the copy as in the original.
    // Only CPUs that run have a stack block inside the program's size.
    int last = highest_enabled_cpu < num_available_cpus - 1 ? highest_enabled_cpu : num_available_cpus - 1;
    for (int i = 0; i <= last; i++) {
        uint32_t at = image + 0x3FF0u + (uint32_t)i * AP_STACK_SIZE;
        for (int k = 0; k < NUM_LOCAL_FLAGS; k++) dst[at + k] = keep_flags ? src[at + k] : 0;
    }
}

void program_copy(uint32_t target, bool keep_flags)
{
    program_copy_to((uint8_t *)(uintptr_t)target, (const uint8_t *)_start, image_size(), keep_flags);
}

void early_move(void)
{
    uint32_t target = early_move_target(program_size());
    if (enable_trace) do_trace(0, "relocating to %0*x before starting CPUs", 8, target);
    program_copy(target, false);
    program_enter(target);
}

void move_program(uint32_t target, int my_cpu)
{
    if (my_cpu == 0) program_copy(target, true);
    // Nobody leaves the old image before the copy is complete.
    barrier_wait_at(start_barrier, 1);
    program_enter(target);
}
