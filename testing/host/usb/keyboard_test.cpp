// Boot keyboard reports turned into key presses: new presses only, held
// keys and modifiers give nothing, roll-over reports keep the previous
// report, the ring keeps seven keys, and controllers are served in order.
#include <gtest/gtest.h>

#include <vector>

#include "platform/dma.h"
#include "usb_devices.h"
#include "usb_world.h"

namespace {

struct report_case {
    const char *name;
    std::vector<bytes> reports;
    std::vector<uint8_t> keys;   // delivered, in order
};

// Feeds reports as a driver does: the previous report is replaced only
// when the processing says so.
std::vector<uint8_t> deliver(usb_hcd_entry *hcd, const std::vector<bytes> &reports)
{
    // All zeroes means no key was held before the first report.
    bytes previous(8, 0);
    for (const bytes &r : reports) {
        if (process_usb_keyboard_report(hcd, r.data(), previous.data())) previous = r;
    }
    // The keys are read only after every report has been processed, so they pile up in the ring
    // and its capacity shows in the result.
    std::vector<uint8_t> keys;
    while (uint8_t k = get_usb_keycode()) keys.push_back(k);
    return keys;
}

class Reports : public ::testing::TestWithParam<report_case> {
protected:
    usb_hcd_entry *hcd = &usb_hcd_table[0];
    void SetUp() override
    {
        usb_world_reset();
        hcd->ops.driver = USB_DRIVER_NONE;
        hcd->ws = (hcd_work_area *)dma_alloc(sizeof(hcd_work_area), 64);
        usb_hcd_count = 1;
    }
};

TEST_P(Reports, OnlyNewPressesAreDelivered)
{
    EXPECT_EQ(deliver(hcd, GetParam().reports), GetParam().keys);
}

// Keyboard usage codes start at 4 for the letter A. The lower codes 1 to 3 report errors and are
// not keys.
const uint8_t A = 0x04, B = 0x05, C = 0x06;
// In the first sequence A is new, then B, then A is released, and its return counts as a new
// press: A, B, A. In the burst, keys 4 to 10 fill the seven places and 11, the eighth new key, is
// lost. New keys in one report are delivered in the order of their slots, hence B before A in the
// last case.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Reports,
    ::testing::Values(
        report_case{"second_key_while_first_held", {report({A}), report({A, B}), report({B}), report({A, B})}, {A, B, A}},
        report_case{"held_through_roll_over", {report({A}), bytes{0, 0, 1, 1, 1, 1, 1, 1}, report({A}), report({A, C})},
                    {A, C}},
        report_case{"roll_over_alone", {bytes{0, 0, 1, 1, 1, 1, 1, 1}}, {}},
        report_case{"modifier_only", {report({A}), report({A}, 0x02), report({}, 0x20)}, {A}},
        report_case{"error_codes_beside_a_key", {bytes{0, 0, 2, A, 0, 0, 0, 0}}, {A}},
        report_case{"eight_keys_in_a_burst_keep_seven",
                    {report({4, 5, 6, 7, 8, 9}), report({4, 5, 6, 7, 8, 9, 10}), bytes{0, 0, 4, 5, 6, 7, 10, 11}},
                    {4, 5, 6, 7, 8, 9, 10}},
        report_case{"release_all_then_again", {report({A, B}), report({}), report({B, A})}, {A, B, B, A}}),
    [](const auto &info) { return std::string(info.param.name); });

// A scripted driver whose poll_keys counts its calls per controller.
int polls[2];
// The subtraction gives the controller's index, which is valid because the entry passed in is an
// element of usb_hcd_table.
void count_poll(usb_hcd_entry *hcd) { polls[hcd - usb_hcd_table]++; }
int rearms;
void count_rearm(usb_hcd_entry *) { rearms++; }
// Filled by position: the ninth member polls and the tenth rearms.
const hcd_ops POLLING = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         count_poll, count_rearm, nullptr, nullptr, nullptr, nullptr};

TEST(KeyDelivery, FirstControllerIsEmptiedBeforeTheSecondIsPolled)
{
    usb_world_reset();
    install_test_driver(&POLLING);
    polls[0] = polls[1] = 0;
    for (int i = 0; i < 2; i++) {
        usb_hcd_table[i].ops.driver = USB_DRIVER_TEST;
        usb_hcd_table[i].ws = (hcd_work_area *)dma_alloc(sizeof(hcd_work_area), 64);
    }
    usb_hcd_count = 2;
    bytes none(8, 0);
    bytes first = report({A, B}), second = report({C});
    // The reports are fed in directly, with an empty previous report, so both controllers hold
    // keys before the first read.
    process_usb_keyboard_report(&usb_hcd_table[0], first.data(), none.data());
    process_usb_keyboard_report(&usb_hcd_table[1], second.data(), none.data());
    EXPECT_EQ(get_usb_keycode(), A);
    EXPECT_EQ(get_usb_keycode(), B);
    EXPECT_EQ(polls[1], 0) << "the second controller waits while the first has keys";
    EXPECT_EQ(get_usb_keycode(), C);
    EXPECT_EQ(polls[1], 1);
    EXPECT_EQ(get_usb_keycode(), 0);
    // Each of the four reads starts by polling the first controller again, including the ones that
    // returned C and nothing.
    EXPECT_EQ(polls[0], 4);

    rearms = 0;
    usb_rearm_keyboards();
    EXPECT_EQ(rearms, 2);
}

}  // namespace
