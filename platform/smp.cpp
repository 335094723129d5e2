#include "platform/smp.h"

#include "hwinfo/cpuid.h"
#include "lib/cpuid_bits.h"
#include "platform/acpi.h"
#include "platform/deadline.h"
#include "platform/heap.h"
#include "platform/hw.h"
#include "platform/mapping.h"
#include "platform/quirks.h"
#include "platform/timers.h"

// Initialised data on purpose: smp_my_cpu_num reads it on the first entry,
// before the entry code has cleared the zero-initialised data.
int num_available_cpus = 1;

uint32_t cpu_apic_id[MAX_CPUS];
bool use_x2apic;
uintptr_t apic_mmio;
uint32_t proximity_domains[MAX_PROXIMITY_DOMAINS];
int num_proximity_domains;
uint32_t cpu_proximity_domain_idx[MAX_CPUS];
memory_affinity_range memory_affinity_ranges[MAX_MEMORY_AFFINITY_RANGES];
int num_memory_affinity_ranges;
uint32_t ap_trampoline_page;
uint8_t *smp_alloc_area;

namespace {

constexpr uint32_t APIC_BASE_ENABLE = 1u << 11;
constexpr uint32_t APIC_BASE_X2APIC = 1u << 10;
constexpr uint32_t APIC_PAGE_SIZE = 4096;
constexpr uint32_t DEFAULT_LAPIC_ADDR = 0xFEE00000;

// Larger than any real MADT, MP configuration table or SRAT (512 x2APIC
// entries are 8 KiB); a corrupt length is refused rather than mapped.
constexpr uint32_t MAX_TABLE_LENGTH = 0x40000;

constexpr uint32_t MADT_HEADER_LENGTH = 44;
constexpr uint32_t MADT_LAPIC_ADDR = 0x24;
constexpr uint32_t MADT_ENTRIES = 0x2C;
constexpr uint8_t MADT_LOCAL_APIC = 0, MADT_LAPIC_OVERRIDE = 5, MADT_LOCAL_X2APIC = 9;

constexpr uint32_t SRAT_HEADER_LENGTH = 36;
constexpr uint32_t SRAT_ENTRIES = 0x30;
constexpr uint8_t SRAT_CPU_AFFINITY = 0, SRAT_MEMORY_AFFINITY = 1, SRAT_X2APIC_AFFINITY = 2;

constexpr uint32_t MPC_HEADER_LENGTH = 44;

// How long the local APIC may take to accept an IPI (delivery status idle):
// start-up IPIs on old parts, and an NMI on any.
constexpr uint32_t IPI_ACCEPT_WAIT_US = 100000;
constexpr uint32_t NMI_ACCEPT_WAIT_US = 10000;

bool icr_idle(void) { return !(apic_read(APIC_REG_ICR_LO) & APIC_ICR_BUSY); }

const uint8_t *map_early(uint32_t addr, uint32_t size)
{
    return (const uint8_t *)map_region(addr, size, true);
}

// Maps a whole ACPI table: header first, then its full length, which must
// be plausible and give a zero checksum.
const uint8_t *map_acpi_table(uint32_t addr, uint32_t header_length, uint32_t *length)
{
    const uint8_t *h = map_early(addr, header_length);
    if (!h) return nullptr;
    uint32_t len = acpi_read32(h + 4);
    if (len < header_length || len > MAX_TABLE_LENGTH) return nullptr;
    const uint8_t *t = map_early(addr, len);
    if (!t || acpi_checksum(t, (int)len) != 0) return nullptr;
    *length = len;
    return t;
}

// Discovery state: how many processor entries were taken so far (the
// first one goes to position 0, which num_available_cpus already counts).
int cpus_found;

bool apic_id_known(uint32_t id)
{
    int n = cpus_found == 0 ? 0 : num_available_cpus;
    for (int i = 0; i < n; i++) {
        if (cpu_apic_id[i] == id) return true;
    }
    return false;
}

// An APIC ID the start-up can address: never the broadcast ID, and in
// xAPIC mode only the 8-bit IDs (the ICR takes 8 bits, so 0x100 would
// reach CPU 0).
bool apic_id_usable(uint32_t id)
{
    if (use_x2apic) return id != 0xFFFFFFFFu;
    return id < 0xFF;
}

void add_cpu(uint32_t id)
{
    if (!apic_id_usable(id) || apic_id_known(id)) return;
    if (cpus_found == 0) {
        cpu_apic_id[0] = id;
        cpus_found = 1;
    } else if (num_available_cpus < MAX_CPUS) {
        cpu_apic_id[num_available_cpus++] = id;
        cpus_found++;
    }
}

}  // namespace

