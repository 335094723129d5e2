// Start-up of the other CPUs: the INIT / start-up IPI sequence and the wait
// for every started CPU to arrive in main.
#include "boot/boot.h"
#include "hwinfo/cpuid.h"
#include "lib/bytes.h"
#include "platform/deadline.h"
#include "platform/hw.h"
#include "platform/mapping.h"
#include "platform/smp.h"
#include "platform/timers.h"

namespace {

constexpr int TRIGGER_EDGE = 0, TRIGGER_LEVEL = 1;
constexpr int LEVEL_DEASSERT = 0, LEVEL_ASSERT = 1;
// Error bits that fail a start-up; bit 4 (receive accept error) is seen
// on some chipsets after a start-up IPI and is harmless.
constexpr uint32_t ESR_FATAL = 0xEF;
// How long the started CPUs have to reach main.
constexpr uint32_t ARRIVAL_WAIT_US = 10000000;

// Intel family 6 and AMD family 0xF parts accept the IPIs quickly; every
// other processor gets the long delays of the original MP start-up.
bool needs_long_delays(void)
{
    uint32_t family = cpu_base_family();
    char v = cpuid_info.vendor_id[0];
    bool intel = v == 'G' && cpuid_info.vendor_id[7] == 'I';
    bool amd = v == 'A';
    return !((intel && family == 6) || (amd && family == 0xF));
}

// INIT, then two start-up IPIs pointing at the trampoline page.
bool start_cpu(uint32_t apic_id, bool long_delays)
{
    bool skip_clear = ((apic_read(APIC_REG_VERSION) >> 16) & 0x7F) == 3;
    apic_read_esr(skip_clear);

    if (!apic_send_ipi_and_wait(apic_id, TRIGGER_LEVEL, LEVEL_ASSERT, APIC_DELIVERY_INIT, 0, 0)) return false;
    if (long_delays) usleep(10000);
    if (!apic_send_ipi_and_wait(apic_id, TRIGGER_LEVEL, LEVEL_DEASSERT, APIC_DELIVERY_INIT, 0, 0)) return false;

    for (int n = 0; n < 2; n++) {
        apic_read_esr(skip_clear);
        if (!apic_send_ipi_and_wait(apic_id, TRIGGER_EDGE, LEVEL_DEASSERT, APIC_DELIVERY_STARTUP,
                                    (int)(ap_trampoline_page & 0xFF), long_delays ? 300 : 10)) {
            return false;
        }
        usleep(long_delays ? 200 : 10);
        if (apic_read_esr(skip_clear) & ESR_FATAL) return false;
    }
    return true;
}

}  // namespace

int smp_start(volatile uint8_t *states)
{
    if (num_available_cpus > 1 && ap_trampoline_page != 0) {
        // The trampoline code is position-independent real-mode code; its
        // far jump, GDT descriptor and entry address are filled in here, in
        // the copy, for wherever the program runs now.
        uint8_t *page = (uint8_t *)map_region(ap_trampoline_page << 12, 4096, false);
        if (!page) return 1;
        const uint8_t *code = (const uint8_t *)ap_trampoline;
        for (int i = 0; i < AP_TRAMPOLINE_SIZE; i++) page[i] = code[i];
        uint32_t entry = (uint32_t)(uintptr_t)startup;
        put_le32(page + AP_TRAMPOLINE_JUMP_TARGET, entry);
        put_le32(page + AP_TRAMPOLINE_GDT_BASE, (uint32_t)(uintptr_t)gdt);
        put_le32(page + AP_TRAMPOLINE_STARTUP_ADDR, entry);
        fence_full();
    }
    states[0] = CPU_STATE_RUNNING;
    if (num_available_cpus <= 1) return 0;
    if (ap_trampoline_page == 0) return 1;

    bool long_delays = needs_long_delays();
    for (int i = 1; i < num_available_cpus; i++) {
        if (states[i] != CPU_STATE_ENABLED) continue;
        if (!start_cpu(cpu_apic_id[i], long_delays)) return i;
    }

    deadline d = deadline_after_us(ARRIVAL_WAIT_US);
    for (;;) {
        int waiting = 0;
        for (int i = 1; i < num_available_cpus; i++) {
            if (states[i] == CPU_STATE_ENABLED) {
                waiting = i;
                break;
            }
        }
        if (waiting == 0) return 0;
        if (deadline_expired(d)) return waiting;
        cpu_relax();
    }
}
