/*
 * Reads the processor's CPUID leaves into cpuid_info and derives from them core and thread counts,
 * cache sizes in KiB, a model name and a code for the memory controller family. cpuid_init has to
 * come first, since cpuinfo_init works on the leaves it stored. cpuinfo_init fills the cache
 * totals before it picks a name, because some names depend on the L2 size and some name branches
 * correct the sizes. cpu_record_core_type counts core types CPU by CPU, and cpu_add_external_cache
 * and cpu_set_l3_cache can amend the totals afterwards.
 */
#include "hwinfo/cpuid.h"

#include "config/options.h"
#include "lib/cpuid_bits.h"
#include "platform/hw.h"

cpuid_info_t cpuid_info;
int l1_cache, l2_cache, l3_cache;
// Stays an empty string when no name is found; the serial log then leaves out its cpu line.
const char *cpu_model = "";
int hybrid_core_type[512];

namespace {

// A CPU that keeps answering leaf 4 or leaf 2 with more entries must not
// hold up the start-up; real processors have fewer than ten of each.
constexpr int MAX_CACHE_LEAVES = 32;
constexpr int MAX_LEAF2_CALLS = 16;

// Vendors are told apart by single letters of the 12-character vendor text. The first letter picks
// the group, and the helpers below split groups that share it: "GenuineIntel" and "GenuineTMx86"
// differ at index 7, "CyrixInstead" and "CentaurHauls" at index 5.
char vendor(int i) { return cpuid_info.vendor_id[i]; }
bool is_transmeta() { return vendor(0) == 'G' && vendor(7) == 'T'; }
bool is_geode() { return vendor(9) == 'N'; }
bool is_cyrix() { return vendor(0) == 'C' && vendor(5) == 'I'; }

// Unpacks four registers into 16 characters, lowest byte first, as CPUID packs its text:
// 0x756E6547 becomes "Genu". It writes 16 bytes whatever the text length and adds no terminator,
// so dst needs that much room.
void store_regs(char *dst, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    uint32_t r[4] = {a, b, c, d};
    for (int i = 0; i < 16; i++) dst[i] = (char)(r[i / 4] >> (8 * (i % 4)));
}

// Shifts the text left over its leading spaces and fills the freed tail with zeros. A text of
// nothing but spaces ends up empty. The size excludes the terminator, which stays in place.
void strip_leading_spaces(char *s, int size)
{
    int skip = 0;
    while (skip < size && s[skip] == ' ') skip++;
    if (skip == 0) return;
    int i = 0;
    for (; i + skip < size; i++) s[i] = s[i + skip];
    for (; i < size; i++) s[i] = 0;
}

void read_leaves(void)
{
    cpuid_info_t &ci = cpuid_info;
    cpuid_regs r = cpuid_query(0, 0);
    ci.max_cpuid = r.eax;
    // The vendor text is spread over EBX, EDX, ECX in that order, unlike the brand text below,
    // which uses the registers in sequence.
    store_regs(ci.vendor_id, r.ebx, r.edx, r.ecx, 0);
    ci.vendor_id[12] = 0;
    // A leaf is read after checking that the processor reports it, as a query beyond the maximum
    // may return data of another leaf. Fields of skipped leaves keep their earlier value.
    if (ci.max_cpuid != 0) {
        r = cpuid_query(1, 0);
        ci.version = r.eax;
        ci.proc_info = r.ebx;
        ci.features_ecx = r.ecx;
        ci.features_edx = r.edx;
        if (ci.max_cpuid > 6) ci.features_7_ebx = cpuid_query(7, 0).ebx;
        if (ci.max_cpuid > 5) ci.dts_pmp = cpuid_query(6, 0).eax;
    }
    ci.max_xcpuid = cpuid_query(0x80000000, 0).eax;
    if (ci.max_xcpuid > 0x80000000) {
        r = cpuid_query(0x80000001, 0);
        ci.ext_ebx = r.ebx;
        ci.ext_features_edx = r.edx;
    }
    // The brand text takes three leaves, 0x80000002 to 0x80000004, of 16 characters each, so the
    // check is that the last one exists. The terminator goes at index 48.
    if (ci.max_xcpuid > 0x80000003) {
        for (uint32_t i = 0; i < 3; i++) {
            r = cpuid_query(0x80000002 + i, 0);
            store_regs(ci.brand_id + 16 * i, r.eax, r.ebx, r.ecx, r.edx);
        }
        ci.brand_id[48] = 0;
        strip_leading_spaces(ci.brand_id, 48);
    }
    if (ci.max_xcpuid > 0x80000004) {
        r = cpuid_query(0x80000005, 0);
        ci.cache_info[0] = r.ecx;
        ci.cache_info[1] = r.edx;
    }
    if (ci.max_xcpuid > 0x80000005) {
        r = cpuid_query(0x80000006, 0);
        ci.cache_info[2] = r.ecx;
        ci.cache_info[3] = r.edx;
    }
}

void intel_topology(void)
{
    cpuid_info_t &ci = cpuid_info;
    bool htt = ci.features_edx & CPUID_EDX_HTT;
    // Leaf 0xB can be within range and still be empty, which shows as a zero thread count in its
    // first sublevel; the older leaf 4 method is used then.
    if (ci.max_cpuid > 10 && (cpuid_query(0xB, 0).ebx & 0xFF) != 0) {
        if (cpuid_query(7, 0).edx & CPUID_7_EDX_HYBRID) {
            ci.is_hybrid = 1;
            // Counting starts from one P-core and no E-cores, and cpu_record_core_type adds to it.
            // From the -1 set in cpuid_init the totals would come out too low.
            ci.pcore_count = 1;
            ci.ecore_count = 0;
        }
        int smt = -1, logical = -1;
        for (uint32_t sub = 0; sub < 4; sub++) {
            cpuid_regs r = cpuid_query(0xB, sub);
            // Bits 8 to 15 of ECX tell what a sublevel describes: type 1 gives the threads of one
            // core, type 2 the logical processors of the package. Going by type and not by index
            // keeps this independent of their order.
            uint32_t level_type = (r.ecx >> 8) & 0xFF;
            if (level_type == 1) smt = (int)(r.ebx & 0xFF);
            if (level_type == 2) logical = (int)(r.ebx & 0xFFFF);
        }
        ci.thread_count = logical;
        // With 2 threads per core and 16 logical processors this gives 8 cores. A missing or zero
        // thread level counts as one thread, which also keeps the division valid.
        ci.threads_per_core = smt > 0 ? smt : 1;
        ci.core_count = ci.thread_count / ci.threads_per_core;
    } else if (ci.max_cpuid >= 4) {
        // The top six bits of EAX hold the number of cores less one.
        int cores = (int)(cpuid_query(4, 0).eax >> 26) + 1;
        ci.core_count = ci.thread_count = cores;
        if (htt) {
            // Leaf 1 gives the logical processor count in bits 16 to 23. With 4 cores and a count
            // of 8 the package has 8 threads; with 4 and 4 there is no second thread per core, so
            // the HTT flag is dropped.
            if (cores < (int)((ci.proc_info >> 16) & 0xFF)) {
                ci.thread_count = 2 * cores;
            } else {
                ci.features_edx &= ~CPUID_EDX_HTT;
            }
        }
    } else if (ci.max_cpuid >= 2 && htt) {
        ci.core_count = 1;
        ci.thread_count = 2;
    }
}

void amd_topology(void)
{
    cpuid_info_t &ci = cpuid_info;
    // Without leaf 0x80000008 the counts stay at the -1 that cpuid_init gave them, meaning
    // unknown.
    if (ci.max_xcpuid <= 0x80000007) return;
    // The field holds the number of logical processors less one: 15 means 16, and with two threads
    // per core the result is 8 cores.
    int logical = (int)(cpuid_query(0x80000008, 0).ecx & 0xFF) + 1;
    ci.thread_count = logical;
    if (ci.max_xcpuid > 0x8000001D) {
        // Bits 8 and 9 hold the threads per core less one, so a nonzero value means a second
        // thread.
        if (cpuid_query(0x8000001E, 0).ebx & 0x300) ci.threads_per_core = 2;
    } else if (ci.features_edx & CPUID_EDX_HTT) {
        // On older processors the HTT flag may just mean several cores. It is taken as two threads
        // per core from extended family 8 on, and cleared below that so that later code does not
        // read it as multithreading.
        if (cpu_ext_family() > 7) {
            ci.threads_per_core = 2;
        } else {
            ci.features_edx &= ~CPUID_EDX_HTT;
        }
    }
    ci.core_count = logical / ci.threads_per_core;
}

// Caches from the AMD-style extended leaves (also Centaur and Transmeta).
void amd_l1_l2(void)
{
    // The L1 data cache size is the top byte of the stored ECX, and the L2 size the upper half of
    // its register, both already in KiB.
    l1_cache = (int)(cpuid_info.cache_info[0] >> 24);
    l2_cache = (int)(cpuid_info.cache_info[2] >> 16);
}

// Leaf 4: deterministic cache parameters.
void intel_leaf4_caches(void)
{
    for (uint32_t sub = 0; sub < MAX_CACHE_LEAVES; sub++) {
        cpuid_regs r = cpuid_query(4, sub);
        uint32_t type = r.eax & 0x1F;
        // Type 0 marks the end of the list. Instruction caches are passed over below, so the L1
        // total is data cache.
        if (type == 0) break;
        if (type != 1 && type != 3) continue;   // data and unified caches only
        // The fields are stored less one. A cache with 8 ways, 1 partition, 64-byte lines and 64
        // sets has 8 * 1 * 64 * 64 = 32768 bytes, which adds 32 KiB. The product is formed in 64
        // bits, since large caches would strain 32.
        uint64_t ways = (r.ebx >> 22) + 1, partitions = ((r.ebx >> 12) & 0x3FF) + 1;
        uint64_t line = (r.ebx & 0xFFF) + 1, sets = (uint64_t)r.ecx + 1;
        int kib = (int)(ways * partitions * line * sets / 1024);
        switch ((r.eax >> 5) & 7) {
        // Sizes are added up, so two caches reported at one level count together. This relies on
        // intel_caches having cleared the totals first.
        case 1: l1_cache += kib; break;
        case 2: l2_cache += kib; break;
        case 3: l3_cache += kib; break;
        default: break;
        }
    }
}

// Ties a one-byte leaf 2 code to the cache level it adds to and the size in KiB. Codes must be
// unique in the table, because add_descriptor stops at the first match.
struct cache_descriptor {
    uint8_t code;
    uint8_t level;
    uint16_t kib;
};

constexpr cache_descriptor LEAF2_DESCRIPTORS[] = {
    {0x06, 1, 8}, {0x0A, 1, 8}, {0x66, 1, 8},
    {0x08, 1, 16}, {0x0C, 1, 16}, {0x0D, 1, 16}, {0x60, 1, 16}, {0x67, 1, 16},
    {0x0E, 1, 24},
    {0x09, 1, 32}, {0x2C, 1, 32}, {0x30, 1, 32}, {0x68, 1, 32},
    {0x39, 2, 128}, {0x3B, 2, 128}, {0x41, 2, 128}, {0x79, 2, 128},
    {0x3A, 2, 192},
    {0x21, 2, 256}, {0x3C, 2, 256}, {0x3F, 2, 256}, {0x42, 2, 256}, {0x7A, 2, 256}, {0x82, 2, 256},
    {0x3D, 2, 384},
    {0x3E, 2, 512}, {0x43, 2, 512}, {0x7B, 2, 512}, {0x7F, 2, 512}, {0x80, 2, 512}, {0x83, 2, 512},
    {0x86, 2, 512},
    {0x44, 2, 1024}, {0x78, 2, 1024}, {0x7C, 2, 1024}, {0x84, 2, 1024}, {0x87, 2, 1024},
    {0x45, 2, 2048}, {0x7D, 2, 2048}, {0x85, 2, 2048},
    {0x48, 2, 3072},
    {0x4E, 2, 6144},
    {0x23, 3, 512}, {0xD0, 3, 512},
    {0xD1, 3, 1024}, {0xD6, 3, 1024},
    {0x25, 3, 2048}, {0xD2, 3, 2048}, {0xD7, 3, 2048}, {0xDC, 3, 2048}, {0xE2, 3, 2048},
    {0x29, 3, 4096}, {0x46, 3, 4096}, {0x49, 3, 4096}, {0xD8, 3, 4096}, {0xDD, 3, 4096}, {0xE3, 3, 4096},
    {0x4A, 3, 6144},
    {0x47, 3, 8192}, {0x4B, 3, 8192}, {0xDE, 3, 8192}, {0xE4, 3, 8192},
    {0x4C, 3, 12288}, {0xEA, 3, 12288},
    {0x4D, 3, 16384},
    {0xEB, 3, 18432},
    {0xEC, 3, 24576},
};

// Codes without a table entry, among them the zero filler bytes, change nothing.
void add_descriptor(uint8_t code)
{
    for (const cache_descriptor &d : LEAF2_DESCRIPTORS) {
        if (d.code != code) continue;
        if (d.level == 1) l1_cache += d.kib;
        if (d.level == 2) l2_cache += d.kib;
        if (d.level == 3) l3_cache += d.kib;
        return;
    }
}

// Leaf 2: one-byte cache descriptors, on processors without leaf 4.
void intel_leaf2_caches(void)
{
    // The low byte of EAX says how many times leaf 2 has to be queried for the full set of
    // descriptors.
    int calls = (int)(cpuid_query(2, 0).eax & 0xFF);
    if (calls > MAX_LEAF2_CALLS) calls = MAX_LEAF2_CALLS;
    for (int c = 0; c < calls; c++) {
        cpuid_regs r = cpuid_query(2, 0);
        uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
        for (int i = 0; i < 4; i++) {
            // A set top bit marks the register as holding no valid descriptors; zeroing it turns
            // its bytes into codes that match nothing.
            if (regs[i] & 0x80000000u) regs[i] = 0;   // no descriptors in this register
        }
        // Starts at 1 because byte 0 is the call count and not a descriptor. Byte 5, for example,
        // is bits 8 to 15 of EBX.
        for (int b = 1; b < 16; b++) add_descriptor((uint8_t)(regs[b / 4] >> (8 * (b % 4))));
    }
}

void intel_caches(void)
{
    l1_cache = l2_cache = l3_cache = 0;
    // Leaf 4 is preferred because it states the geometry directly. The two methods are not
    // combined, as the same cache would then be counted twice.
    if (cpuid_info.max_cpuid > 3) {
        intel_leaf4_caches();
    } else if (cpuid_info.max_cpuid >= 2) {
        intel_leaf2_caches();
    }
}

void cache_sizes(void)
{
    uint32_t family = cpu_base_family(), model = cpu_base_model();
    switch (vendor(0)) {
    case 'A':
        amd_l1_l2();
        // The L3 size is given in units of 512 KiB from bit 18 up: a field of 64 gives 32768 KiB.
        l3_cache = (int)(cpuid_info.cache_info[3] >> 18) * 512;
        return;
    case 'C':
        if (is_cyrix()) {
            // Compares family and model in one step: a version of 0x540, family 5 and model 4,
            // yields 0x54.
            if (((cpuid_info.version >> 4) & 0xFF) == 0x54) l1_cache = 16;
            return;
        }
        if (family == 5 || family == 6) {
            amd_l1_l2();
            // For these two models the reported L2 size is replaced by a fixed 64 KiB.
            if (family == 6 && (model == 7 || model == 8)) l2_cache = 64;
            return;
        }
        if (family == 7) intel_caches();
        return;
    case 'V':
        if (family > 5) intel_caches();
        return;
    case 'G':
        if (is_transmeta()) {
            amd_l1_l2();
        } else if (is_geode()) {
            if (family == 5 && model == 4) l1_cache = 16;
            if (family == 5 && model == 5) l1_cache = (int)(cpuid_info.cache_info[0] >> 24);
        } else {
            intel_caches();
        }
        return;
    default:
        return;
    }
}

// Returns null for an unknown model, which leaves cpu_model as it was. Besides naming the
// processor it corrects cache totals, so cache_sizes has to run before it.
const char *amd_name(uint32_t family, uint32_t model)
{
    if (family == 4) {
        switch (model) {
        case 3: return "AMD 486DX2";
        case 7: return "AMD 486DX2-WB";
        case 8: return "AMD 486DX4";
        case 9: return "AMD 486DX4-WB";
        case 14: return "AMD 5x86-WT";
        case 15: return "AMD 5x86-WB";
        default: return nullptr;
        }
    }
    if (family == 5) {
        switch (model) {
        case 0: case 1: case 2: case 3: l1_cache = 8; return "AMD K5";
        case 6: case 7: return "AMD K6";
        case 8: return "AMD K6-2";
        case 9: return "AMD K6-III";
        case 13: return "AMD K6-III+";
        default: return nullptr;
        }
    }
    if (family == 6) {
        switch (model) {
        case 1: return "AMD Athlon (0.25)";
        case 2: case 4: return "AMD Athlon (0.18)";
        case 3: case 7:
            // This has to happen in the naming step, where the stepping is checked; it replaces
            // whatever size the extended leaf gave.
            if (cpu_stepping() == 0) l2_cache = 64;
            return "AMD Duron";
        case 6: return l2_cache == 64 ? "AMD Duron (0.18)" : "Athlon XP (0.18)";
        case 8: case 10: return l2_cache == 64 ? "AMD Duron (0.13)" : "Athlon XP (0.13)";
        default: return nullptr;
        }
    }
    return nullptr;
}

// Many models are shared by product lines that differ in L2 size, so the name depends on the total
// from cache_sizes. In family 6, model 8 with 128 KiB is a Celeron and with 256 KiB a Pentium III.
const char *intel_name(uint32_t family, uint32_t model)
{
    if (family == 4) {
        switch (model) {
        case 0: case 1: return "Intel 486DX";
        case 2: return "Intel 486SX";
        case 3: return "Intel 486DX2";
        case 4: return "Intel 486SL";
        case 5: return "Intel 486SX2";
        case 7: return "Intel 486DX2-WB";
        case 8: return "Intel 486DX4";
        case 9: return "Intel 486DX4-WB";
        default: return nullptr;
        }
    }
    if (family == 5) {
        switch (model) {
        case 0: case 1: case 2: case 3: case 7:
            // Fills in a size just when the leaves gave none, as on a processor whose highest leaf
            // is 1; a reported size is kept.
            if (l1_cache == 0) l1_cache = 8;
            return "Intel Pentium";
        case 4: case 8:
            if (l1_cache == 0) l1_cache = 16;
            return "Intel Pentium MMX";
        default: return nullptr;
        }
    }
    if (family == 6) {
        switch (model) {
        case 0: case 1: return "Intel Pentium Pro";
        case 3: case 4: return "Intel Pentium II";
        case 5: return l2_cache == 0 ? "Intel Celeron" : "Intel Pentium II";
        case 6: return l2_cache == 128 ? "Intel Celeron" : "Intel Pentium II";
        case 7: case 8: case 11: return l2_cache == 128 ? "Intel Celeron" : "Intel Pentium III";
        case 9: return l2_cache == 512 ? "Intel Celeron M (0.13)" : "Intel Pentium M (0.13)";
        case 10: return "Intel Pentium III Xeon";
        case 12: l1_cache = 24; return "Intel Atom (0.045)";
        case 13: return l2_cache == 1024 ? "Intel Celeron M (0.09)" : "Intel Pentium M (0.09)";
        case 14: return "Intel Core";
        case 15: return l2_cache == 1024 ? "Intel Pentium E" : "Intel Core 2";
        default: return nullptr;
        }
    }
    if (family == 15) {
        switch (model) {
        case 0: case 1: case 2: return l2_cache == 128 ? "Intel Celeron" : "Intel Pentium 4";
        case 3: case 4: return l2_cache == 256 ? "Intel Celeron (0.09)" : "Intel Pentium 4 (0.09)";
        case 6: return "Pentium D (65nm)";
        default: return "Unknown Intel";
        }
    }
    return nullptr;
}

// Name of a processor without a brand text, from vendor, family and model.
const char *legacy_name(void)
{
    // Several branches set cache sizes along with the name, for processors where cache_sizes finds
    // none or a different value. Calling this therefore changes the totals and is more than a
    // lookup.
    uint32_t family = cpu_base_family(), model = cpu_base_model();
    switch (vendor(0)) {
    case 'A':
        return amd_name(family, model);
    case 'C':
        if (is_cyrix()) {
            if (family == 5) { l1_cache = 16; return "Cyrix 6x86/6x86L"; }
            if (family == 6) { l1_cache = 64; return "Cyrix 6x86MX/MII"; }
            if (family == 4 && model == 2) return "Cyrix 5x86";
            if (family == 4 && model == 4) { l1_cache = 16; return "Cyrix MediaGX/GXi"; }
            return nullptr;
        }
        if (family == 5) { l1_cache = 32; return "IDT WinChip C6"; }
        return nullptr;
    case 'G':
        if (is_transmeta()) {
            if (family == 5) return "Transmeta TM 5x00";
            if (family == 15) return "Transmeta TM 8x00";
            return nullptr;
        }
        // Geode parts share the first vendor letter with Intel, so they must leave here before
        // intel_name could misname them; they get one of the generic class names at the end.
        if (is_geode()) break;
        return intel_name(family, model);
    case 'V':
        if (family == 5 && (model == 2 || model == 8)) {
            l1_cache = 16;
            l2_cache = 256;
            return model == 2 ? "Vortex86DX" : "Vortex86MX/DX2";
        }
        if (family == 6) {
            l1_cache = 16;
            l2_cache = 128;
            return "Vortex86EX";
        }
        return nullptr;
    default:
        break;
    }
    if (family == 5) return "586-class CPU (unknown)";
    if (family == 6) return "686-class CPU (unknown)";
    return "Unidentified Processor";
}

// Maps a family 6 model to a controller code. temp_off marks models whose CPU temperature is to be
// reported as unavailable.
struct model_code {
    uint8_t model;
    uint16_t code;
    bool temp_off;
};

// Keyed by the combined model, extended part included. Model 0x1C is absent because its code also
// depends on the stepping, which cpu_imc_family handles before it searches here.
constexpr model_code INTEL_IMC_FAMILIES[] = {
    {0x25, 0x1000, false}, {0x1E, 0x1000, false}, {0x2C, 0x1010, false}, {0x2A, 0x1020, false},
    {0x3A, 0x1030, false}, {0x3C, 0x1040, false}, {0x46, 0x1040, false}, {0x47, 0x1050, false},
    {0x5E, 0x1060, false}, {0x9E, 0x1070, false}, {0x66, 0x1080, false}, {0xA7, 0x1090, false},
    {0x97, 0x1100, false}, {0x9A, 0x1100, false}, {0xB7, 0x1110, false}, {0xAA, 0x1120, false},
    {0xC6, 0x1130, false}, {0x1A, 0x2010, false}, {0x2D, 0x2020, false}, {0x2E, 0x2020, false},
    {0x3E, 0x2030, false}, {0x3F, 0x2040, false}, {0x55, 0x2050, false}, {0x4F, 0x2060, false},
    {0x56, 0x2070, false}, {0x6A, 0x2080, false}, {0x8F, 0x2090, false}, {0x45, 0x3010, false},
    {0x4E, 0x3020, false}, {0x8E, 0x3030, false}, {0x7D, 0x3040, false}, {0x7E, 0x3040, false},
    {0x8C, 0x3050, false}, {0x8D, 0x3050, false}, {0xBE, 0x3060, false}, {0xBD, 0x3070, false},
    {0xCC, 0x3080, false}, {0x37, 0x4010, false}, {0x36, 0x4050, true},  {0x35, 0x4040, true},
    {0x26, 0x4060, true},
};

uint16_t amd_imc_family(void)
{
    // The extended family alone decides up to 9. From 10 on one family covers several designs, so
    // the extended model is needed too: family 10 with model 2 gives 0x8080. Zero means no known
    // controller.
    uint32_t xfam = cpu_ext_family(), xmod = cpu_ext_model();
    switch (xfam) {
    case 0: return 0x8000;
    case 1: case 2: return 0x8010;
    case 3: return 0x8020;
    case 5: return 0x8030;
    case 6: return 0x8040;
    case 7: return 0x8050;
    case 8: return 0x8060;
    case 9: return 0x8070;
    case 10:
        switch (xmod) {
        case 0: return 0x8090;
        case 1: return 0x81A0;
        case 2: return 0x8080;
        case 4: return 0x8100;
        case 5: return 0x8081;
        case 6: return 0x8110;
        case 7: return 0x8120;
        default: return 0;
        }
    case 11:
        switch (xmod) {
        case 0: return 0x8240;
        case 2: return 0x8200;
        case 4: return 0x8210;
        case 6: return 0x8220;
        case 7: return 0x8230;
        case 8: return 0x8300;
        default: return 0;
        }
    default:
        return 0;
    }
}

}  // namespace

