// The boot command-line parser and the machine-dependent defaults.
#include "config/cmdline.h"

#include "boot/boot.h"
#include "boot/boot_params.h"
#include "config/options.h"
#include "engine/test.h"
#include "lib/string.h"
#include "platform/mapping.h"
#include "platform/pmem.h"
#include "platform/smp.h"

namespace {

// Longest word (name=value) the parser looks at. Longer words are ignored as
// a whole rather than cut, so a truncated value can never be misread.
constexpr size_t MAX_WORD = 256;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal number after leading blanks; stops at the first non-digit, 0 when
// there are no digits. *end, when given, points after the digits. The value
// saturates instead of wrapping so that a huge number stays huge.
uint32_t read_decimal(const char *s, const char **end)
{
    while (is_blank(*s)) {
        s++;
    }
    uint32_t v = 0;
    while (is_digit(*s)) {
        uint32_t d = (uint32_t)(*s - '0');
        v = v > (0xFFFFFFFFu - d) / 10 ? 0xFFFFFFFFu : v * 10 + d;
        s++;
    }
    if (end) {
        *end = s;
    }
    return v;
}

void parse_testlist(const char *s)
{
    for (int i = 0; i < NUM_TEST; i++) {
        test_set_enabled(i, false);
    }
    while (*s) {
        while (is_blank(*s) || *s == ',') {
            s++;
        }
        if (!*s) {
            break;
        }
        const char *after;
        uint32_t n = read_decimal(s, &after);
        if (after == s || n >= NUM_TEST) {
            // No number here, or a test number out of range: the list ends.
            break;
        }
        test_set_enabled((int)n, true);
        s = after;
        while (is_blank(*s)) {
            s++;
        }
        if (*s != ',') {
            break;
        }
    }
}

// Words that belong to others: what boot loaders add to every command line,
// and what the screen set-up and the UEFI set-up read before this parser.
bool others_word(const char *name)
{
    return str_eq(name, "BOOT_IMAGE") || str_eq(name, "initrd") || str_eq(name, "efidebug") ||
           str_starts_with(name, "screen.");
}

// Keeps a word the parser did not take for the start-up note: its name and
// value as written, cut to fit, with every character a screen or a quoted
// log field could not show as '?'.
void note_unknown(const char *name, const char *value)
{
    if (cmdline_unknown_count < CMDLINE_UNKNOWN_SHOWN) {
        char *t = cmdline_unknown[cmdline_unknown_count];
        size_t n = 0;
        bool cut = false;
        auto put = [&](const char *s) {
            for (; *s; s++) {
                if (n == CMDLINE_UNKNOWN_TEXT - 1) {
                    cut = true;
                    return;
                }
                t[n++] = *s > ' ' && *s < 0x7F && *s != '"' ? *s : '?';
            }
        };
        put(name);
        if (*value || !*name) {
            // A word with no name is an '=' and what follows it.
            put("=");
            put(value);
        }
        if (cut) {
            t[n - 3] = t[n - 2] = t[n - 1] = '.';
        }
        t[n] = '\0';
    }
    if (cmdline_unknown_count != 0xFFFFFFFFu) {
        cmdline_unknown_count++;
    }
}

struct word_value {
    const char *word;
    uint32_t value;
};

// Looks value up in a table; false leaves *out untouched.
template <size_t N>
bool lookup(const word_value (&table)[N], const char *value, uint32_t *out)
{
    for (size_t i = 0; i < N; i++) {
        if (str_eq(table[i].word, value)) {
            *out = table[i].value;
            return true;
        }
    }
    return false;
}

constexpr word_value CPU_MODES[] = {{"par", 0}, {"seq", 1}, {"rr", 2}, {"one", 2}};
constexpr word_value REPORT_MODES[] = {{"none", 0},   {"summary", 1}, {"address", 2},
                                       {"badram", 3}, {"memmap", 4},  {"pages", 5}};
constexpr word_value KEYBOARDS[] = {{"legacy", 1}, {"usb", 2}, {"both", 3}};
constexpr word_value POWER_SAVES[] = {{"off", 0}, {"low", 1}, {"high", 2}};
constexpr word_value USB_INITS[] = {{"1", USB_OPT_EARLY_8},
                                    {"2", USB_OPT_RESET_AFTER_8},
                                    {"3", USB_OPT_EARLY_8 | USB_OPT_RESET_AFTER_8}};

// Memory-mapped UART forms: "mmio,0x", "mmio16,0x", "mmio32,0x" and
// "ttyAMA,0x" (which keeps the default stride).
bool parse_mmio_console(const char *value)
{
    struct mmio_form {
        const char *prefix;
        uint32_t stride;   // 0: keep
    };
    static constexpr mmio_form forms[] = {
        {"ttyAMA,0x", 0}, {"mmio,0x", 1}, {"mmio16,0x", 2}, {"mmio32,0x", 4}};
    for (const mmio_form &f : forms) {
        if (!str_starts_with(value, f.prefix)) {
            continue;
        }
        uint32_t addr = (uint32_t)hexstr2int(value + str_len(f.prefix));   // junk after the digits gives 0
        if (f.stride) {
            tty_mmio_stride = f.stride;
        }
        if (addr > 0xFFFF) {
            tty_address = addr;
        } else {
            enable_tty = false;
        }
        return true;
    }
    if (str_starts_with(value, "mmio")) {
        enable_tty = false;
        return true;
    }
    return false;
}

void parse_serial_speed(const char *s)
{
    uint32_t baud = 0, period = 0;
    switch (s[0]) {
    case '1':
        if (s[1] == '9') {
            baud = 19200;
            period = 4;
        } else {
            baud = 115200;
            period = 2;
        }
        break;
    case '2': baud = 230400; period = 2; break;
    case '3': baud = 38400; period = 4; break;
    case '5': baud = 57600; period = 3; break;
    case '7': baud = 76800; period = 3; break;
    case '9': baud = 9600; period = 5; break;
    default: return;   // '4', '6', '8' and anything else: unchanged
    }
    tty_baud_rate = baud;
    tty_update_period = period;
}

}  // namespace

