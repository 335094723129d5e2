/*
 * Picks the fields the USB code needs out of raw descriptor bytes and keeps nothing between calls.
 * The three configuration walks share usb_next_descriptor: each starts behind the configuration
 * header and ends on a match, a full output or a null. Where the interface matters, an interface
 * descriptor sets the state by which the endpoints after it are judged, because endpoints follow
 * the interface they belong to. Hub descriptors of both kinds go through parse_hub_common, while
 * the string and packet-size functions stand alone.
 */
#include "usb/descriptors.h"

#include "lib/bytes.h"
#include "usb/usb.h"

namespace {

constexpr uint32_t CONFIG_HEADER_LEN = 9;
constexpr uint8_t EP_DIR_IN = 0x80;
constexpr uint8_t EP_NUM_MASK = 0x0F;
constexpr uint8_t EP_TYPE_MASK = 0x03;
constexpr uint8_t EP_TYPE_BULK = 2;
constexpr uint8_t EP_TYPE_INTERRUPT = 3;

// The length test makes the later cast to the descriptor struct stay inside the descriptor;
// usb_next_descriptor has already shown that the descriptor lies inside the buffer.
bool is_interface(const uint8_t *d) { return d[0] >= sizeof(usb_interface_descriptor) && d[1] == USB_DT_INTERFACE; }
bool is_endpoint(const uint8_t *d) { return d[0] >= sizeof(usb_endpoint_descriptor) && d[1] == USB_DT_ENDPOINT; }

}  // namespace

// Moves *pos only on success: with len 34 and *pos 9, a length byte of 9 returns buf + 9 and
// leaves *pos at 18. After a null, *pos still names the place where the walk stopped.
const uint8_t *usb_next_descriptor(const uint8_t *buf, uint32_t len, uint32_t *pos)
{
    uint32_t at = *pos;
    // Testing at >= len first keeps len - at from wrapping. Two bytes must remain, for the length
    // and the type.
    if (at >= len || len - at < 2) return nullptr;
    uint8_t dlen = buf[at];
    // A length of 0 would leave the position where it is and make the callers loop forever.
    if (dlen < 2 || dlen > len - at) return nullptr;
    *pos = at + dlen;
    return buf + at;
}

int usb_find_boot_keyboards(const uint8_t *cfg, uint32_t len, usb_keyboard_iface *out, int room,
                            usb_descriptor_visitor visit, void *ctx)
{
    int found = 0;
    bool open = false;
    uint32_t pos = CONFIG_HEADER_LEN;
    while (found < room) {
        const uint8_t *d = usb_next_descriptor(cfg, len, &pos);
        if (d == nullptr) break;
        if (is_interface(d)) {
            if (visit) visit(d, ctx);
            const usb_interface_descriptor *i = (const usb_interface_descriptor *)d;
            open = i->bInterfaceClass == USB_CLASS_HID && i->bInterfaceSubClass == 1 && i->bInterfaceProtocol == 1;
            // The number goes into the slot before the keyboard counts. If no matching endpoint
            // follows, found stays put and the next boot keyboard overwrites it.
            if (open) out[found].iface = i->bInterfaceNumber;
        } else if (is_endpoint(d)) {
            if (visit) visit(d, ctx);
            const usb_endpoint_descriptor *e = (const usb_endpoint_descriptor *)d;
            if (open && (e->bEndpointAddress & EP_DIR_IN) && (e->bmAttributes & EP_TYPE_MASK) == EP_TYPE_INTERRUPT) {
                out[found].ep_num = e->bEndpointAddress & EP_NUM_MASK;
                out[found].max_packet = get_le16(d + 4);
                out[found].poll_interval = e->bInterval;
                found++;
                // Closing the interface here keeps a second interrupt IN endpoint of it from being
                // taken for another keyboard.
                open = false;
            }
        }
    }
    return found;
}

bool usb_find_interrupt_in(const uint8_t *cfg, uint32_t len, usb_interrupt_ep *out, usb_descriptor_visitor visit,
                           void *ctx)
{
    uint32_t pos = CONFIG_HEADER_LEN;
    while (const uint8_t *d = usb_next_descriptor(cfg, len, &pos)) {
        if (!is_endpoint(d)) continue;
        if (visit) visit(d, ctx);
        const usb_endpoint_descriptor *e = (const usb_endpoint_descriptor *)d;
        if ((e->bEndpointAddress & EP_DIR_IN) && (e->bmAttributes & EP_TYPE_MASK) == EP_TYPE_INTERRUPT) {
            out->ep_num = e->bEndpointAddress & EP_NUM_MASK;
            out->attributes = e->bmAttributes;
            out->max_packet = get_le16(d + 4);
            out->poll_interval = e->bInterval;
            return true;
        }
    }
    return false;
}

