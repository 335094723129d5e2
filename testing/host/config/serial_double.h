// A scripted serial line for tty_get_char: bytes arrive at given times
// (measured in character times), and each wait advances the clock.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>

// Waits in usleep move the line's clock too, at this many microseconds per
// character time (about 115200 baud).
constexpr uint32_t FAKE_CHAR_TIME_US = 100;

struct fake_serial_byte {
    uint64_t arrival;   // character times since the start of the test
    uint8_t byte;
};

struct fake_serial_line {
    std::deque<fake_serial_byte> pending;
    uint64_t now = 0;
    int calls = 0;
    uint64_t waited = 0;   // character times spent waiting in total

    // Bytes that are all there already.
    void send(const std::string &bytes)
    {
        for (unsigned char c : bytes) {
            pending.push_back({now, c});
        }
    }
    // One byte that arrives gap character times after the previous one.
    void send_after(uint64_t gap, uint8_t byte)
    {
        uint64_t last = pending.empty() ? now : pending.back().arrival;
        pending.push_back({last + gap, byte});
    }
    void reset() { *this = fake_serial_line(); }
};

extern fake_serial_line fake_serial;

// usleep calls made by the code under test, in microseconds.
extern uint64_t fake_usleep_total;
extern int fake_usleep_calls;
