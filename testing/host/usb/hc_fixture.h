// The set-up every controller driver test shares: the USB world back at
// its start-up state, a model of the controller, the first controller
// entry, and starting the controller as the controller search does (reset,
// then probe, then the entry counts). A test class names how its driver is
// reset and probed, and how many frames pass before a key is read.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "usb/usb.h"
#include "usb_devices.h"
#include "usb_world.h"

// Control reads that a device answers with less than was asked, as devices
// do with descriptors: a low-speed keyboard (8-byte packets, so the 18-byte
// device descriptor comes in packets of 8, 8 and 2) sends `sent` bytes of
// it once. `reads` is how often the descriptor is asked for: an answer
// without data holds no descriptor, and the read is tried again.
struct short_read_case {
    const char *name;
    uint32_t sent;
    int reads;
};
inline const short_read_case SHORT_READS[] = {
    {"first_packet_short", 5, 1},  {"middle_packet_short", 12, 1}, {"last_packet_short", 17, 1},
    {"last_packet_empty", 16, 1},  {"no_data_stage_data", 0, 2},
};

template <class Model>
class hc_fixture : public ::testing::Test {
protected:
    Model hc;
    usb_hcd_entry *entry = &usb_hcd_table[0];
    int frames_per_key = 1;   // model ticks before each key is read

    void SetUp() override { usb_world_reset(); }

    virtual bool reset_controller() = 0;
    virtual bool probe_controller() = 0;

    bool start()
    {
        if (!reset_controller() || !probe_controller()) return false;
        usb_hcd_count = 1;
        return true;
    }

    uint8_t key()
    {
        for (int i = 0; i < frames_per_key; i++) hc.tick();
        return get_usb_keycode();
    }

    static bool printed(const std::string &line) { return usb_printed(line); }
    static std::string lines() { return usb_printed_text(); }

    void expect_clean() { EXPECT_TRUE(hc.violations.empty()) << hc.violations.front(); }

    // A short answer completes the read with what came, and the transfer's
    // status stage still runs: the keyboard is set up, and nothing failed.
    void expect_short_read_completes(const short_read_case &c)
    {
        fake_device kb = make_keyboard(USB_SPEED_LOW);
        kb.short_answers.push_back({USB_DT_DEVICE << 8, 18, c.sent, 1});
        hc.attach(1, kb);
        ASSERT_TRUE(start()) << lines();
        EXPECT_EQ(usb_keyboard_total, 1) << lines();
        EXPECT_EQ(kb.short_answers[0].times, 0) << "the short answer was given";
        int reads = (int)std::count_if(kb.requests.begin(), kb.requests.end(), [](const usb_setup_packet &s) {
            return s.bRequest == 6 && s.wValue == USB_DT_DEVICE << 8 && s.wLength == 18;
        });
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(kb.status_stages, (int)kb.requests.size()) << "every transfer ran its status stage";
        bool failed = std::any_of(printed_lines.begin(), printed_lines.end(), [](const std::string &l) {
            return l.find("transfer failed") != std::string::npos;
        });
        EXPECT_FALSE(failed) << lines();
        kb.reports.push_back({0, 0, 0x05, 0, 0, 0, 0, 0});
        EXPECT_EQ(key(), 0x05);
        expect_clean();
    }
};
