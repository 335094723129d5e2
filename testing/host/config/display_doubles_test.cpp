// Doubles for display/ and platform/ routines used by the menu (no tests
// here: the build takes every *_test.cpp of this folder into the binary).
#include <stdarg.h>
#include <string.h>

#include "config/keyboard.h"
#include "display_double.h"
#include "doubles.h"
#include "serial_double.h"

fake_cell fake_screen[25][80];
uint8_t fake_current_attr = 0x17;
std::vector<region_call> fake_tty_regions;
int fake_scroll_lock_toggles;
int fake_topology_redraws;
int fake_reboots;
bool fake_hybrid;
jmp_buf *fake_escape;
bool fake_freeze_when_idle;

uint8_t palette[7] = {1, 7, 7, 0, 7, 1, 0};
int32_t scroll_message_row;
int32_t num_available_cpus = 1;

void fake_screen_reset(uint8_t fill_char, uint8_t attr)
{
    for (auto &row : fake_screen) {
        for (auto &cell : row) {
            cell = {fill_char, attr};
        }
    }
    fake_current_attr = 0x17;
    fake_tty_regions.clear();
    fake_scroll_lock_toggles = 0;
    fake_topology_redraws = 0;
    fake_reboots = 0;
    fake_hybrid = false;
    fake_freeze_when_idle = false;
    scroll_message_row = 12;
    num_available_cpus = 1;
}

std::string fake_row(int row, int col1, int col2)
{
    std::string s;
    for (int c = col1; c <= col2; c++) {
        s += (char)fake_screen[row][c].ch;
    }
    return s;
}

std::string fake_row_trimmed(int row, int col1, int col2)
{
    std::string s = fake_row(row, col1, col2);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

static void print_char(int row, int col, char ch)
{
    if ((unsigned)row <= 24 && (unsigned)col <= 79) {
        fake_cell &cell = fake_screen[row][col];
        cell.ch = (uint8_t)ch;
        cell.attr = (uint8_t)((cell.attr & 0xF0) | (fake_current_attr & 0x0F));
    }
}

void clear_screen_region(int row1, int col1, int row2, int col2)
{
    row1 = row1 < 0 ? 0 : row1;
    col1 = col1 < 0 ? 0 : col1;
    row2 = row2 > 24 ? 24 : row2;
    col2 = col2 > 79 ? 79 : col2;
    for (int r = row1; r <= row2; r++) {
        for (int c = col1; c <= col2; c++) {
            fake_screen[r][c] = {' ', fake_current_attr};
        }
    }
}

void save_screen_region(int row1, int col1, int row2, int col2, uint16_t *buffer)
{
    for (int r = row1; r <= row2; r++) {
        for (int c = col1; c <= col2; c++) {
            *buffer++ = (uint16_t)(fake_screen[r][c].ch | fake_screen[r][c].attr << 8);
        }
    }
}

void restore_screen_region(int row1, int col1, int row2, int col2, const uint16_t *buffer)
{
    for (int r = row1; r <= row2; r++) {
        for (int c = col1; c <= col2; c++) {
            fake_screen[r][c] = {(uint8_t)(*buffer & 0xFF), (uint8_t)(*buffer >> 8)};
            buffer++;
        }
    }
}

void set_foreground_colour(int colour)
{
    fake_current_attr = (uint8_t)((fake_current_attr & 0xF0) | (colour & 0x0F));
}

void set_background_colour(int colour)
{
    fake_current_attr = (uint8_t)((fake_current_attr & 0x8F) | ((colour & 7) << 4));
}

int printc(int row, int col, char ch)
{
    print_char(row, col, ch);
    return col + 1;
}

int prints(int row, int col, const char *s)
{
    for (; *s; s++) {
        print_char(row, col++, *s);
    }
    return col;
}

static int print_padded(int row, int col, const std::string &text, int width, bool left)
{
    int pad = width > (int)text.size() ? width - (int)text.size() : 0;
    if (!left) {
        for (; pad > 0; pad--) {
            col = printc(row, col, ' ');
        }
    }
    col = prints(row, col, text.c_str());
    for (; pad > 0; pad--) {
        col = printc(row, col, ' ');
    }
    return col;
}

int printi(int row, int col, int32_t value, int length, bool pad, bool left)
{
    std::string digits = std::to_string(value);
    if (pad && length > 0 && !left) {
        bool neg = value < 0;
        std::string mag = neg ? digits.substr(1) : digits;
        while ((int)mag.size() + (neg ? 1 : 0) < length) {
            mag = "0" + mag;
        }
        digits = (neg ? "-" : "") + mag;
    }
    return print_padded(row, col, digits, length, left);
}

// Sizes in kB scaled to K, M, G or T, as the display prints them.
static std::string size_text(uint32_t value, int length, bool add_space)
{
    int unit = 0;
    uint32_t r = 0;
    while (value > 1023 && unit < 3) {
        r = value % 1024;
        value /= 1024;
        unit++;
    }
    std::string s = std::to_string(value);
    if (r != 0 && value <= 9) {
        uint32_t h = r * 100;
        if (h > 1023) {
            h /= 1024;
            if (h % 10 == 0) {
                s += "." + std::to_string(h / 10);
            } else {
                s += "." + std::string(h < 10 ? "0" : "") + std::to_string(h);
            }
        }
    } else if (r != 0 && value <= 99) {
        uint32_t h = r * 100;
        if (h > 10239) {
            s += "." + std::to_string(h / 10240);
        }
    }
    (void)length;
    if (add_space) {
        s += " ";
    }
    return s + "KMGT"[unit];
}

int printf(int row, int col, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') {
            col = printc(row, col, *p);
            continue;
        }
        p++;
        if (*p == '%') {
            col = printc(row, col, '%');
            continue;
        }
        bool left = false, space = false, zero = false;
        if (*p == '-') {
            left = true;
            p++;
        }
        if (*p == 'S') {
            space = true;
            p++;
        }
        if (*p == '0') {
            zero = !left;
            p++;
        }
        int width = 0;
        if (*p == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                left = true;
                width = -width;
            }
            p++;
        } else {
            while (*p >= '0' && *p <= '9') {
                width = width * 10 + (*p++ - '0');
            }
        }
        char buf[32];
        switch (*p) {
        case 'c':
            buf[0] = (char)va_arg(ap, int);
            buf[1] = 0;
            col = print_padded(row, col, buf, width, left);
            break;
        case 's': col = print_padded(row, col, va_arg(ap, const char *), width, left); break;
        case 'i': col = printi(row, col, va_arg(ap, int), width, zero, left); break;
        case 'u':
            snprintf(buf, sizeof buf, zero ? "%0*u" : "%u", width, va_arg(ap, unsigned));
            col = print_padded(row, col, buf, width, left);
            break;
        case 'x':
            snprintf(buf, sizeof buf, zero ? "%0*x" : "%x", width, va_arg(ap, unsigned));
            col = print_padded(row, col, buf, width, left);
            break;
        case 'k': col = print_padded(row, col, size_text(va_arg(ap, unsigned), width, space), width, left); break;
        case '\0': p--; break;
        default: break;
        }
    }
    va_end(ap);
    return col;
}

