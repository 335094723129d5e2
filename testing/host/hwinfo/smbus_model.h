// A scripted PIIX4/ICH-style SMBus host controller with SPD devices on its
// bus: plain 256-byte EEPROMs, DDR4 EE1004 EEPROMs (two pages selected by
// writes to addresses 0x36/0x37) and DDR5 SPD hubs (1024 bytes in eight
// 128-byte pages chosen through register MR11, a busy flag in MR48 after a
// page change, the temperature in MR49/MR50).
//
// A transaction runs when the start bit is written; the status register
// then shows done, or the device error bit for an address nobody answers.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "hwinfo/smbus.h"
#include "platform/regs.h"
#include "support/reg_script.h"

struct smbus_model {
    enum kind { EEPROM, EE1004, HUB };
    struct device {
        kind k = EEPROM;
        std::vector<uint8_t> mem = std::vector<uint8_t>(1024, 0);
        uint8_t page = 0;        // HUB: MR11
        int busy_reads = 0;      // HUB: MR48 reads that still show busy after a page change
        int busy_after_page = 0;
        uint8_t regs[128] = {};  // HUB: its registers
    };
    struct transfer {
        uint8_t addr;
        bool read;
        uint8_t cmd;
        int protocol;   // (HST_CNT >> 2) & 7
        uint8_t d0;
    };

    std::map<uint8_t, device> devices;   // by 7-bit address
    int ee1004_page = 0;
    std::vector<transfer> transfers;
    bool stuck_busy = false;   // a started transaction never finishes
    bool hung = false;
    bool stuck_status = false; // the status bits cannot be cleared
    uint8_t sts = 0, cnt = 0, cmd = 0, slva = 0, d0 = 0, d1 = 0;

    reg_script script;
    smbus_model();
    reg_io io() const { return script.io(); }

    uint32_t read(uint32_t offset);
    void write(uint32_t offset, uint32_t value);

    device &add(uint8_t addr, kind k, const std::vector<uint8_t> &bytes = {});
    // Transfers of one kind: page selections, reads of a device.
    size_t count(bool read, uint8_t addr, int cmd = -1) const;

private:
    void run();
};

inline smbus_model::smbus_model()
{
    script.on_read = [this](uint32_t offset, unsigned) { return read(offset); };
    script.on_write = [this](uint32_t offset, unsigned, uint32_t value) { write(offset, value); };
}

inline smbus_model::device &smbus_model::add(uint8_t addr, kind k, const std::vector<uint8_t> &bytes)
{
    device &d = devices[addr];
    d = device{};
    d.k = k;
    for (size_t i = 0; i < bytes.size() && i < d.mem.size(); i++) d.mem[i] = bytes[i];
    return d;
}

inline size_t smbus_model::count(bool read, uint8_t addr, int command) const
{
    size_t n = 0;
    for (const transfer &t : transfers) n += t.read == read && t.addr == addr && (command < 0 || t.cmd == command);
    return n;
}

inline uint32_t smbus_model::read(uint32_t offset)
{
    switch (offset) {
    case SMB_HST_STS: return sts | (hung ? SMB_STS_BUSY : 0);
    case SMB_HST_CNT: return cnt;
    case SMB_HST_CMD: return cmd;
    case SMB_XMIT_SLVA: return slva;
    case SMB_HST_D0: return d0;
    case SMB_HST_D1: return d1;
    default: return 0xFF;
    }
}

inline void smbus_model::write(uint32_t offset, uint32_t value)
{
    uint8_t v = (uint8_t)value;
    switch (offset) {
    case SMB_HST_STS:
        if (!stuck_status) sts &= (uint8_t)~v;
        break;
    case SMB_HST_CNT:
        cnt = v & (uint8_t)~SMB_CNT_START;
        if (v & SMB_CNT_START) run();
        break;
    case SMB_HST_CMD: cmd = v; break;
    case SMB_XMIT_SLVA: slva = v; break;
    case SMB_HST_D0: d0 = v; break;
    case SMB_HST_D1: d1 = v; break;
    default: break;
    }
}

inline void smbus_model::run()
{
    uint8_t addr = slva >> 1;
    bool rd = slva & 1;
    int protocol = (cnt >> 2) & 7;
    transfers.push_back({addr, rd, cmd, protocol, d0});
    if (stuck_busy) {
        hung = true;
        return;
    }
    // EE1004 page selection: a write to 0x36 or 0x37 reaches every DDR4 SPD.
    if (!rd && (addr == 0x36 || addr == 0x37)) {
        ee1004_page = addr - 0x36;
        sts |= 0x02;
        return;
    }
    auto it = devices.find(addr);
    if (it == devices.end()) {
        sts |= 0x04;   // nobody acknowledged the address
        return;
    }
    device &d = it->second;
    if (d.k == HUB) {
        if (!rd && cmd == 11) {
            d.page = d0 & 7;
            d.busy_reads = d.busy_after_page;
        } else if (rd && (cmd & 0x80)) {
            d0 = d.mem[d.page * 128 + (cmd & 0x7F)];
        } else if (rd) {
            d0 = d.regs[cmd & 0x7F];
            if (cmd == 48 && d.busy_reads > 0) {
                d0 |= 0x08;
                d.busy_reads--;
            }
        }
    } else if (rd) {
        d0 = d.mem[(d.k == EE1004 ? ee1004_page * 256 : 0) + cmd];
    }
    sts |= 0x02;
}
