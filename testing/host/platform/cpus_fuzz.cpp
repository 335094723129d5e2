// libFuzzer target for CPU discovery's tables: a MADT, an MP configuration
// table (its length and checksum made right, so that its entries are read),
// the boot CPU's own APIC ID and an SRAT, walked in the order smp_init walks
// them, in xAPIC or x2APIC mode.
//
// Oracle: 1 to 512 CPUs; CPU 0 is the boot CPU; no APIC ID twice; none the
// start-up cannot address (the broadcast IDs, and in xAPIC mode anything
// above 8 bits); every CPU's proximity domain index and every memory range
// names a known domain, and no range ends before it starts.
//
// Input: a flags byte (bit 0 x2APIC mode, bit 1 walk the MP table, bit 2
// walk the SRAT), the boot CPU's APIC ID (4 bytes), then three parts, each a
// 16-bit length and that many bytes: MADT entries, MP entries, SRAT entries
// (headers are put in front by the target).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <vector>

#include "platform/acpi.h"
#include "platform/smp.h"

namespace {

struct reader {
    const uint8_t *p;
    size_t left;
    std::vector<uint8_t> part(size_t limit)
    {
        size_t n = 0;
        if (left >= 2) {
            n = (p[0] | p[1] << 8) % (limit + 1);
            p += 2;
            left -= 2;
        }
        if (n > left) n = left;
        std::vector<uint8_t> v(p, p + n);
        p += n;
        left -= n;
        return v;
    }
};

std::vector<uint8_t> with_header(const char *sig, size_t header, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> t(header, 0);
    memcpy(t.data(), sig, 4);
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) return 0;
    uint8_t flags = data[0];
    uint32_t own;
    memcpy(&own, data + 1, 4);
    reader in = {data + 5, size - 5};
    use_x2apic = flags & 1;
    // The boot CPU's own ID is what its APIC reports: always addressable.
    if (use_x2apic ? own == 0xFFFFFFFFu : (own &= 0xFF) == 0xFF) own = 0;

    smp_tables_reset();
    std::vector<uint8_t> madt = with_header("APIC", 44, in.part(0x3000));
    uint32_t lapic = 0;
    madt_walk(madt.data(), (uint32_t)madt.size(), &lapic);

    std::vector<uint8_t> mp = with_header("PCMP", 44, in.part(0x2000));
    if (flags & 2 && mp.size() <= 0xFFFF) {
        mp[4] = (uint8_t)mp.size();
        mp[5] = (uint8_t)(mp.size() >> 8);
        uint8_t sum = 0;
        for (uint8_t b : mp) sum = (uint8_t)(sum + b);
        mp[7] = (uint8_t)(0 - sum);
        if (!mp_config_valid(mp.data(), (uint32_t)mp.size())) __builtin_trap();
        mp_config_walk(mp.data(), (uint32_t)mp.size());
    }
    smp_boot_cpu_first(own);

    std::vector<uint8_t> srat = with_header("SRAT", 0x30, in.part(0x3000));
    if (flags & 4) srat_walk(srat.data(), (uint32_t)srat.size());

    if (num_available_cpus < 1 || num_available_cpus > MAX_CPUS) __builtin_trap();
    if (cpu_apic_id[0] != own) __builtin_trap();
    std::set<uint32_t> seen;
    for (int i = 0; i < num_available_cpus; i++) {
        uint32_t id = cpu_apic_id[i];
        if (!seen.insert(id).second) __builtin_trap();
        if (id == 0xFFFFFFFFu || (!use_x2apic && id >= 0xFF)) __builtin_trap();
        if (num_proximity_domains > 0 ? cpu_proximity_domain_idx[i] >= (uint32_t)num_proximity_domains
                                      : cpu_proximity_domain_idx[i] != 0)
            __builtin_trap();
    }
    if (num_proximity_domains < 0 || num_proximity_domains > MAX_PROXIMITY_DOMAINS) __builtin_trap();
    if (num_memory_affinity_ranges < 0 || num_memory_affinity_ranges > MAX_MEMORY_AFFINITY_RANGES) __builtin_trap();
    for (int i = 0; i < num_memory_affinity_ranges; i++) {
        const memory_affinity_range &r = memory_affinity_ranges[i];
        if (r.proximity_domain_idx < 0 || r.proximity_domain_idx >= num_proximity_domains || r.end < r.start)
            __builtin_trap();
    }
    return 0;
}
