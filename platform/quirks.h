// Platform quirks: at most one chipset, board or CPU peculiarity, recognised
// once at start-up and acted on by the stage it affects.
#pragma once

#include <stdint.h>

enum : uint16_t {
    QUIRK_NONE = 0x001,
    QUIRK_BEFORE_USB = 0x002,     // the USB scan calls `process` first
    QUIRK_NO_SMP = 0x004,         // run on one CPU
    QUIRK_BEFORE_SPD = 0x010,     // the SPD display calls `process` first
    QUIRK_BEFORE_BENCH = 0x040,   // the speed measurement calls `process` first
    QUIRK_BEFORE_TEMP = 0x080,    // the CPU temperature set-up calls `process` first
    QUIRK_L3_FIXED = 0x100,       // marker: the L3 size was corrected
};

struct quirk_t {
    uint32_t id;         // 0 = none
    uint16_t flags;
    uint16_t root_vid;   // PCI 0:0.0
    uint16_t root_did;
    void (*process)(void);
};

extern quirk_t quirk;

void quirks_init(void);