void parse_console(const char *value)
{
    enable_tty = true;
    if (parse_mmio_console(value)) {
        return;
    }
    if (str_starts_with(value, "ttyS") && value[4] >= '0' && value[4] <= '3') {
        static constexpr uint32_t ports[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
        tty_address = ports[value[4] - '0'];
        if (value[5] == ',') {
            parse_serial_speed(value + 6);
        }
    }
    // Anything else keeps the defaults with serial output on.
}

void parse_option(const char *name, const char *value)
{
    uint32_t v;
    if (str_eq(name, "console")) {
        parse_console(value);
    } else if (str_eq(name, "log")) {
        parse_console(value);
        enable_tty_log = enable_tty;
    } else if (str_eq(name, "maxpasses")) {
        uint32_t n = read_decimal(value, nullptr);
        log_max_passes = n > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)n;
    } else if (str_eq(name, "newline")) {
        tty_new_line = true;
    } else if (str_eq(name, "cpuseqmode")) {
        if (lookup(CPU_MODES, value, &v)) {
            cpu_mode = v;
        } else {
            note_unknown(name, value);
        }
    } else if (str_eq(name, "ecc")) {
        enable_ecc_polling = true;
    } else if (str_eq(name, "dark")) {
        dark_mode = true;
    } else if (str_eq(name, "reportmode")) {
        if (lookup(REPORT_MODES, value, &v)) {
            error_mode = v;
        } else {
            note_unknown(name, value);
        }
    } else if (str_eq(name, "keyboard")) {
        if (lookup(KEYBOARDS, value, &v)) {
            keyboard_types = v;
        } else {
            note_unknown(name, value);
        }
    } else if (str_eq(name, "nobench")) {
        enable_bench = false;
    } else if (str_eq(name, "nobigstatus")) {
        enable_big_status = false;
    } else if (str_eq(name, "noehci")) {
        usb_init_options |= USB_OPT_NO_EHCI;
    } else if (str_eq(name, "nomch")) {
        enable_mch_read = false;
    } else if (str_eq(name, "nopause")) {
        pause_at_start = false;
    } else if (str_eq(name, "nosm")) {
        enable_sm = false;
    } else if (str_eq(name, "nosmp")) {
        smp_enabled = false;
    } else if (str_eq(name, "nospdcrc")) {
        enable_spd_crc = false;
    } else if (str_eq(name, "numa")) {
        enable_numa = true;
    } else if (str_eq(name, "nonuma")) {
        enable_numa = false;
    } else if (str_eq(name, "powersave")) {
        if (lookup(POWER_SAVES, value, &v)) {
            power_save = v;
        } else {
            note_unknown(name, value);
        }
    } else if (str_eq(name, "trace")) {
        enable_trace = true;
    } else if (str_eq(name, "usbdebug")) {
        usb_init_options |= USB_OPT_DEBUG;
        if (str_eq(value, "hub")) {
            usb_init_options |= USB_OPT_DEBUG_HUB;
        } else if (str_eq(value, "kbd")) {
            usb_init_options |= USB_OPT_DEBUG_KBD;
        } else if (*value) {
            note_unknown(name, value);
        }
    } else if (str_eq(name, "usbinit")) {
        if (lookup(USB_INITS, value, &v)) {
            usb_init_options |= v;
        } else {
            note_unknown(name, value);
        }
    } else if (str_eq(name, "testlist")) {
        parse_testlist(value);
    } else if (!others_word(name)) {
        // Ignored, and said at start-up: a mistyped option must not go
        // unnoticed.
        note_unknown(name, value);
    }
}

