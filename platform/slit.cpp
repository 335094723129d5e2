// The ACPI SLIT (System Locality Information Table).
#include "platform/slit.h"

#include "platform/acpi.h"
#include "platform/mapping.h"

namespace {

constexpr uint32_t SLIT_HEADER_LENGTH = 36;
constexpr uint32_t SLIT_MATRIX = 44;            // after the 64-bit locality count
constexpr uint32_t SLIT_MAX_LOCALITIES = 1024;  // far beyond any machine's NUMA nodes
// With 1024 localities this is 44 + 1048576 = 1048620 bytes, so the sum fits 32 bits.
constexpr uint32_t SLIT_MAX_LENGTH = SLIT_MATRIX + SLIT_MAX_LOCALITIES * SLIT_MAX_LOCALITIES;
constexpr uint8_t LOCAL_DISTANCE = 10;

}  // namespace

uint32_t slit_check(const uint8_t *t, uint32_t length)
{
    if (t == nullptr || length < SLIT_MATRIX) return 0;
    uint64_t n = acpi_read64(t + SLIT_HEADER_LENGTH);
    // Bounding n first keeps the square below from wrapping: n = 2^32 would square to 0 in 64 bits
    // and pass the size test.
    if (n == 0 || n > SLIT_MAX_LOCALITIES) return 0;
    // The subtraction cannot go negative after the first check. Two localities need 44 + 4 = 48
    // bytes; extra trailing bytes are accepted.
    if ((uint64_t)length - SLIT_MATRIX < n * n) return 0;
    const uint8_t *m = t + SLIT_MATRIX;
    for (uint64_t i = 0; i < n; i++) {
        for (uint64_t j = 0; j < n; j++) {
            uint8_t d = m[i * n + j];
            // Entries [i][j] and [j][i] may differ, as symmetry is not required.
            if (i == j ? d != LOCAL_DISTANCE : d <= LOCAL_DISTANCE) return 0;
        }
    }
    return (uint32_t)n;
}

const uint8_t *slit_matrix(uint32_t *n)
{
    *n = 0;
    uint32_t addr = find_acpi_table(ACPI_SIG_SLIT);
    if (addr == 0) return nullptr;
    const uint8_t *h = (const uint8_t *)map_region(addr, SLIT_HEADER_LENGTH, true);
    if (h == nullptr) return nullptr;
    uint32_t length = acpi_read32(h + 4);
    // The length comes from a table not yet checksummed, so it is bounded before it sizes the
    // second mapping.
    if (length < SLIT_MATRIX || length > SLIT_MAX_LENGTH) return nullptr;
    const uint8_t *t = (const uint8_t *)map_region(addr, length, true);
    if (t == nullptr || acpi_checksum(t, (int)length) != 0) return nullptr;
    *n = slit_check(t, length);
    return *n != 0 ? t + SLIT_MATRIX : nullptr;
}
