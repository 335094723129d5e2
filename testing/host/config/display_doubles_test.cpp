// Doubles for display/ and platform/ routines used by the menu (no tests
// here: the build takes every *_test.cpp of this folder into the binary).
#include <string.h>

#include "display_double.h"
#include "doubles.h"
#include "serial_double.h"

std::vector<region_call> fake_tty_regions;
int fake_scroll_lock_toggles;
int fake_topology_redraws;
int fake_reboots;
jmp_buf *fake_escape;
bool fake_freeze_when_idle;

int scroll_message_row;
int num_available_cpus = 1;

void fake_screen_reset(uint8_t fill_char, uint8_t attr)
{
    for (auto &row : shadow_buffer) {
        for (auto &cell : row) {
            cell = {fill_char, attr};
        }
    }
    current_attr = 0x17;
    static const uint8_t normal_palette[PAL_ROLES] = {1, 7, 7, 0, 7, 1, 0};
    memcpy(palette, normal_palette, sizeof palette);
    fake_tty_regions.clear();
    fake_scroll_lock_toggles = 0;
    fake_topology_redraws = 0;
    fake_reboots = 0;
    cpuid_info = {};
    fake_freeze_when_idle = false;
    scroll_message_row = 12;
    num_available_cpus = 1;
}

std::string fake_row(int row, int col1, int col2)
{
    std::string s;
    for (int c = col1; c <= col2; c++) {
        s += (char)shadow_buffer[row][c].ch;
    }
    return s;
}

std::string fake_row_trimmed(int row, int col1, int col2)
{
    std::string s = fake_row(row, col1, col2);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

void tty_send_region(int row1, int col1, int row2, int col2)
{
    fake_tty_regions.push_back({row1, col1, row2, col2});
}

// The message area empties as the status display empties it: rows 10-23
// cleared on the real screen, the next line below the two header rows.
void clear_message_area(void)
{
    clear_screen_region(10, 0, 23, 79);
    scroll_message_row = 11;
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

cpuid_info_t cpuid_info;