uint16_t cpu_imc_family(bool *temp_off)
{
    *temp_off = false;
    // Base family 0xF is required for AMD, since the extended family is what tells its later
    // processors apart; older ones return 0.
    uint32_t family = cpu_base_family();
    if (vendor(0) == 'A') return family == 0xF ? amd_imc_family() : 0;
    if (vendor(0) != 'G' || is_transmeta() || is_geode()) return 0;
    if (family == 6) {
        // Extended model 0 covers the early family 6 processors, which get no controller code.
        if (cpu_ext_model() == 0) return 0;
        // Extended model 9 and base model 0xE combine to 0x9E, which the table maps to 0x1070.
        uint32_t model = cpu_ext_model() << 4 | cpu_base_model();
        if (model == 0x1C) {
            *temp_off = true;
            return cpu_stepping() <= 9 ? 0x4020 : 0x4030;
        }
        for (const model_code &m : INTEL_IMC_FAMILIES) {
            if (m.model == model) {
                *temp_off = m.temp_off;
                return m.code;
            }
        }
        return 0;
    }
    if (family == 0xF && cpu_ext_family() == 3) {
        if (cpu_base_model() == 1) return 0x5000;
        if (cpu_base_model() == 3) return 0x5010;
    }
    return 0;
}

void cpuid_init(void)
{
    cpuid_info_t &ci = cpuid_info;
    read_leaves();

    // -1 stands for unknown and survives where no topology method applies. threads_per_core starts
    // at 1 instead, because amd_topology divides by it.
    ci.core_count = -1;
    ci.thread_count = -1;
    ci.threads_per_core = 1;
    ci.is_hybrid = 0;
    ci.ecore_count = -1;
    ci.pcore_count = -1;

    // HTT only says that the package could hold several logical processors;
    // with a count of one it is meaningless.
    if (ci.max_cpuid != 0 && (ci.features_edx & CPUID_EDX_HTT)) {
        // The mask covers the logical processor count without its lowest bit, so it is zero for
        // counts 0 and 1. A count of 2 sets bit 17 and keeps the flag. This has to come before the
        // topology functions, which read the flag.
        if ((cpuid_query(1, 0).ebx & 0x00FE0000u) == 0) ci.features_edx &= ~CPUID_EDX_HTT;
    }

    switch (vendor(0)) {
    case 'C':
        ci.features_edx &= ~CPUID_EDX_HTT;
        break;
    case 'G':
        if (!is_transmeta()) intel_topology();
        break;
    case 'A':
        amd_topology();
        break;
    default:
        break;
    }
}