// On false, *out may hold the fields of a candidate that lacked one of its endpoints, so it is
// meaningful only after true.
bool usb_find_drive_interface(const uint8_t *cfg, uint32_t len, usb_drive_iface *out)
{
    bool candidate = false, have_in = false, have_out = false;
    uint32_t pos = CONFIG_HEADER_LEN;
    while (const uint8_t *d = usb_next_descriptor(cfg, len, &pos)) {
        if (is_interface(d)) {
            const usb_interface_descriptor *i = (const usb_interface_descriptor *)d;
            candidate = i->bInterfaceClass == USB_CLASS_MASS_STORAGE && i->bInterfaceSubClass == 6 &&
                        i->bInterfaceProtocol == 0x50;
            if (candidate) {
                out->iface = i->bInterfaceNumber;
                out->alt_setting = i->bAlternateSetting;
                // Each matching interface descriptor, alternate settings included, starts afresh,
                // so the two endpoints cannot come from different settings.
                have_in = have_out = false;
            }
        } else if (candidate && is_endpoint(d)) {
            const usb_endpoint_descriptor *e = (const usb_endpoint_descriptor *)d;
            if ((e->bmAttributes & EP_TYPE_MASK) != EP_TYPE_BULK) continue;
            if (e->bEndpointAddress & EP_DIR_IN) {
                out->in_ep = e->bEndpointAddress & EP_NUM_MASK;
                out->in_max_packet = get_le16(d + 4);
                have_in = true;
            } else {
                out->out_ep = e->bEndpointAddress & EP_NUM_MASK;
                out->out_max_packet = get_le16(d + 4);
                have_out = true;
            }
            if (have_in && have_out) return true;
        }
    }
    return false;
}

// The fields both hub descriptors share, from their common first seven
// bytes; false unless the buffer and the descriptor's own length hold the
// whole descriptor of the expected type.
static bool parse_hub_common(const uint8_t *buf, uint32_t len, uint32_t size, uint8_t type, usb_hub_fields *out)
{
    if (len < size || buf[0] < size || buf[1] != type) return false;
    const usb_hub_descriptor *h = (const usb_hub_descriptor *)buf;
    out->port_count = h->bNbrPorts;
    out->power_switching = get_le16(buf + 3) & 3;
    out->power_on_delay = h->bPwrOn2PwrGood;
    return true;
}

bool usb_parse_hub_descriptor(const uint8_t *buf, uint32_t len, usb_hub_fields *out)
{
    if (!parse_hub_common(buf, len, sizeof(usb_hub_descriptor), USB_DT_HUB, out)) return false;
    // Example: characteristics of 0x0069 give (0x69 >> 5) & 3 = 3 here and 0x69 & 3 = 1 for
    // power_switching.
    out->tt_think_time = (get_le16(buf + 3) >> 5) & 3;
    return true;
}

bool usb_parse_ss_hub_descriptor(const uint8_t *buf, uint32_t len, usb_hub_fields *out)
{
    if (!parse_hub_common(buf, len, sizeof(usb_ss_hub_descriptor), USB_DT_SS_HUB, out)) return false;
    out->tt_think_time = 0;
    return true;
}

int usb_string_to_ascii(const uint8_t *buf, uint32_t len, char *out, int room)
{
    if (room <= 0) return 0;
    out[0] = '\0';
    if (len < 4 || buf[0] < 4 || buf[1] != USB_DT_STRING) return 0;
    // The shorter of the descriptor's own length and the bytes received bounds the loop. With
    // buf[0] = 18 and len = 8, only the three units at 2, 4 and 6 are read.
    uint32_t end = buf[0] < len ? buf[0] : len;
    int n = 0;
    // i + 1 < end leaves out an odd last byte, and room - 1 keeps a place for the NUL.
    for (uint32_t i = 2; i + 1 < end && n < room - 1; i += 2) {
        uint16_t unit = get_le16(buf + i);
        if (unit >= 0x20 && unit <= 0x7E) out[n++] = (char)unit;
    }
    while (n > 0 && out[n - 1] == ' ') n--;
    out[n] = '\0';
    return n;
}

bool usb_max_packet0_valid(int speed, uint8_t value)
{
    // An unknown speed has no valid value.
    switch (speed) {
    case USB_SPEED_SUPER: return value == 9;
    case USB_SPEED_LOW: return value == 8;
    case USB_SPEED_FULL:
    case USB_SPEED_HIGH: return value == 8 || value == 16 || value == 32 || value == 64;
    default: return false;
    }
}
