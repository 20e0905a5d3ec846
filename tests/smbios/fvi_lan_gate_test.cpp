// The LAN gate device: the gate register and the +0x60 register of 00:1F.5's block answer
// aligned 32-bit reads; every other access is a fault, as on the board.
#include "tests/smbios/fvi_fixture.h"

namespace fvi_test {
namespace {

TEST(FviLanGateDevice, OnlyAligned32BitReadsOfItsRegisters) {
  sim::Machine machine;
  std::vector<sim::LanGateRead> reads;
  machine.AttachMmio(0xFE001E44, 4,
                     std::make_shared<sim::LanGateRegister>(machine, 0xFE001E44, 0x11, reads));
  machine.AttachMmio(0xFE400000, 0x1000,
                     std::make_shared<sim::LanGateRegister>(machine, 0xFE400060, 0x7FFF, reads));
  EXPECT_EQ(machine.MmioLoad(0xFE001E44, 4), 0x11u);
  EXPECT_EQ(machine.MmioLoad(0xFE400060, 4), 0x7FFFu);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].Address, 0xFE400060u);
  EXPECT_TRUE(machine.Faults().empty());

  struct Case {
    const char *name;
    uint64_t address;
    int width;
    bool write;
  } faults[] = {
      {"16-bit read of the gate", 0xFE001E44, 2, false},
      {"write to the gate", 0xFE001E44, 4, true},
      {"8-bit read of the block register", 0xFE400060, 1, false},
      {"another offset of the block", 0xFE400064, 4, false},
      {"the block's first register", 0xFE400000, 4, false},
  };
  for (const auto &c : faults) {
    SCOPED_TRACE(c.name);
    const size_t before = machine.Faults().size();
    if (c.write)
      machine.MmioStore(c.address, c.width, 0);
    else
      machine.MmioLoad(c.address, c.width);
    EXPECT_EQ(machine.Faults().size(), before + 1);
  }
  EXPECT_EQ(reads.size(), 2u) << "a refused access reached the register";
}

TEST(FviLanGateDevice, BlockDecodesWhereBar0PointsWithoutItsLowBits) {
  struct Case {
    const char *name;
    uint32_t bar0;
    std::optional<uint64_t> block;
  } cases[] = {
      {"aligned", 0xFE400000, 0xFE400000},
      {"low bits set", 0xFE400ABC, 0xFE400000},
      {"no BAR0", 0, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b;
    OpenLanGate(b, c.bar0);
    b.GuidHob(documented::SettleWaitHob);
    const sim::BootResult r = sim::RunBoot(b.Build());
    EXPECT_EQ(r.Log<sim::LanGateLog>().BlockBase, c.block);
  }
}

// An open gate with nothing behind it is a scenario the driver's read must fault on: the
// verdict warns of it before the fault.
TEST(FviLanGateDevice, OpenGateWithoutBar0IsWarnedOf) {
  struct Case {
    const char *name;
    bool open, bar0;
    bool warned;
  } cases[] = {
      {"open, no BAR0", true, false, true},
      {"open, BAR0", true, true, false},
      {"closed, no BAR0", false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b;
    if (c.bar0) OpenLanGate(b);
    b.Section<sim::LanGateSpec>().registerValue = c.open ? 0 : 1;
    const sim::BootResult r = sim::RunBoot(b.Build());
    bool warned = false;
    for (const auto &w : r.Log<sim::ScenarioWarningLog>().Warnings)
      warned |= w.Field == "machine.lan_gate";
    EXPECT_EQ(warned, c.warned);
  }
}

}  // namespace
}  // namespace fvi_test
