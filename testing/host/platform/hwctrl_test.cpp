// Reset, floppy motor, cursor, and CMOS clock decoding over scripted ports.
#include <gtest/gtest.h>

#include <map>

#include "boot/boot_params.h"
#include "fakes.h"
#include "platform/hwctrl.h"
#include "platform/timers.h"
#include "support/hw_host.h"

namespace {

// Keeps only the writes, in the order they were made, so tests can compare whole sequences without
// counting status reads.
std::vector<std::pair<uint16_t, uint32_t>> port_writes()
{
    std::vector<std::pair<uint16_t, uint32_t>> out;
    for (auto &a : hw_host().log) if (a.write) out.push_back({a.port, a.value});
    return out;
}

class Hwctrl : public ::testing::Test {
protected:
    boot_params bp{};
    void SetUp() override
    {
        hw_host_reset();
        phys().clear();
        // Page 0 must exist for the warm boot flag at 0x472 to be mappable. It starts zeroed, so a
        // zero flag means nobody wrote it.
        phys().add(0, 0x1000);
        bp = {};
        boot_params_addr = (uintptr_t)&bp;
        efi_runtime_services = 0;
        clks_per_msec = 1000;
        // One step is 100000 / 1000 = 100 ms of TSC time, so timed waits expire after few steps.
        hw_host().tsc_step = 100000;
    }
};

TEST_F(Hwctrl, RebootTriesResetControlThenKeyboardThenWarmBootFlag)
{
    // 0xCF9 starts with bits 1 and 2 set, which makes their clearing visible in the first write.
    // The keyboard controller's status reads 0xFF, input buffer full, yet its reset command must
    // still go out.
    hw_host().port_read = [](uint16_t port, int) -> uint32_t { return port == 0xCF9 ? 0x0F : 0xFF; };
    // The fake ports reset nothing, so reboot runs through each method and returns.
    reboot();
    auto w = port_writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], std::make_pair((uint16_t)0xCF9, 0x0Bu));   // (0x0F & 0xF9) | 2
    EXPECT_EQ(w[1], std::make_pair((uint16_t)0xCF9, 0x0Fu));   // 0x0F | 6
    EXPECT_EQ(w[2], std::make_pair((uint16_t)0x64, 0xFEu));
    uint16_t flag;
    memcpy(&flag, phys().at(0x472, 2), 2);
    EXPECT_EQ(flag, 0x1234);
}

TEST_F(Hwctrl, AfterUefiBootNoWarmBootFlag)
{
    for (uint32_t signature : {EFI_LOADER_SIGNATURE_32, EFI_LOADER_SIGNATURE_64}) {
        bp.efi_loader_signature = signature;
        reboot();
        uint16_t flag;
        // The page is not cleared between the two signatures, so a flag written in the first round
        // would fail the second as well.
        memcpy(&flag, phys().at(0x472, 2), 2);
        EXPECT_EQ(flag, 0) << std::hex << signature;
    }
}

TEST_F(Hwctrl, RuntimeServicesFromTheSystemTable)
{
    std::vector<uint8_t> st(72, 0);
    // In the 32-bit system table layout the runtime services pointer is at offset 56.
    put32(st, 56, 0x7F001000);
    phys().add(0x7F000000, st);
    hwctrl_init();
    EXPECT_EQ(efi_runtime_services, 0u) << "a BIOS boot has none";
    bp.efi_loader_signature = EFI_LOADER_SIGNATURE_32;
    bp.efi_systab = 0x7F000000;
    hwctrl_init();
    EXPECT_EQ(efi_runtime_services, 0x7F001000u);
    // 64-bit firmware's services are 64-bit code the program cannot call.
    efi_runtime_services = 0;
    // efi_systab still points at the same table, so the signature alone must keep the pointer from
    // being taken.
    bp.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
    hwctrl_init();
    EXPECT_EQ(efi_runtime_services, 0u);
}

TEST_F(Hwctrl, FloppyAndCursor)
{
    floppy_off();
    cursor_off();
    auto w = port_writes();
    // 0x08 has all motor bits clear. CRT registers 0x0F and 0x0E hold the cursor position, and
    // 0xFFFF puts it off the visible screen.
    std::vector<std::pair<uint16_t, uint32_t>> want = {
        {0x3F2, 0x08}, {0x3D4, 0x0F}, {0x3D5, 0xFF}, {0x3D4, 0x0E}, {0x3D5, 0xFF}};
    EXPECT_EQ(w, want);
}

// A CMOS clock behind ports 0x70/0x71.
struct cmos {
    std::map<uint8_t, uint8_t> regs;
    uint8_t index = 0;
    int busy_reads = 0;   // update-in-progress reads before it clears
    void install()
    {
        hw_host().port_write = [this](uint16_t port, int, uint32_t v) {
            // The index written to 0x70 selects what the next read of 0x71 returns.
            if (port == 0x70) index = (uint8_t)v;
        };
        hw_host().port_read = [this](uint16_t port, int) -> uint32_t {
            if (port != 0x71) return 0xFF;
            // Bit 7 of register 0x0A signals an update in progress. With busy_reads = 3, three
            // reads give 0x80 and later ones 0x26.
            if (index == 0x0A) return busy_reads-- > 0 ? 0x80 : 0x26;
            // Registers a case leaves out read as 0, which is why many cases omit the time of day
            // and some the century.
            return regs.count(index) ? regs[index] : 0;
        };
    }
};