bool madt_walk(const uint8_t *t, uint32_t length, uint32_t *lapic_addr)
{
    if (length < MADT_HEADER_LENGTH) return false;
    *lapic_addr = acpi_read32(t + MADT_LAPIC_ADDR);
    for (uint32_t off = MADT_ENTRIES; off < length;) {
        if (length - off < 2) return false;
        const uint8_t *e = t + off;
        uint8_t type = e[0], len = e[1];
        if (len < 2 || len > length - off) return false;
        switch (type) {
        case MADT_LOCAL_APIC:
            if (len != 8) return false;
            // Only enabled processors: an online-capable one is a hot-plug
            // slot that may be empty and would not answer the start-up.
            // 0xFF is the 8-bit broadcast ID, in x2APIC mode too.
            if ((e[4] & 0x1) && e[3] != 0xFF) add_cpu(e[3]);
            break;
        case MADT_LOCAL_X2APIC:
            if (len != 16) return false;
            if (acpi_read32(e + 8) & 0x1) add_cpu(acpi_read32(e + 4));
            break;
        case MADT_LAPIC_OVERRIDE:
            if (len != 12) return false;
            *lapic_addr = (uint32_t)acpi_read64(e + 4);
            break;
        default:
            break;
        }
        off += len;
    }
    return true;
}

namespace {

// Returns true when the MADT was walked to its end (malformed tables
// return false with the CPUs found so far kept); *lapic_addr is the local
// APIC address the table gives.
bool parse_madt(uint32_t madt_addr, uint32_t *lapic_addr)
{
    uint32_t length;
    const uint8_t *t = map_acpi_table(madt_addr, MADT_HEADER_LENGTH, &length);
    return t && madt_walk(t, length, lapic_addr);
}

// The physical address behind apic_mmio: the entry code may ask for the CPU
// number with paging still off, where only the physical address is valid.
uint32_t apic_phys;

bool map_apic(uint32_t addr)
{
    apic_phys = addr;
    apic_mmio = map_region(addr, APIC_PAGE_SIZE, false);
    return apic_mmio != 0;
}

uint32_t find_mp_floating_pointer(uint32_t start, uint32_t length)
{
    const uint8_t *base = map_early(start, length);
    if (!base && start != 0) return 0;
    int32_t off = mp_floating_pointer_in(base, length);
    return off < 0 ? 0 : start + (uint32_t)off;
}

void parse_mp_table(void)
{
    uint32_t mpf = find_mp_floating_pointer(0x0, 0x400);
    if (!mpf) mpf = find_mp_floating_pointer(0x9FC00, 0x400);
    if (!mpf) mpf = find_mp_floating_pointer(0xF0000, 0x10000);
    if (!mpf) {
        const uint8_t *bda = map_early(0x40E, 2);
        uint32_t ebda = bda ? (uint32_t)acpi_read16(bda) << 4 : 0;
        if (ebda) mpf = find_mp_floating_pointer(ebda, 0x400);
    }
    if (!mpf) return;
    const uint8_t *fp = map_early(mpf, 16);
    if (!fp) return;

    if (fp[11] >= 1 && fp[11] <= 7) {
        // One of the default configurations: two CPUs, APIC IDs 0 and 1.
        if (map_apic(DEFAULT_LAPIC_ADDR)) {
            cpu_apic_id[0] = 0;
            cpu_apic_id[1] = 1;
            num_available_cpus = 2;
            cpus_found = 2;
        }
        return;
    }

    uint32_t table = acpi_read32(fp + 4);
    if (table == 0) return;
    const uint8_t *h = map_early(table, MPC_HEADER_LENGTH);
    if (!h) return;
    uint32_t length = acpi_read16(h + 4);
    if (length < MPC_HEADER_LENGTH) return;
    const uint8_t *t = map_early(table, length);
    if (!t || !mp_config_valid(t, length)) return;
    if (!map_apic(acpi_read32(t + 0x24))) return;
    mp_config_walk(t, length);
}

}  // namespace

