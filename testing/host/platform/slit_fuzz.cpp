// libFuzzer target for the SLIT check: the input is the whole table as the
// firmware gives it (header, locality count, matrix).
//
// Oracle: slit_check accepts exactly the tables whose matrix fits in the
// length and has 10 on the diagonal and more than 10 elsewhere, and then
// says how many localities they have; it never reads beyond the length
// (ASan). A crash, a sanitizer report or a hang is a finding.
//
// Built by the fuzz build (cmake -DKV_FUZZ=ON with clang++) as
// kv_platform_slit_fuzz, which CTest runs briefly; by hand for longer:
//   build/fuzz/kv_platform_slit_fuzz -max_total_time=60 -timeout=10
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "platform/slit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20) return 0;
    // An exact-size copy, so that reading past the length is caught.
    std::vector<uint8_t> t(data, data + size);
    uint32_t got = slit_check(t.data(), (uint32_t)size);

    uint32_t want = 0;
    if (size >= 44) {
        uint64_t n = 0;
        for (int i = 7; i >= 0; i--) n = n << 8 | t[36 + i];
        if (n >= 1 && n <= 1024 && (size - 44) / n >= n) {
            want = (uint32_t)n;
            for (uint64_t i = 0; i < n && want; i++)
                for (uint64_t j = 0; j < n; j++) {
                    uint8_t d = t[44 + i * n + j];
                    if ((i == j && d != 10) || (i != j && d <= 10)) {
                        want = 0;
                        break;
                    }
                }
        }
    }
    if (got != want) abort();
    return 0;
}