struct rtc_case {
    const char *name;
    std::map<uint8_t, uint8_t> regs;
    rtc_time expected;
    // Expected return value; the fields of expected are compared even when this is false.
    bool valid;
};

class Rtc : public Hwctrl, public ::testing::WithParamInterface<rtc_case> {};

TEST_P(Rtc, Decodes)
{
    cmos c;
    c.regs = GetParam().regs;
    c.busy_reads = 3;
    // The port handlers capture the address of c, so they must not run after it goes out of scope.
    c.install();
    rtc_time t{};
    EXPECT_EQ(rtc_get_time(&t), GetParam().valid);
    const rtc_time &e = GetParam().expected;
    EXPECT_EQ(t.year, e.year);
    EXPECT_EQ(t.month, e.month);
    EXPECT_EQ(t.day, e.day);
    EXPECT_EQ(t.hour, e.hour);
    EXPECT_EQ(t.minute, e.minute);
    EXPECT_EQ(t.second, e.second);
}

// What rtc_get_time must fill in when it rejects the clock's values, so callers still get a
// complete date.
const rtc_time FIXED = {2026, 10, 15, 11, 37, 28};

// Register 0x0B chooses the decoding: bit 1 means 24-hour, bit 2 binary instead of BCD. In 12-hour
// mode bit 7 of the hour means PM: 0x81 is 1 PM, so 13; 0x92 is 12 PM and stays 12; 0x12 is 12 AM,
// so 0. Century 0x20 with year 0x99 gives 2099.
INSTANTIATE_TEST_SUITE_P(
    Clock, Rtc,
    ::testing::Values(
        rtc_case{"bcd_24h", {{0x0B, 0x02}, {0, 0x59}, {2, 0x07}, {4, 0x23}, {7, 0x31}, {8, 0x12}, {9, 0x26}, {0x32, 0x20}},
                 {2026, 12, 31, 23, 7, 59}, true},
        rtc_case{"bcd_century_2099", {{0x0B, 0x02}, {7, 0x01}, {8, 0x01}, {9, 0x99}, {0x32, 0x20}}, {2099, 1, 1, 0, 0, 0}, true},
        rtc_case{"no_century_means_2000s", {{0x0B, 0x02}, {7, 0x05}, {8, 0x06}, {9, 0x24}}, {2024, 6, 5, 0, 0, 0}, true},
        rtc_case{"binary_24h", {{0x0B, 0x06}, {0, 30}, {2, 45}, {4, 13}, {7, 9}, {8, 3}, {9, 25}, {0x32, 20}},
                 {2025, 3, 9, 13, 45, 30}, true},
        rtc_case{"bcd_12h_pm", {{0x0B, 0x00}, {4, 0x81}, {7, 0x02}, {8, 0x02}, {9, 0x26}}, {2026, 2, 2, 13, 0, 0}, true},
        rtc_case{"bcd_12h_noon", {{0x0B, 0x00}, {4, 0x92}, {7, 0x02}, {8, 0x02}, {9, 0x26}}, {2026, 2, 2, 12, 0, 0}, true},
        rtc_case{"bcd_12h_midnight", {{0x0B, 0x00}, {4, 0x12}, {7, 0x02}, {8, 0x02}, {9, 0x26}}, {2026, 2, 2, 0, 0, 0}, true},
        rtc_case{"month_13", {{0x0B, 0x02}, {7, 0x01}, {8, 0x13}, {9, 0x26}}, FIXED, false},
        rtc_case{"day_0", {{0x0B, 0x02}, {7, 0x00}, {8, 0x01}, {9, 0x26}}, FIXED, false},
        rtc_case{"seconds_60", {{0x0B, 0x02}, {0, 0x60}, {7, 0x01}, {8, 0x01}, {9, 0x26}}, FIXED, false},
        rtc_case{"year_1979", {{0x0B, 0x02}, {7, 0x01}, {8, 0x01}, {9, 0x79}, {0x32, 0x19}}, FIXED, false},
        rtc_case{"no_clock_all_ones", {{0x0B, 0xFF}, {0, 0xFF}, {2, 0xFF}, {4, 0xFF}, {7, 0xFF}, {8, 0xFF}, {9, 0xFF}, {0x32, 0xFF}},
                 FIXED, false}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Hwctrl, StuckUpdateFlagDoesNotHang)
{
    cmos c;
    c.regs = {{0x0B, 0x02}, {7, 0x01}, {8, 0x01}, {9, 0x26}};
    // Far more busy reads than any sensible wait would make, so the wait must give up by itself
    // and then read the date anyway.
    c.busy_reads = 1 << 30;
    c.install();
    rtc_time t{};
    EXPECT_TRUE(rtc_get_time(&t));
    EXPECT_EQ(t.year, 2026);
}

}  // namespace