int32_t mp_floating_pointer_in(const uint8_t *area, uint32_t length)
{
    for (uint32_t off = 0; off + 16 <= length; off += 4) {
        const uint8_t *p = area + off;
        if (p[0] != '_' || p[1] != 'M' || p[2] != 'P' || p[3] != '_') continue;
        if (acpi_checksum(p, 16) != 0 || p[8] != 1 || (p[9] != 1 && p[9] != 4)) continue;
        return (int32_t)off;
    }
    return -1;
}

bool mp_config_valid(const uint8_t *t, uint32_t length)
{
    return length >= MPC_HEADER_LENGTH && acpi_read16(t + 4) == length && acpi_read32(t) == ACPI_SIG('P', 'C', 'M', 'P') &&
           acpi_checksum(t, (int)length) == 0;
}

void mp_config_walk(const uint8_t *t, uint32_t length)
{
    // Position 0 is the boot processor's; the other enabled processors are
    // appended. CPUs from a partly read MADT are kept, so an ID already
    // present is not added twice (a second INIT would hit a running CPU).
    bool slot0_valid = cpus_found > 0;
    for (uint32_t off = MPC_HEADER_LENGTH; off < length;) {
        const uint8_t *e = t + off;
        if (e[0] == 0) {
            if (length - off < 20) break;
            if (e[2] < 0x10 || e[2] > 0x1F) {   // not an integrated local APIC
                num_available_cpus = 1;
                return;
            }
            uint32_t id = e[1];
            if (id == 0xFF) {   // the broadcast ID names no one CPU
                off += 20;
                continue;
            }
            if (e[3] & 0x2) {
                for (int i = 1; i < num_available_cpus; i++) {
                    if (cpu_apic_id[i] != id) continue;
                    if (slot0_valid) {
                        cpu_apic_id[i] = cpu_apic_id[0];
                    } else {
                        cpu_apic_id[i] = cpu_apic_id[--num_available_cpus];
                    }
                    break;
                }
                cpu_apic_id[0] = id;
                slot0_valid = true;
            } else if (e[3] & 0x1) {
                bool known = false;
                for (int i = slot0_valid ? 0 : 1; i < num_available_cpus; i++) known |= cpu_apic_id[i] == id;
                if (!known && num_available_cpus < MAX_CPUS) cpu_apic_id[num_available_cpus++] = id;
            }
            off += 20;
        } else if (e[0] <= 4) {
            off += 8;
        } else {
            num_available_cpus = 1;
            return;
        }
    }
    // No entry claimed to be the boot processor: let the last one fill
    // position 0 rather than leave a made-up APIC ID there.
    bool any = slot0_valid || num_available_cpus > 1;
    if (!slot0_valid && num_available_cpus > 1) cpu_apic_id[0] = cpu_apic_id[--num_available_cpus];
    cpus_found = any ? num_available_cpus : 0;
}

