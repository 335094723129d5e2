// SMBus controllers: the PCI search and set-up of each family over a
// scripted configuration space, SPD reads with DDR4 and DDR5 page selection
// over a scripted controller with SPD devices, and bounded waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/memory_list.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/smbus.h"
#include "hwinfo/spd.h"
#include "platform/quirks.h"
#include "platform/timers.h"
#include "smbus_model.h"
#include "support/hw_host.h"
#include "world.h"

namespace {

// Exercises the SMBus controller search and the SPD reads with no hardware: m answers
// configuration space and port accesses, while bus, or a bare reg_script, plays the controller's
// registers. Tests of the search add PCI functions to m, call wire() where the block must answer,
// then smbus_find_controller() or print_spd_startup_info(), and look at the global smbus. Tests of
// single reads skip the search and hand smbus_read_spd() a controller built by controller(). The
// globals set here outlive a test, so SetUp resets them before each one.
class Smbus : public testing::Test {
protected:
    fake_machine m;
    smbus_model bus;
    uint16_t base = 0;
    void SetUp() override
    {
        hw_host_reset();
        phys().clear();
        screen_reset();
        // A calibrated clock that advances a millisecond per reading, so
        // the waits end after a few polls.
        clks_per_msec = 1000;
        hw_host().tsc_step = 100;
        quirk = quirk_t{};
        dmi_memory_device_type = 0;
        imc.family = 0;
        smbus = smbus_controller{};
    }
    // The rate is a global, so it goes back to zero instead of staying at 1000 for tests outside
    // this fixture.
    void TearDown() override { clks_per_msec = 0; }

