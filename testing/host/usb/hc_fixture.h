// The set-up every controller driver test shares: the USB world back at
// its start-up state, a model of the controller, the first controller
// entry, and starting the controller as the controller search does (reset,
// then probe, then the entry counts). A test class names how its driver is
// reset and probed, and how many frames pass before a key is read.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "usb/usb.h"
#include "usb_world.h"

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
};