namespace {

constexpr uint32_t CR0_PG = 0x80000000u;

uint32_t my_apic_id(void)
{
    if (use_x2apic) return msr_read(MSR_X2APIC_BASE + (APIC_REG_ID >> 4)).lo;
    uintptr_t base = apic_mmio;
    if (base != apic_phys && !(cr0_read() & CR0_PG)) base = apic_phys;
    return mmio_read32(base + APIC_REG_ID) >> 24;
}

int find_domain(uint32_t domain)
{
    for (int i = 0; i < num_proximity_domains; i++) {
        if (proximity_domains[i] == domain) return i;
    }
    return -1;
}

int find_cpu(uint32_t apic_id)
{
    for (int i = 0; i < num_available_cpus; i++) {
        if (cpu_apic_id[i] == apic_id) return i;
    }
    return -1;
}

// Pass 1 of the SRAT: memory affinity. Returns false when the table is
// malformed (the domains found so far are kept).
bool srat_memory(const uint8_t *t, uint32_t length)
{
    for (uint32_t off = SRAT_ENTRIES; off < length;) {
        const uint8_t *e = t + off;
        if (length - off < 2) return false;
        uint8_t type = e[0], len = e[1];
        if (len < 2 || len > length - off) return false;
        if (type == SRAT_MEMORY_AFFINITY) {
            if (len != 40) return false;
            if (acpi_read32(e + 0x1C) & 0x1) {
                uint32_t domain = acpi_read32(e + 2);
                uint64_t base = acpi_read64(e + 8), size = acpi_read64(e + 0x10);
                uint64_t end = base + size;
                if (end < base) return false;
                int idx = find_domain(domain);
                if (idx < 0) {
                    if (num_proximity_domains == MAX_PROXIMITY_DOMAINS) return false;
                    idx = num_proximity_domains;
                    proximity_domains[num_proximity_domains++] = domain;
                }
                if (num_memory_affinity_ranges == MAX_MEMORY_AFFINITY_RANGES) return false;
                memory_affinity_ranges[num_memory_affinity_ranges++] = {idx, base, end};
            }
        } else if ((type == SRAT_CPU_AFFINITY && len != 16) || (type == SRAT_X2APIC_AFFINITY && len != 24)) {
            return false;
        }
        // Entry types of later ACPI versions (GICC, GIC ITS, generic
        // initiators and ports) are skipped by their length.
        off += len;
    }
    return true;
}

// Pass 2 of the SRAT: CPU affinity. Stops at the first entry whose domain or
// APIC ID is unknown.
bool srat_cpus(const uint8_t *t, uint32_t length)
{
    for (uint32_t off = SRAT_ENTRIES; off + 2 <= length;) {
        const uint8_t *e = t + off;
        uint8_t type = e[0], len = e[1];
        if (len < 2 || len > length - off) return false;
        bool used = false;
        uint32_t apic_id = 0, domain = 0;
        if (type == SRAT_CPU_AFFINITY && len >= 16 && (acpi_read32(e + 4) & 0x1)) {
            used = true;
            apic_id = e[3];
            domain = e[2] | (uint32_t)e[9] << 8 | (uint32_t)e[10] << 16 | (uint32_t)e[11] << 24;
        } else if (type == SRAT_X2APIC_AFFINITY && len >= 24 && (acpi_read32(e + 12) & 0x1)) {
            used = true;
            domain = acpi_read32(e + 4);
            apic_id = acpi_read32(e + 8);
        }
        if (used) {
            int idx = find_domain(domain);
            int cpu = find_cpu(apic_id);
            if (idx < 0 || cpu < 0) return false;
            cpu_proximity_domain_idx[cpu] = (uint32_t)idx;
        }
        off += len;
    }
    return true;
}

void parse_srat(uint32_t srat_addr)
{
    uint32_t length;
    const uint8_t *t = map_acpi_table(srat_addr, SRAT_HEADER_LENGTH, &length);
    if (t) srat_walk(t, length);
}

}  // namespace

void srat_walk(const uint8_t *t, uint32_t length)
{
    if (length <= 103) return;
    if (!srat_memory(t, length)) return;
    if (srat_cpus(t, length)) check_if_needs_to_map();
}

void smp_tables_reset(void)
{
    for (int i = 0; i < MAX_CPUS; i++) {
        cpu_proximity_domain_idx[i] = 0;
        cpu_apic_id[i] = 0;
    }
    for (int i = 0; i < MAX_MEMORY_AFFINITY_RANGES; i++) memory_affinity_ranges[i] = {-1, 0, 0};
    num_memory_affinity_ranges = 0;
    num_available_cpus = 1;
    num_proximity_domains = 0;
    cpus_found = 0;
    apic_mmio = 0;
}

void smp_boot_cpu_first(uint32_t own)
{
    // The boot CPU is number 0. Where the tables list it elsewhere it trades
    // places with the first one; where they do not list it at all, the first
    // listed CPU moves to the end instead of being lost.
    if (own == cpu_apic_id[0]) return;
    int i = 1;
    while (i < num_available_cpus && cpu_apic_id[i] != own) i++;
    if (i < num_available_cpus) {
        cpu_apic_id[i] = cpu_apic_id[0];
    } else if (cpus_found > 0 && num_available_cpus < MAX_CPUS) {
        cpu_apic_id[num_available_cpus++] = cpu_apic_id[0];
    }
    cpu_apic_id[0] = own;
}

uint32_t apic_read(uint32_t reg)
{
    if (use_x2apic) return msr_read(MSR_X2APIC_BASE + (reg >> 4)).lo;
    return mmio_read32(apic_mmio + reg);
}

void apic_write(uint32_t reg, uint32_t value)
{
    if (use_x2apic) {
        msr_write(MSR_X2APIC_BASE + (reg >> 4), value, 0);
    } else {
        mmio_write32(apic_mmio + reg, value);
    }
}

uint32_t apic_read_esr(bool skip_clear)
{
    // A write latches the errors seen since the previous write into the
    // readable register (APICs with few LVT entries do not allow it).
    if (!skip_clear) apic_write(APIC_REG_ESR, 0);
    return apic_read(APIC_REG_ESR);
}

