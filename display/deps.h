// Routines and globals that the display code uses but other areas define.
// Each block names its owner; the declarations use the owners' names and
// types so that the real definitions replace them at merge time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef KV_HOST
#include <unistd.h>
#endif

#include "config/keyboard.h"
#include "config/menu.h"
#include "config/options.h"
#include "engine/barrier.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "errors/badram.h"
#include "errors/error.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/membw.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/spd.h"
#include "hwinfo/temperature.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/stack_guard.h"
#include "platform/timers.h"

// ---- boot/ (boot parameters record) ----
// FIXME: boot/boot_params.h does not compile with GCC (the member
// `screen_info screen_info` changes the meaning of the type's name inside the
// record); until it does, the fields the screen set-up reads are reached
// through this view of the same record, the Linux boot protocol's zero page.
extern "C" uintptr_t boot_params_addr;

struct __attribute__((packed)) boot_video_view {
    uint8_t pad0[0x0F];
    uint8_t orig_video_isVGA;     // 0x0F
    uint16_t orig_video_points;   // 0x10
    uint16_t lfb_width;           // 0x12
    uint16_t lfb_height;          // 0x14
    uint16_t lfb_depth;           // 0x16
    uint32_t lfb_base;            // 0x18
    uint32_t lfb_size;            // 0x1C
    uint16_t cl_magic, cl_offset; // 0x20
    uint16_t lfb_linelength;      // 0x24
    uint8_t red_size, red_pos;    // 0x26
    uint8_t green_size, green_pos;
    uint8_t blue_size, blue_pos;
    uint8_t rsvd_size, rsvd_pos;
    uint8_t pad1[0x228 - 0x2E];
    uint32_t cmd_line_ptr;        // 0x228
    uint8_t pad2[0x238 - 0x22C];
    uint32_t cmdline_size;        // 0x238
};
static_assert(offsetof(boot_video_view, orig_video_isVGA) == 0x0F);
static_assert(offsetof(boot_video_view, lfb_base) == 0x18);
static_assert(offsetof(boot_video_view, lfb_linelength) == 0x24);
static_assert(offsetof(boot_video_view, blue_pos) == 0x2B);
static_assert(offsetof(boot_video_view, cmd_line_ptr) == 0x228);
static_assert(offsetof(boot_video_view, cmdline_size) == 0x238);

#define VIDEO_TYPE_VLFB 0x23
#define VIDEO_TYPE_EFI 0x70
#define VIDEO_TYPE_NONE 0xFF

// ---- platform/hw.h ----
// FIXME: CR2 (the faulting address of a page fault) has no primitive in
// platform/hw.h yet; this stands in for it until it does.
#ifdef KV_HOST
uint32_t cr2_read(void);
#else
static inline uint32_t cr2_read(void)
{
    uint32_t v;
    __asm__ __volatile__("mov %%cr2, %0" : "=r"(v));
    return v;
}
#endif

#include "boot/boot.h"