void cpuinfo_init(void)
{
    // The leaf 4 and leaf 2 readers add to the totals and some vendor branches set nothing, so
    // stale values must go first.
    l1_cache = l2_cache = l3_cache = 0;
    cache_sizes();

    // The same bound under which read_leaves filled the brand text. cpu_model points into
    // cpuid_info from here on, so brand_id must not be changed afterwards.
    if (cpuid_info.max_xcpuid >= 0x80000004) {
        cpu_model = cpuid_info.brand_id;
        bool temp_off;
        cpu_imc_family(&temp_off);
        if (temp_off) config_cpu_temp_unavailable();
        return;
    }
    const char *name = legacy_name();
    if (name) cpu_model = name;
}

int get_ap_hybrid_type(void)
{
    // CPUID answers for the CPU that executes it, so this has to run on the CPU whose type is
    // wanted. The type is in the top byte of EAX.
    switch (cpuid_query(0x1A, 0).eax >> 24) {
    case 0x20: return HYBRID_ECORE;
    case 0x40: return HYBRID_PCORE;
    default: return HYBRID_UNKNOWN;
    }
}

bool cpu_is_hybrid(void) { return cpuid_info.is_hybrid != 0; }

int cpu_record_core_type(int cpu)
{
    int t = get_ap_hybrid_type();
    // A CPU number outside the table is not stored, but its core is still counted below.
    if (cpu >= 0 && cpu < (int)(sizeof hybrid_core_type / sizeof hybrid_core_type[0])) hybrid_core_type[cpu] = t;
    if (t == HYBRID_PCORE) {
        // Plain increments on shared counters, so two CPUs must not be in here at the same time.
        cpuid_info.pcore_count++;
    } else if (t == HYBRID_ECORE) {
        cpuid_info.ecore_count++;
    }
    return t;
}

// Fills the first level that is still empty: with no L2 known, 512 becomes the L2 size and a later
// 2048 the L3 size. Once both are set the value is ignored. It has to follow cpuinfo_init, which
// clears the totals.
void cpu_add_external_cache(int kib)
{
    if (l2_cache == 0) {
        l2_cache = kib;
    } else if (l3_cache == 0) {
        l3_cache = kib;
    }
}

// Replaces the L3 total outright, unlike cpu_add_external_cache, which leaves a known size alone.
void cpu_set_l3_cache(int kib)
{
    l3_cache = kib;
}
