// USB boot keyboards: completed reports become key presses in each
// controller's ring, and get_key takes them one at a time. Only presses are
// delivered: no releases, no modifier state, no repeat.
#include "usb/usb.h"

namespace {

constexpr int RING_SIZE = 8;
constexpr int REPORT_FIRST_KEY = 2;
constexpr int REPORT_LEN = 8;

bool was_down(const uint8_t *previous, uint8_t code)
{
    for (int j = REPORT_FIRST_KEY; j < REPORT_LEN; j++) {
        if (previous[j] == code) return true;
    }
    return false;
}

}  // namespace

bool process_usb_keyboard_report(usb_hcd_entry *hcd, const uint8_t *report, const uint8_t *previous)
{
    hcd_work_area *ws = hcd->ws;
    int error_codes = 0;
    for (int i = REPORT_FIRST_KEY; i < REPORT_LEN; i++) {
        uint8_t code = report[i];
        if (code < 4) {
            // 1..3: roll-over and error codes, 0: no key.
            if (code != 0) error_codes++;
            continue;
        }
        if (was_down(previous, code)) continue;
        int head = ws->kbd_head & (RING_SIZE - 1);
        int next = (head + 1) & (RING_SIZE - 1);
        if (next != (ws->kbd_tail & (RING_SIZE - 1))) {
            ws->kbd_ring[head] = code;
            ws->kbd_head = (int8_t)next;
        }
    }
    // A roll-over report says nothing about which keys are down: keeping the
    // previous report stops keys held through it from coming again.
    return error_codes < REPORT_LEN - REPORT_FIRST_KEY;
}

uint8_t get_usb_keycode(void)
{
    int count = usb_hcd_count < USB_MAX_HCDS ? usb_hcd_count : USB_MAX_HCDS;
    for (int i = 0; i < count; i++) {
        usb_hcd_entry *hcd = &usb_hcd_table[i];
        if (hcd->ws == nullptr) continue;
        if (hcd->ops->poll_keys) hcd->ops->poll_keys(hcd);
        hcd_work_area *ws = hcd->ws;
        int tail = ws->kbd_tail & (RING_SIZE - 1);
        if (tail != (ws->kbd_head & (RING_SIZE - 1))) {
            uint8_t code = ws->kbd_ring[tail];
            ws->kbd_tail = (int8_t)((tail + 1) & (RING_SIZE - 1));
            return code;
        }
    }
    return 0;
}

void usb_rearm_keyboards(void)
{
    int count = usb_hcd_count < USB_MAX_HCDS ? usb_hcd_count : USB_MAX_HCDS;
    for (int i = 0; i < count; i++) {
        usb_hcd_entry *hcd = &usb_hcd_table[i];
        if (hcd->ws != nullptr && hcd->ops->rearm_keys) hcd->ops->rearm_keys(hcd);
    }
}
