#include "driver/mtrr/ready_to_boot.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "driver/board/board.h"
#include "driver/core/identifiers.h"
#include "driver/core/services.h"
#include "driver/mtrr/register_access.h"
#include "sim/mtrr/ready_to_boot_platform.h"
#include "tests/mtrr/mtrr_fixture.h"
#include "uefi/protocols/mp_services.h"

namespace {

using namespace mtrr_test;

// The reference board's processors at Ready to Boot: four of them, 39 address bits, ten
// variable pairs and some fixed registers set.
struct Scenario : sim::mtrr::ReadyToBootScenario {
  Scenario() {
    Processors = 4;
    DefType = 0xC00;
    Fixed = {0x0606060606060606, 0x0606060606060606, 0, 0x0505050505050505};
  }
  void SetPairs(const std::vector<MtrrVariablePair> &pairs) {
    Variable.clear();
    for (const auto &p : pairs) Variable.push_back({p.Base, p.Mask});
  }
};

// The platform, with the result of StartupAllAPs checked: blocking, all processors at once.
class Platform : public sim::mtrr::ReadyToBootPlatform {
 public:
  using ReadyToBootPlatform::ReadyToBootPlatform;
  sim::Machine &Machine() { return Board(); }
  const std::vector<EFI_EVENT> &Closed() const { return ClosedEvents(); }
  unsigned Startups() const {
    for (const auto &call : StartupCalls()) {
      EXPECT_FALSE(call.SingleThread);
      EXPECT_FALSE(call.WaitEventGiven);
      EXPECT_EQ(call.Timeout, 0u);
      EXPECT_FALSE(call.FailedListAsked);
      EXPECT_TRUE(call.LoadsTheImage);
      EXPECT_TRUE(call.BspHoldsArgument);
    }
    return unsigned(StartupCalls().size());
  }
};

MtrrVariablePair P39(uint64_t base, uint64_t length, MemoryType type) {
  return Pair(base, length, type, 39);
}

const std::vector<MtrrVariablePair> kBootRegisters = {
    P39(0, 2 * GiB, WB), P39(4 * GiB, 4 * GiB, WB), P39(8 * GiB, 2 * GiB, WB),
    P39(0xFF000000, 16 * MiB, WP), P39(0xC0000000, 256 * MiB, WC)};

Scenario Reference() {
  Scenario s;
  s.SetPairs(kBootRegisters);
  s.GraphicsAperture = 0xC0000000;
  s.UpperMemoryLimit = 10 * GiB;
  return s;
}

const std::vector<MtrrVariablePair> kReferenceResult = {
    P39(2 * GiB, 2 * GiB, UC),   P39(128 * GiB, 128 * GiB, UC), P39(64 * GiB, 64 * GiB, UC),
    P39(32 * GiB, 32 * GiB, UC), P39(16 * GiB, 16 * GiB, UC),   P39(12 * GiB, 4 * GiB, UC),
    P39(10 * GiB, 2 * GiB, UC),  P39(256 * GiB, 256 * GiB, UC)};

TEST(ReadyToBoot, WorkedExamplesEndIdenticalOnEveryProcessor) {
  struct Case {
    const char *name;
    Scenario scenario;
    uint64_t defType;
    std::vector<MtrrVariablePair> variable;
  };
  std::vector<Case> cases;
  cases.push_back({"reference: apertures UC, WB default, eight UC registers", Reference(), 0xC06,
                   kReferenceResult});
  {
    Scenario s = Reference();
    s.Variable.pop_back();  // no WC register
    s.Vcnt = 4;
    cases.push_back(
        {"four registers: the captured default type is kept",
         s,
         0xC00,
         {P39(0, 2 * GiB, WB), P39(8 * GiB, 2 * GiB, WB), P39(4 * GiB, 4 * GiB, WB), {0, 0}}});
  }
  {
    Scenario s = Reference();
    s.UpperMemoryLimit = 12 * GiB;
    s.ApertureConfig = 1;
    std::vector<MtrrVariablePair> expected = kReferenceResult;
    expected[5] = expected[6] = {0, 0};
    cases.push_back(
        {"WB extended to 16 GiB in one call; the UC window changes nothing", s, 0xC06, expected});
  }
  for (const Case &c : cases) {
    Platform platform(c.scenario);
    OnReadyToBootMtrrs(reinterpret_cast<EFI_EVENT>(0x1234), nullptr);
    EXPECT_EQ(platform.Closed(), std::vector<EFI_EVENT>{reinterpret_cast<EFI_EVENT>(0x1234)})
        << c.name;
    EXPECT_EQ(platform.Startups(), 1u) << c.name;
    const auto faults = platform.Machine().Faults();
    EXPECT_TRUE(faults.empty()) << c.name << ": " << faults.front();
    for (unsigned cpu = 0; cpu < c.scenario.Processors; ++cpu) {
      const auto regs = platform.Capture(cpu);
      EXPECT_EQ(regs.DefType, c.defType) << c.name << " cpu " << cpu;
      EXPECT_EQ(regs.Fixed, c.scenario.Fixed) << c.name << " cpu " << cpu;
      for (unsigned i = 0; i < c.scenario.Vcnt; ++i) {
        const MtrrVariablePair want =
            i < c.variable.size() ? c.variable[i] : MtrrVariablePair{0, 0};
        EXPECT_EQ(regs.Variable[i].Base, want.Base) << c.name << " cpu " << cpu << " slot " << i;
        EXPECT_EQ(regs.Variable[i].Mask, want.Mask) << c.name << " cpu " << cpu << " slot " << i;
      }
    }
  }
}

TEST(ReadyToBoot, FailuresLeaveEveryProcessorAndTheEventAsTheyWere) {
  struct Case {
    const char *name;
    Scenario scenario;
    EFI_STATUS status;
  };
  std::vector<Case> cases;
  {
    Scenario s = Reference();
    s.CpuidMtrr = false;
    cases.push_back({"no MTRRs", s, EFI_UNSUPPORTED});
  }
  {
    Scenario s = Reference();
    // A 4 KiB register inside the 16 KiB units of a fixed register: the rebuild cannot say
    // it below 1 MiB, with either default type. (No aperture retype runs first: a retype
    // rebuilds the registers from a map whose first MiB is left to the fixed registers.)
    s.SetPairs(
        {kBootRegisters[0], kBootRegisters[1], kBootRegisters[2], P39(0x80000, 4 * KiB, UC)});
    cases.push_back({"map edge inside a fixed-register unit", s, EFI_UNSUPPORTED});
  }
  {
    // The UC request for [256 GiB, 512 GiB) lies beyond 36 address bits: refused, and so is
    // the whole computation.
    Scenario s = Reference();
    s.AddressWidth = 36;
    for (auto &p : s.Variable) p.Mask &= (1ull << 36) - 1;
    s.ApertureConfig = 1;
    cases.push_back({"aperture-configuration window beyond the address width", s, EFI_UNSUPPORTED});
  }
  for (Case &c : cases) {
    Platform platform(c.scenario);
    std::vector<sim::MtrrRegisterImage> before;
    for (unsigned cpu = 0; cpu < c.scenario.Processors; ++cpu)
      before.push_back(platform.Capture(cpu));
    EXPECT_EQ(ReprogramMtrrsAtReadyToBoot(reinterpret_cast<EFI_EVENT>(0x99)), c.status) << c.name;
    EXPECT_TRUE(platform.Closed().empty()) << c.name;
    EXPECT_EQ(platform.Startups(), 0u) << c.name;
    EXPECT_TRUE(platform.Machine().Faults().empty()) << c.name;
    for (unsigned cpu = 0; cpu < c.scenario.Processors; ++cpu) {
      const auto after = platform.Capture(cpu);
      EXPECT_EQ(after.DefType, before[cpu].DefType) << c.name;
      EXPECT_EQ(after.Variable, before[cpu].Variable) << c.name;
    }
  }
}

TEST(ReadyToBoot, WithoutMpServicesOnlyTheBootProcessorChanges) {
  Scenario s = Reference();
  s.MpServices = false;
  Platform platform(s);
  OnReadyToBootMtrrs(reinterpret_cast<EFI_EVENT>(0x77), nullptr);
  EXPECT_EQ(platform.Closed().size(), 1u);
  EXPECT_EQ(platform.Capture(0).DefType, 0xC06u);
  for (unsigned cpu = 1; cpu < s.Processors; ++cpu)
    EXPECT_EQ(platform.Capture(cpu).DefType, 0xC00u);
  EXPECT_TRUE(platform.Machine().Faults().empty());
}

// The effective types RetypeBootApertures leaves at the top window and at 0xC0000000.
std::pair<uint8_t, uint8_t> TypesAfterRetype(const Scenario &s) {
  Platform platform(s);
  MtrrSettings image = {};
  CaptureMtrrSettings(&image);
  RetypeBootApertures(&image);
  EXPECT_TRUE(platform.Machine().Faults().empty());
  const auto oracle = ImageOf(image, s.AddressWidth, s.Vcnt);
  return {sim::mtrr::EffectiveType(oracle, 0xFF000000),
          sim::mtrr::EffectiveType(oracle, 0xC0000000)};
}

TEST(RetypeBootApertures, ChangesOnlyRegistersThatMatchBaseAndEffectiveType) {
  struct Case {
    const char *name;
    Scenario scenario;
    uint8_t top, aperture;
  };
  std::vector<Case> cases;
  cases.push_back({"both retyped", Reference(), UC, UC});
  {
    Scenario s = Reference();
    s.GraphicsAperture.reset();
    cases.push_back({"no graphics device: only the top window can match", s, UC, WC});
  }
  {
    Scenario s = Reference();
    s.GraphicsAperture = 0xD0000000;
    cases.push_back({"aperture elsewhere", s, UC, WC});
  }
  {
    Scenario s = Reference();
    const MtrrVariablePair wt = P39(0xFF000000, 16 * MiB, WT);  // a later slot makes it WT
    s.Variable.push_back({wt.Base, wt.Mask});
    cases.push_back({"top window not WP in effect", s, WT, UC});
  }
  {
    Scenario s = Reference();
    const MtrrVariablePair wp = P39(0xFE000000, 32 * MiB, WP);
    s.Variable[3] = {wp.Base, wp.Mask};
    cases.push_back({"WP register not at the top window", s, WP, UC});
  }
  {
    Scenario s = Reference();
    const MtrrVariablePair wt = P39(0xC0000000, 256 * MiB, WT);
    s.Variable[4] = {wt.Base, wt.Mask};
    cases.push_back({"aperture register not WC", s, UC, WT});
  }
  for (const Case &c : cases) {
    const auto [top, aperture] = TypesAfterRetype(c.scenario);
    EXPECT_EQ(top, c.top) << c.name;
    EXPECT_EQ(aperture, c.aperture) << c.name;
  }
}

TEST(ReadyToBoot, UpperMemoryLimitKeepsBits20To38) {
  struct Case {
    uint64_t raw, limit;
  } cases[] = {
      {0x312345678, 0x312300000}, {0xFFFFFFFFFFFFFFFF, 0x7FFFF00000}, {0x00000000000FFFFF, 0}};
  for (const auto &c : cases) {
    Scenario s = Reference();
    s.UpperMemoryLimit = c.raw;
    Platform platform(s);
    EXPECT_EQ(ReadUpperMemoryLimit(), c.limit);
  }
}

TEST(EffectiveTypeAt, ReadsTheLiveRegistersOfThisProcessor) {
  Scenario s = Reference();
  s.DefType = 0xC06;
  s.Fixed[2] = 0x0000000001010101;  // [0xA0000, 0xB0000) WC
  s.SetPairs({P39(0, 4 * GiB, WB), P39(1 * GiB, 1 * GiB, WT), P39(3 * GiB / 2, GiB / 4, UC),
              P39(3 * GiB, 256 * MiB, WC), P39(0, 1 * MiB, UC)});
  Platform platform(s);
  struct Case {
    uint64_t address;
    MemoryType type;
  } cases[] = {{0xA0000, WC},     {0xB0000, UC}, {0x50000, WB} /* fixed byte */,
               {GiB / 2, WB},     {1 * GiB, WT}, {3 * GiB / 2, UC},
               {7 * GiB / 4, WT}, {3 * GiB, WC}, {8 * GiB, WB} /* default */};
  for (const auto &c : cases)
    EXPECT_EQ(EffectiveTypeAt(c.address), c.type) << std::hex << c.address;
  platform.Machine().Bsp().SetMsr(IA32_MTRR_DEF_TYPE, 0x406);  // E clear
  EXPECT_EQ(EffectiveTypeAt(GiB / 2), UC);
  platform.Machine().Bsp().SetMsr(IA32_MTRR_DEF_TYPE, 0x806);  // FE clear: variable below 1 MiB
  EXPECT_EQ(EffectiveTypeAt(0xA0000), UC);
  EXPECT_EQ(EffectiveTypeAt(0x100000), WB);
}

}  // namespace
