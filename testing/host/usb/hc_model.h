// What the controller models share: their registers behind a reg_script
// routed to the model's own read and write, the record of what a real
// controller would refuse, checked access to the DMA memory the driver
// hands the controller, the control transfer between its SETUP and its
// status stage, and the walk along a chain of linked schedule entries.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/dma.h"
#include "support/reg_script.h"
#include "usb_devices.h"

// A model derives from hc_model<itself> and befriends it; its private
// read(offset, width) and write(offset, width, value) answer the registers.
template <class Model>
class hc_model {
public:
    std::vector<std::string> violations;
    reg_script regs;

    hc_model()
    {
        regs.on_read = [this](uint32_t o, unsigned w) { return self()->read(o, w); };
        regs.on_write = [this](uint32_t o, unsigned w, uint32_t v) { self()->write(o, w, v); };
    }
    hc_model(const hc_model &) = delete;
    hc_model &operator=(const hc_model &) = delete;

    reg_io io() const { return regs.io(); }

protected:
    // A control transfer in progress: the device its SETUP went to (which
    // may take a new address before the status stage) and the answer its
    // data stage reads.
    struct pending_control {
        fake_device *dev = nullptr;
        uint8_t data[4096];
        uint32_t len = 0, pos = 0;
        int data_packets = 0;
    };

    // `size` bytes at bus address `phys`, or null (and a violation) when
    // they are not all DMA memory.
    template <typename T>
    T *mem(uint64_t phys, size_t size = sizeof(T))
    {
        if (phys == 0 || phys > UINT32_MAX || dma_virt((uint32_t)phys) == nullptr ||
            dma_virt((uint32_t)(phys + size - 1)) == nullptr) {
            violations.push_back("memory access outside DMA memory at " + std::to_string(phys));
            return nullptr;
        }
        return (T *)(uintptr_t)phys;
    }

    // The device with `address` behind an enabled root port (through hubs).
    template <class Port>
    static fake_device *find_behind(std::vector<Port> &ports, int count, uint8_t address)
    {
        for (int i = 0; i < count && i < (int)ports.size(); i++) {
            Port &p = ports[(size_t)i];
            if (p.dev && p.enabled) {
                if (fake_device *d = p.dev->find(address)) return d;
            }
        }
        return nullptr;
    }

    // Runs each entry of a linked schedule list: from `link`, while it is
    // neither 0 nor has `end_bit` set, the entry of `words` 32-bit words at
    // link & ~0xF goes to `run(entry, link)` (false stops the walk), and its
    // word `next_word` is the following link. At most `limit` entries, so
    // that a loop the driver built cannot hang the test.
    template <class Run>
    void walk_list(uint32_t link, uint32_t end_bit, size_t words, int next_word, int limit, Run run)
    {
        for (int guard = 0; guard < limit && link != 0 && !(link & end_bit); guard++) {
            uint32_t *e = mem<uint32_t>(link & ~0xFu, 4 * words);
            if (!e || !run(e, link)) return;
            link = e[next_word];
        }
    }

private:
    Model *self() { return static_cast<Model *>(this); }
};