    // The controller's register block on I/O ports base..base+15.
    void wire(uint16_t at)
    {
        // The handlers look up base at each access, so a later call moves the window. With base
        // 0x700, port 0x703 reaches the model as offset 3; ports outside the window read all ones
        // and swallow writes.
        base = at;
        m.other_read = [this](uint16_t port, int) -> uint32_t {
            if (port >= base && port < base + 16) return bus.read(port - base);
            return 0xFFFFFFFFu;
        };
        m.other_write = [this](uint16_t port, int, uint32_t v) {
            if (port >= base && port < base + 16) bus.write(port - base, v);
        };
        m.install();
    }
    smbus_controller controller(uint8_t mem_type, uint32_t id = 0x80867113)
    {
        // The accesses go straight to the model through bus.io(), so these tests need no wire().
        // The two 0xFF bytes start the page state as unknown, which makes the first DDR4 or DDR5
        // read select its page even if that is page 0. The upper half of id is the vendor, which
        // decides how a DDR5 page is written.
        return smbus_controller{id, 0x700, 0, 1, 3, 0, 0xFF, 0xFF, mem_type, bus.io()};
    }
};

TEST_F(Smbus, Piix4OnThePcMachineWithBlankSpdsFindsNoModule)
{
    // QEMU's pc: the PIIX4 power-management function at 00:01.3 with the
    // SMBus base at register 0x90, and eight blank SPD EEPROMs.
    auto &pm = m.add(0, 1, 3, 0x8086, 0x7113);
    // Bit 0 is a flag and not part of the address: 0x701 must come out as base 0x700.
    fake_machine::set32(pm, 0x90, 0x701);
    wire(0x700);
    for (uint8_t a = 0x50; a < 0x58; a++) bus.add(a, smbus_model::EEPROM);
    EXPECT_EQ(print_spd_startup_info(), 0);
    EXPECT_EQ(smbus.id, 0x80867113u);
    EXPECT_EQ(smbus.base, 0x700);
    EXPECT_EQ(smbus.dev, 1);
    EXPECT_EQ(smbus.fun, 3);
    // Blank EEPROMs do answer, with zeros. The read count shows that each slot was tried and
    // rejected for its content, not passed over.
    for (uint8_t a = 0x50; a < 0x58; a++) EXPECT_GE(bus.count(true, a), 1u) << std::hex << (int)a;
    for (const spd_record &r : spd_slot_cache) EXPECT_FALSE(r.present);
    EXPECT_EQ(screen_row(11), std::string(80, ' '));
}

TEST_F(Smbus, Ich9OnQ35IsEnabledAndItsStatusCleared)
{
    auto &lpc = m.add(0, 0x1F, 3, 0x8086, 0x2930);
    fake_machine::set16(lpc, 0x04, 0x0000);
    fake_machine::set16(lpc, 0x20, 0x0701);
    fake_machine::set8(lpc, 0x40, 0x01);
    wire(0x700);
    // The model clears the bits that are written as ones, so 0x42 loses bit 1 only if the search
    // writes it back. Bit 6 lies outside the mask checked below.
    bus.sts = 0x42;
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(smbus.base, 0x700);
    EXPECT_EQ(smbus.id, 0x80862930u);
    EXPECT_EQ(lpc[0x04] & 1, 1) << "I/O space enabled";
    EXPECT_EQ(lpc[0x40], 0x05) << "host configuration bit 2 set";
    EXPECT_EQ(bus.sts & 0x1F, 0) << "stale status cleared";

    // With DDR5 modules the host configuration is left alone.
    fake_machine::set8(lpc, 0x40, 0x01);
    dmi_memory_device_type = 0x22;
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(lpc[0x40], 0x01);
}

TEST_F(Smbus, SearchSkipsFunctionsWithoutADeviceAndUnusableBases)
{
    // Vendor answers but the device id is all ones; then a PIIX4 whose base
    // register is empty; then the usable one on bus 0x80.
    auto &ghost = m.add(0, 2, 0, 0x8086, 0xFFFF);
    (void)ghost;
    m.add(0, 3, 0, 0x8086, 0x7113);
    auto &good = m.add(0x80, 4, 0, 0x1106, 0x3372);
    (void)good;
    // This function shares device 4, function 0 with the controller on bus 0x80 and only lends it
    // the register at 0xD0, where 0x0501 gives base 0x500. Its vendor id keeps it from being taken
    // for a controller itself.
    auto &via_bar = m.add(0, 4, 0, 0x1234, 0x0001);   // the BAR is read from bus 0
    fake_machine::set16(via_bar, 0xD0, 0x0501);
    wire(0x500);
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(smbus.id, 0x11063372u);
    EXPECT_EQ(smbus.bus, 0x80);
    EXPECT_EQ(smbus.base, 0x500);

    m.devs.clear();
    m.add(0, 5, 0, 0x10DE, 0x0064);   // NVIDIA, base register 0x50 empty
    EXPECT_FALSE(smbus_find_controller());
    // The earlier search left 0x11063372 here. A failed search must clear it, or later reads would
    // go to a controller that is gone.
    EXPECT_EQ(smbus.id, 0u);
    EXPECT_EQ(get_spd(0, 0), 0xFF) << "no controller: every read fails";
}

// Registers behind an index and data port pair: a write to 0xCD6 picks the register, a read of
// 0xCD7 returns it. A register missing from the map reads 0xFF.
struct pm_regs {
    std::map<uint8_t, uint8_t> r;
    uint8_t index = 0;
};

TEST_F(Smbus, AmdSouthbridgeRevisionsAndFchBases)
{
    pm_regs pm;
    // Takes the place of wire(), so the SMBus model is not reachable in this test. The handlers
    // hold pm by reference and see a new register map at once.
    auto wire_pm = [&] {
        m.other_write = [&](uint16_t port, int, uint32_t v) {
            if (port == 0xCD6) pm.index = (uint8_t)v;
        };
        m.other_read = [&](uint16_t port, int) -> uint32_t {
            if (port == 0xCD7) return pm.r.count(pm.index) ? pm.r[pm.index] : 0xFF;
            return 0xFFFFFFFFu;
        };
        m.install();
    };
    // Each case fills all three sources, so device and revision alone choose among them. Registers
    // 0x2D and 0x2C form 0x0B21, hence 0x0B20; in the FCH pair 0x01 gives the high byte 0x0B and
    // the 0x11 in 0x00 adds nothing to the base. Revisions 0x3D and 0x3E sit on either side of one
    // limit.
    struct {
        uint16_t vid, did;
        uint8_t rev;
        uint16_t want;
    } cases[] = {
        {0x1002, 0x4385, 0x3D, 0x0B00},   // configuration register 0x90
        {0x1002, 0x4385, 0x3E, 0x0B20},   // power-management registers 0x2C/0x2D
        {0x1022, 0x780B, 0x14, 0x0B20},
        {0x1022, 0x780B, 0x42, 0x0B00},   // revision 0x42: the FCH registers
        {0x1D94, 0x790B, 0x00, 0x0B00},
    };
    for (auto &c : cases) {
        m.devs.clear();
        auto &d = m.add(0, 0x14, 0, c.vid, c.did);
        fake_machine::set8(d, 0x08, c.rev);
        fake_machine::set16(d, 0x90, 0x0B01);
        pm.r = {{0x2C, 0x21}, {0x2D, 0x0B}, {0x00, 0x11}, {0x01, 0x0B}};
        wire_pm();
        ASSERT_TRUE(smbus_find_controller()) << std::hex << c.did << " rev " << (int)c.rev;
        EXPECT_EQ(smbus.base, c.want) << std::hex << c.did << " rev " << (int)c.rev;
    }

    // An implausible power-management base goes on searching.
    m.devs.clear();
    auto &sb = m.add(0, 0x14, 0, 0x1002, 0x4385);
    fake_machine::set8(sb, 0x08, 0x40);
    // The pair reads 0xFFE1, which would put the base at 0xFFE0.
    pm.r = {{0x2C, 0xE1}, {0x2D, 0xFF}};
    wire_pm();
    EXPECT_FALSE(smbus_find_controller());

    // Newer Zen families hide the registers: the base comes from the ACPI
    // MMIO block.
    m.devs.clear();
    m.add(0, 0x14, 0, 0x1022, 0x790B);
    pm.r = {};
    wire_pm();
    imc.family = 0x8210;
    phys().add(0xFED80300, {0x01, 0x0B, 0x00, 0x00});
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(smbus.base, 0x0B00);
    // The MMIO block still holds a good base, so failure here shows that it is consulted only for
    // certain families.
    imc.family = 0x8060;   // not hidden there: all ones is no base
    EXPECT_FALSE(smbus_find_controller());
}

TEST_F(Smbus, ServerWorksWaitsAfterEachStartAndTheQuirkRunsFirst)
{
    // A lambda converts to a plain function pointer only without captures, so the counter has to
    // be static, and is zeroed by hand because it survives the test.
    static int quirk_calls;
    quirk_calls = 0;
    quirk.flags = QUIRK_BEFORE_SPD;
    quirk.process = [] { quirk_calls++; };
    auto &d = m.add(0, 0x0F, 0, 0x1166, 0x0201);
    fake_machine::set16(d, 0x90, 0x0581);
    wire(0x580);
    ASSERT_TRUE(smbus_find_controller());
    EXPECT_EQ(quirk_calls, 1);
    EXPECT_EQ(smbus.extra_delay, 1600);
    EXPECT_EQ(smbus.base, 0x580);
}

TEST_F(Smbus, ByteReadAndItsFailures)
{
    // Slot n answers at address 0x50 + n, so this is slot 2.
    smbus_model::device &d = bus.add(0x52, smbus_model::EEPROM);
    d.mem[7] = 0x5A;
    smbus_controller c = controller(0);
    EXPECT_EQ(smbus_read_spd(c, 2, 7), 0x5A);
    EXPECT_EQ(bus.transfers.back().protocol, 2) << "byte data";
    EXPECT_EQ(smbus_read_spd(c, 3, 7), 0xFF) << "nobody at 0x53";
    EXPECT_EQ(smbus_read_spd(c, 8, 7), 0xFF) << "no slot 8";
    size_t sent = bus.transfers.size();
    EXPECT_EQ(smbus_read_spd(c, 2, 0x107), 0xFF) << "no pages without DDR4 or DDR5 modules";
    EXPECT_EQ(bus.transfers.size(), sent) << "and no read of byte 7 in its place";

    size_t before = bus.transfers.size();
    bus.sts = 0x10;
    bus.stuck_status = true;
    EXPECT_EQ(smbus_read_spd(c, 2, 7), 0xFF);
    EXPECT_EQ(bus.transfers.size(), before) << "no start with a status that cannot be cleared";

    bus.stuck_status = false;
    bus.sts = 0;
    // Keep this case last: the first start sets hung in the model, nothing here resets it, and
    // each later read would find the controller busy.
    bus.stuck_busy = true;
    uint64_t t0 = hw_host().tsc;
    EXPECT_EQ(smbus_read_spd(c, 2, 7), 0xFF);
    uint64_t waited_ms = (hw_host().tsc - t0) / clks_per_msec;
    EXPECT_GE(waited_ms, 50u) << "a busy controller gets its time";
    EXPECT_LT(waited_ms, 200u) << "and no more";
}

TEST_F(Smbus, Ddr4ReadsChangeThePageOnlyWhenNeeded)
{
    smbus_model::device &d = bus.add(0x50, smbus_model::EE1004);
    // Byte 300 is offset 44 of page 1 (300 - 256). Reading 0, 300, 301 and 5 therefore selects
    // page 0, page 1, nothing, then page 0 again.
    d.mem[0] = 0x23, d.mem[5] = 0x05, d.mem[300] = 0xAB, d.mem[301] = 0xCD;
    smbus_controller c = controller(0x1A);
    EXPECT_EQ(smbus_read_spd(c, 0, 0), 0x23);
    EXPECT_EQ(smbus_read_spd(c, 0, 300), 0xAB);
    EXPECT_EQ(smbus_read_spd(c, 0, 301), 0xCD);
    EXPECT_EQ(smbus_read_spd(c, 0, 5), 0x05);
    // Page 0 at the first read (the state was unknown), then 1 and back.
    EXPECT_EQ(bus.count(false, 0x36), 2u);
    EXPECT_EQ(bus.count(false, 0x37), 1u);
    EXPECT_EQ(c.cur_page, 0);
}

TEST_F(Smbus, Ddr5HubPagesPerModule)
{
    for (uint8_t a : {0x50, 0x51}) {
        smbus_model::device &d = bus.add(a, smbus_model::HUB);
        // The same offset in the next page differs by 128 (128 * 7 modulo 256), and the same byte
        // in the other module by 1, so a read from a neighbouring page or the wrong module shows.
        // Byte 520 is page 4, offset 8.
        for (int i = 0; i < 1024; i++) d.mem[i] = (uint8_t)(i * 7 + a);
    }
    smbus_controller c = controller(0x22, 0x10221234);   // not Intel: byte-data page writes
    EXPECT_EQ(smbus_read_spd(c, 0, 520), (uint8_t)(520 * 7 + 0x50));
    EXPECT_EQ(smbus_read_spd(c, 0, 521), (uint8_t)(521 * 7 + 0x50));
    EXPECT_EQ(bus.count(false, 0x50, 11), 1u) << "one page write for one page of one module";
    EXPECT_EQ(smbus_read_spd(c, 1, 520), (uint8_t)(520 * 7 + 0x51));
    EXPECT_EQ(bus.count(false, 0x51, 11), 1u) << "the same page of another module is selected again";
    EXPECT_EQ(smbus_read_spd(c, 0, 3), (uint8_t)(3 * 7 + 0x50));
    EXPECT_EQ(bus.count(false, 0x50, 11), 2u);
    for (const auto &t : bus.transfers) {
        if (!t.read && t.cmd == 11) EXPECT_EQ(t.protocol, 2) << "byte data";
    }

    // Intel controllers write the page register with a process call.
    smbus_controller intel = controller(0x22, 0x80867A23);
    // The earlier byte-data page writes must go, or the loop below would reject them. The model
    // takes the page from d0 under either protocol, so only the recorded protocol tells them
    // apart.
    bus.transfers.clear();
    EXPECT_EQ(smbus_read_spd(intel, 1, 130), (uint8_t)(130 * 7 + 0x51));
    ASSERT_EQ(bus.count(false, 0x51, 11), 1u);
    for (const auto &t : bus.transfers) {
        if (!t.read && t.cmd == 11) EXPECT_EQ(t.protocol, 4) << "process call";
    }
}

TEST_F(Smbus, BusyHubIsReadAnywayAfterItsTries)
{
    smbus_model::device &d = bus.add(0x50, smbus_model::HUB);
    d.mem[200] = 0x77;
    d.busy_after_page = 3;
    smbus_controller c = controller(0x22, 0x10221234);
    EXPECT_EQ(smbus_read_spd(c, 0, 200), 0x77);
    EXPECT_EQ(bus.count(true, 0x50, 48), 4u) << "three busy answers, then ready";

    // The model loads this count at a page change, so the next read must leave page 1: byte 300 is
    // in page 2. That byte is zero, which cannot be mistaken for the 0xFF of a failed read.
    d.busy_after_page = 1000;
    bus.transfers.clear();
    EXPECT_EQ(smbus_read_spd(c, 0, 300), d.mem[300]);
    EXPECT_LE(bus.count(true, 0x50, 48), 25u);
    EXPECT_GE(bus.count(true, 0x50, 48), 2u);
}

TEST_F(Smbus, HubRegistersOnlyForDdr5)
{
    smbus_model::device &d = bus.add(0x53, smbus_model::HUB);
    d.regs[49] = 0x90;
    d.regs[50] = 0x01;
    smbus = controller(0x22);
    // The controller itself says DDR5, so the zero below shows that this global is what decides.
    // Unlike an SPD read, a refused register read gives 0, not 0xFF.
    dmi_memory_device_type = 0x1A;
    EXPECT_EQ(get_spd_hub_register(3, 49), 0);
    EXPECT_TRUE(bus.transfers.empty()) << "no bus traffic for DDR4";
    dmi_memory_device_type = 0x22;
    EXPECT_EQ(get_spd_hub_register(3, 49), 0x90);
    EXPECT_EQ(get_spd_hub_register(3, 50), 0x01);
    EXPECT_EQ(bus.count(false, 0x53, 11), 0u) << "registers need no page";
}

TEST_F(Smbus, Ddr5ModuleDecodesOverTheBus)
{
    if (!refs_present()) GTEST_SKIP() << "reference data " << refs_dir() << " is absent";
    std::vector<uint8_t> img = read_bytes(refs_dir() + "/spd/arduino_spd/ddr5_Kingston_KF552C40-16.bin");
    ASSERT_EQ(img.size(), 1024u);
    auto &lpc = m.add(0, 0x1F, 3, 0x8086, 0x7A23);
    fake_machine::set16(lpc, 0x20, 0xEFA1);
    wire(0xEFA0);
    // Address 0x51 is slot 1, hence the cache index and the slot number on the screen.
    bus.add(0x51, smbus_model::HUB, img);
    dmi_memory_device_type = 0x22;
    EXPECT_EQ(print_spd_startup_info(), 1);
    const spd_record &r = spd_slot_cache[1];
    ASSERT_TRUE(r.present);
    EXPECT_FALSE(r.crc_bad);
    EXPECT_EQ(r.freq, 5200);
    EXPECT_STREQ(r.part_number, "KF552C40-16");
    EXPECT_EQ(screen_row(13).substr(0, 44), " - Slot 1: 16GB DDR5-5200 XMP - Kingston KF5");
}

TEST_F(Smbus, AliAndNvidiaReadsAreBounded)
{
    reg_script ali;
    ali.regs[4] = 0x42;
    // Writing the status register clears it.
    ali.on_write = [&ali](uint32_t off, unsigned, uint32_t v) { ali.regs[off] = off == 0 ? 0 : v; };
    smbus_controller c{0x10B97101, 0x800, 0, 3, 0, 0, 0xFF, 0xFF, 0, ali.io()};
    EXPECT_EQ(smbus_read_spd(c, 1, 9), 0x42);
    // 0xA3 is address 0x51 shifted left by one with the read bit set: slot 1. The byte number goes
    // to offset 7.
    EXPECT_EQ(ali.written_to(3), std::vector<uint32_t>{0xA3});
    EXPECT_EQ(ali.written_to(7), std::vector<uint32_t>{9});
    // Offsets other than the status now read 0, so a data byte taken despite the busy bit would
    // give 0 instead of 0xFF.
    ali.on_read = [](uint32_t off, unsigned) -> uint32_t { return off == 0 ? 0x08 : 0; };
    EXPECT_EQ(smbus_read_spd(c, 1, 9), 0xFF) << "busy forever";

    reg_script nv;
    nv.regs[4] = 0x24;
    nv.on_write = [&nv](uint32_t off, unsigned, uint32_t v) { nv.regs[off] = off == 0 ? 0 : v; };
    smbus_controller n{0x10DE0064, 0x800, 0, 3, 0, 0, 0xFF, 0xFF, 0, nv.io()};
    EXPECT_EQ(smbus_read_spd(n, 0, 2), 0x24);
    EXPECT_EQ(smbus_read_spd(n, 0, 0x100), 0xFF) << "one page only";
    // The data register was loaded with 0x24 and read correctly above, so 0xFF now means that the
    // status at offset 1 overrides the data.
    nv.regs[1] = 0x10;
    EXPECT_EQ(smbus_read_spd(n, 0, 2), 0xFF) << "error status";
}

}  // namespace