void apic_send_ipi(uint32_t apic_id, int trigger, int level, int delivery_mode, int vector)
{
    uint32_t low = (uint32_t)(vector & 0xFF) | (uint32_t)(delivery_mode & 7) << 8 | (uint32_t)(level & 1) << 14 |
                   (uint32_t)(trigger & 1) << 15;
    if (use_x2apic) {
        // The ICR MSR write is not serialising: earlier stores (the
        // trampoline, the barriers) must be visible before the IPI.
        fence_full();
        fence_load();
        msr_write(MSR_X2APIC_BASE + (APIC_REG_ICR_LO >> 4), low, apic_id);
    } else {
        mmio_write32(apic_mmio + APIC_REG_ICR_HI, apic_id << 24);
        mmio_write32(apic_mmio + APIC_REG_ICR_LO, low);
    }
}

bool apic_send_ipi_and_wait(uint32_t apic_id, int trigger, int level, int delivery_mode, int vector,
                            uint32_t delay_us)
{
    apic_send_ipi(apic_id, trigger, level, delivery_mode, vector);
    usleep(delay_us);
    return poll_until(IPI_ACCEPT_WAIT_US, icr_idle);
}

void smp_init(bool smp_enable)
{
    if (quirk.flags & QUIRK_NO_SMP) smp_enable = false;
    smp_tables_reset();
    use_x2apic = false;
    if (cpuid_info.features_ecx & CPUID_ECX_X2APIC) {
        uint32_t base = msr_read(MSR_IA32_APIC_BASE).lo;
        use_x2apic = (base & (APIC_BASE_ENABLE | APIC_BASE_X2APIC)) == (APIC_BASE_ENABLE | APIC_BASE_X2APIC);
    }

    if (smp_enable) {
        bool madt_ok = false;
        uint32_t lapic_addr = 0;
        if (acpi_config.madt_addr != 0) madt_ok = parse_madt(acpi_config.madt_addr, &lapic_addr);
        if (madt_ok && !use_x2apic && !map_apic(lapic_addr)) num_available_cpus = 1;
        if (!use_x2apic && apic_mmio == 0) parse_mp_table();
        if (!use_x2apic && apic_mmio == 0) num_available_cpus = 1;

        if (use_x2apic || apic_mmio != 0) smp_boot_cpu_first(my_apic_id());

        if (acpi_config.srat_addr != 0) parse_srat(acpi_config.srat_addr);
    }

    // The page for the start-up code; without one no other CPU can start,
    // and the start-up vector must never point at the interrupt table.
    uintptr_t page = heap_alloc(HEAP_LOW, 4096, 4096);
    if (page != 0 && (page >> 12) < 0x100) {
        ap_trampoline_page = (uint32_t)(page >> 12);
        smp_alloc_area = (uint8_t *)map_region((uint32_t)page, 4096, true) + AP_TRAMPOLINE_SIZE;
    } else {
        ap_trampoline_page = 0;
        smp_alloc_area = nullptr;
        num_available_cpus = 1;
    }
}

void smp_send_nmi(int cpu)
{
    if (cpu < 0 || cpu >= num_available_cpus) return;
    // The ICR is this CPU's own; a delivery still in progress is short. The
    // deadline keeps a wedged APIC from hanging the waker for good: the NMI
    // is sent regardless, as a later write of the ICR is on a live APIC.
    if (!icr_idle()) (void)poll_until(NMI_ACCEPT_WAIT_US, icr_idle);
    apic_send_ipi(cpu_apic_id[cpu], 0, 0, APIC_DELIVERY_NMI, 0);
}

int smp_my_cpu_num(void)
{
    if (num_available_cpus <= 1) return 0;
    uint32_t id = my_apic_id();
    for (int i = 0; i < num_available_cpus; i++) {
        if (cpu_apic_id[i] == id) return i;
    }
    return 0;
}

int smp_get_proximity_domain_idx(int cpu)
{
    if (num_available_cpus <= 1 || cpu < 0 || cpu >= MAX_CPUS) return 0;
    return (int)cpu_proximity_domain_idx[cpu];
}

void check_if_needs_to_map(void) {}

void *smp_alloc(size_t size)
{
    uint8_t *p = smp_alloc_area;
    if (p != nullptr) smp_alloc_area += size;
    return p;
}

void smp_limit_to_boot_cpu(void)
{
    num_available_cpus = 1;
}
