// The results report file.
//
// The text is built with the serial log's bounded formatter, whose limit is
// set to the report buffer's last byte: whatever would run past it is
// dropped, so the text is cut, never the buffer overrun. The machine facts
// come from the getters and globals of the hardware information area, so
// whatever it learns to read appears here too.
#include "export/report.h"

#include "engine/test.h"
#include "errors/error_data.h"
#include "export/serial_log.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/spd.h"
#include "platform/hw.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/timers.h"
#include "version.h"

namespace {

constexpr int SPD_SLOTS = 8;
constexpr int TEST_NAME_WIDTH = 38;   // the bracketed name column of the per-test lines

bool known(const char *s) { return s != nullptr && s[0] != '\0'; }

char *memory_speed_line(char *p)
{
    if (imc.freq != 0) {
        const char *type = imc.type != nullptr ? imc.type : "";
        bool ddr5 = type[0] && type[1] && type[2] && type[3] == '5';
        const char *half = imc.tCL_dec ? ".5" : "";
        if (ddr5) {
            return log_sprintf(p, "IMC: %s-%u / CAS %u%s-%u-%u-%u\r\n", type, (uint32_t)imc.freq, (uint32_t)imc.tCL,
                               half, (uint32_t)imc.tRCD, (uint32_t)imc.tRP, (uint32_t)imc.tRAS);
        }
        return log_sprintf(p, "IMC: %uMHz (%s-%u) CAS %u%s-%u-%u-%u\r\n", (uint32_t)imc.freq / 2, type,
                           (uint32_t)imc.freq, (uint32_t)imc.tCL, half, (uint32_t)imc.tRCD, (uint32_t)imc.tRP,
                           (uint32_t)imc.tRAS);
    }
    if (ram.freq != 0 && ram.tCL != 0) {
        if (ram.freq > 166) {
            return log_sprintf(p, "RAM: %uMHz (%s-%u) CAS %u%s-%u-%u-%u\r\n", (uint32_t)ram.freq / 2, ram.type,
                               (uint32_t)ram.freq, (uint32_t)ram.tCL, ram.tCL_half ? ".5" : "", (uint32_t)ram.tRCD,
                               (uint32_t)ram.tRP, (uint32_t)ram.tRAS);
        }
        return log_sprintf(p, "RAM: %uMHz (%s PC%u) CAS %u-%u-%u-%u\r\n", (uint32_t)ram.freq, ram.type,
                           (uint32_t)ram.freq, (uint32_t)ram.tCL, (uint32_t)ram.tRCD, (uint32_t)ram.tRP,
                           (uint32_t)ram.tRAS);
    }
    return p;
}

char *spd_lines(char *p)
{
    bool any = false;
    for (int i = 0; i < SPD_SLOTS; i++) {
        const spd_record &r = spd_slot_cache[i];
        if (!r.present) continue;
        any = true;
        p = log_sprintf(p, "  Slot %i: %u MB %s-%u", (int32_t)r.slot, r.size_mb, r.type, (uint32_t)r.freq);
        if (r.crc_bad) p = log_sprintf(p, " [BAD CRC]");
        if (r.ecc) p = log_sprintf(p, " ECC");
        const char *maker = get_jep106_name(r.mfg_code);
        if (maker != nullptr) {
            p = log_sprintf(p, " - %s", maker);
        } else if (r.mfg_code != 0) {
            p = log_sprintf(p, " - Unknown (0x%x)", (uint32_t)r.mfg_code);
        }
        if (r.part_number[0] != '\0') p = log_sprintf(p, " %s", r.part_number);
        p = log_sprintf(p, "\r\n");
    }
    if (!any) p = log_sprintf(p, "  No SPD data available\r\n");
    return p;
}

char *test_lines(char *p)
{
    for (int i = 0; i < NUM_TEST; i++) {
        if (!test_list[i].enabled) continue;
        const char *name = test_short_name(i);
        p = log_sprintf(p, "  Test %02i: [%s", i, name);
        int len = 0;
        while (name[len] != '\0') len++;
        for (; len < TEST_NAME_WIDTH; len++) p = log_sprintf(p, " ");
        p = log_sprintf(p, "]  Errors: %i\r\n", test_list[i].errors);
    }
    return p;
}

uint32_t run_seconds(void)
{
    if (clks_per_msec == 0 || run_start_time == 0) return 0;
    uint64_t now = tsc_read();
    if (now < run_start_time) return 0;
    return (uint32_t)((now - run_start_time) / ((uint64_t)clks_per_msec * 1000));
}

}  // namespace

uint32_t report_compose(char *buffer, uint32_t size)
{
    char *limit = buffer + size - 1;
    log_limit = limit;
    char *p = buffer;
    p = log_sprintf(p, "Korvandell v" KV_VERSION " Report\r\n");
    p = log_sprintf(p, "=======================\r\n\r\n");
    rtc_time t;
    if (rtc_get_time(&t)) {
        p = log_sprintf(p, "Date: %04i-%02i-%02i %02i:%02i:%02i\r\n", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
        p = log_sprintf(p, "\r\n");
    }
    if (known(cpu_model)) p = log_sprintf(p, "CPU: %s\r\n", cpu_model);
    const char *maker = nullptr, *product = nullptr;
    get_smbios_board_info(&maker, &product);
    if (known(maker) && known(product)) p = log_sprintf(p, "Motherboard: %s %s\r\n", maker, product);
    const char *sys_serial = nullptr, *board_serial = nullptr;
    get_smbios_serial_info(&sys_serial, &board_serial);
    if (known(sys_serial)) p = log_sprintf(p, "System Serial: %s\r\n", sys_serial);
    if (known(board_serial)) p = log_sprintf(p, "Baseboard Serial: %s\r\n", board_serial);
    p = log_sprintf(p, "Memory: %u MB\r\n", num_pm_pages / 256);
    p = memory_speed_line(p);

    p = log_sprintf(p, "\r\nMemory SPD Information:\r\n");
    p = spd_lines(p);
    p = log_sprintf(p, "\r\nPer-Test Results:\r\n");
    p = test_lines(p);
    p = log_sprintf(p, "\r\nPasses completed: %i\r\n", pass_num);
    p = log_sprintf(p, "Errors: %u\r\n", (uint32_t)error_count);
    p = log_sprintf(p, "ECC Errors: %u\r\n\r\n", (uint32_t)error_count_cecc);

    uint32_t s = run_seconds();
    const char *verdict = pass_num == 0 ? "In progress" : error_count != 0 ? "FAIL" : "PASS";
    p = log_sprintf(p, "Final Result: %s (running for %02i:%02i:%02i)\r\n", verdict, (int32_t)(s / 3600),
                    (int32_t)(s % 3600 / 60), (int32_t)(s % 60));

    char *end = p < limit ? p : limit;
    *end = '\0';
    return (uint32_t)(end - buffer);
}