// Number entry as the display does it: digits, "0x" and a-f for hex, one
// K/M/G/T/P unit letter, backspace, Enter once something was typed.
uint32_t read_value(int row, int col, int field_width, int shift)
{
    std::string buf;
    bool hex = false, unit = false;
    for (;;) {
        uint8_t k = get_key();
        bool room = (int)buf.size() < field_width;
        if (k >= '0' && k <= '9' && room && !unit) {
            buf += (char)k;
        } else if (k == 'x' && buf == "0" && room) {
            buf += 'x';
            hex = true;
        } else if (k >= 'a' && k <= 'f' && hex && room && !unit) {
            buf += (char)k;
        } else if ((k == 'g' || k == 'k' || k == 'm' || k == 'p' || k == 't') && !buf.empty() && room &&
                   buf.back() != 'x') {
            buf += (char)(k - 'a' + 'A');
            unit = true;
        } else if (k == '\b' && !buf.empty()) {
            buf.pop_back();
            unit = false;
        } else if (k == '\n' && !buf.empty()) {
            break;
        } else {
            usleep(1000);
            continue;
        }
        std::string shown = buf + std::string((size_t)field_width - buf.size(), ' ');
        prints(row, col, shown.c_str());
    }
    if (unit) {
        switch (buf.back()) {
        case 'K': shift += 10; break;
        case 'M': shift += 20; break;
        case 'G': shift += 30; break;
        case 'T': shift += 40; break;
        case 'P': shift += 12; break;
        }
        buf.pop_back();
    }
    uint32_t v = 0;
    size_t start = hex ? 2 : 0;
    for (size_t i = start; i < buf.size(); i++) {
        char c = buf[i];
        uint32_t d = c <= '9' ? (uint32_t)(c - '0') : (uint32_t)(c - 'a' + 10);
        v = v * (hex ? 16 : 10) + d;
    }
    return shift >= 0 ? v << shift : v >> -shift;
}

void tty_send_region(int row1, int col1, int row2, int col2)
{
    fake_tty_regions.push_back({row1, col1, row2, col2});
}

void toggle_scroll_lock(void)
{
    fake_scroll_lock_toggles++;
}

void display_cpu_topology(void)
{
    fake_topology_redraws++;
}

void reboot(void)
{
    fake_reboots++;
    if (fake_escape) {
        longjmp(*fake_escape, RUN_REBOOTED);
    }
}

bool cpu_is_hybrid(void)
{
    return fake_hybrid;
}