void count_test_pages(void)
{
    uint32_t total = 0;
    for (int32_t i = 0; i < pm_map_size && i < MAX_MEM_SEGMENTS; i++) {
        uint32_t s = pm_map[i].start > pm_limit_lower ? pm_map[i].start : pm_limit_lower;
        uint32_t e = pm_map[i].end < pm_limit_upper ? pm_map[i].end : pm_limit_upper;
        if (s < e) {
            total += e - s;
        }
    }
    num_pages_to_test = total;
}

uint32_t config_parse_cmdline(const char *line, uint32_t size)
{
    char word[MAX_WORD];
    size_t len = 0;
    bool overlong = false;
    cmdline_unknown_count = 0;
    for (uint32_t i = 0; i < size; i++) {
        char c = line[i];
        if (!is_blank(c) && c != '\0') {
            if (len < MAX_WORD - 1) {
                word[len++] = c;
            } else {
                overlong = true;
            }
            continue;
        }
        if (len > 0 && !overlong) {
            word[len] = '\0';
            const char *value = "";
            for (size_t k = 0; k < len; k++) {
                if (word[k] == '=') {
                    word[k] = '\0';
                    value = &word[k + 1];
                    break;
                }
            }
            parse_option(word, value);
        } else if (overlong) {
            word[MAX_WORD - 1] = '\0';
            // A loader's word stays a loader's word when it is long (GRUB's
            // BOOT_IMAGE= with a deep path): the name is what counts.
            size_t k = 0;
            while (word[k] != '\0' && word[k] != '=') {
                k++;
            }
            bool others = false;
            if (word[k] == '=') {
                word[k] = '\0';
                others = others_word(word);
                word[k] = '=';
            }
            if (!others) {
                note_unknown(word, "");
            }
        }
        len = 0;
        overlong = false;
        if (c == '\0') {
            return i;
        }
    }
    // The size limit came first: the word in progress is cut off and dropped.
    return size;
}

void config_init(void)
{
    pm_limit_lower = 0;
    pm_limit_upper = pm_map_size > 0 ? pm_map[pm_map_size - 1].end : 0;
    count_test_pages();

    cpu_mode = 0;
    error_mode = 2;
    for (int i = 0; i < MAX_CPUS; i++) {
        cpu_state[i] = CPU_STATE_ENABLED;
    }
    power_save = 2;

    cmdline_cut_at = 0;
    const boot_params *bp = (const boot_params *)boot_params_addr;
    if (bp && bp->cmd_line_ptr) {
        // cmdline_size counts the characters a loader may pass, without the
        // NUL after them (the UEFI set-up counts its NUL too).
        uint32_t size = bp->cmdline_size ? bp->cmdline_size : CMDLINE_DEFAULT_SIZE - 1;
        size = size >= CMDLINE_MAX_SIZE - 1 ? CMDLINE_MAX_SIZE : size + 1;
        uintptr_t line = map_region(bp->cmd_line_ptr, size, true);
        if (line) {
            const char *text = (const char *)line;
            uint32_t length = 0;
            while (length < size && text[length] != '\0') {
                length++;
            }
            // A line without its NUL within the size goes on beyond what is
            // read; one that fills the longest the program takes was most
            // likely cut by the loader there. Either way the last word may be
            // a fragment and is not applied.
            bool cut = length == size || length >= CMDLINE_MAX_CHARS;
            config_parse_cmdline(text, cut ? length : size);
            if (cut) {
                cmdline_cut_at = length;
            }
        }
    }

    if (enable_tty_log) {
        enable_tty = false;
    }
}
