#include "driver/mtrr/ready_to_boot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/services.h"
#include "driver/mtrr/register_access.h"
#include "driver/telemetry/telemetry.h"
#include "sim/firmware/firmware.h"
#include "sim/mtrr/ready_to_boot_platform.h"
#include "tests/mtrr/mtrr_fixture.h"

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

// The platform, with what the real firmware logged of the Ready-to-Boot MTRR handler checked.
class Platform : public sim::mtrr::ReadyToBootPlatform {
 public:
  explicit Platform(const Scenario &s) : ReadyToBootPlatform(s) {
    EXPECT_EQ(EntryStatus(), EFI_SUCCESS);
    EXPECT_NE(MtrrEvent(), nullptr) << "the start-up registers OnReadyToBootMtrrs";
    Board().Bsp().AddMsrWriteObserver([this](sim::Processor &, uint32_t, uint64_t, uint64_t) {
      ++bsp_writes_;
      last_bsp_write_ns_ = Board().NowNs();
    });
  }
  sim::Machine &Machine() { return Board(); }

  // The events the driver created that are closed now but were open at the last Snapshot.
  void Snapshot() { open_ = OpenEvents(); }
  std::vector<EFI_EVENT> Closed() {
    std::vector<EFI_EVENT> closed;
    for (EFI_EVENT e : open_)
      if (!Firmware().EventIsOpen(e)) closed.push_back(e);
    return closed;
  }

  // StartupAllAPs calls, each checked: blocking (the model refuses a WaitEvent without a
  // record), all processors at once, no time limit, no failed-processor list, the procedure
  // that loads the image, on every application processor; and the boot processor already
  // held the image handed to the others: it wrote no MSR once the call had started, and
  // every application processor, which loaded the argument, ends with its registers.
  unsigned Startups() {
    const auto calls = MpServices().Startups();
    std::vector<unsigned> aps;
    for (unsigned i = 1; i < Board().ProcessorCount(); ++i) aps.push_back(i);
    for (const auto &call : calls) {
      EXPECT_TRUE(call.AllAps);
      EXPECT_FALSE(call.SingleThread);
      EXPECT_EQ(call.TimeoutUs, 0u);
      EXPECT_FALSE(call.FailedCpuListAsked);
      EXPECT_EQ(call.Procedure, reinterpret_cast<const void *>(&ApplyMtrrSettingsOnAp));
      EXPECT_EQ(call.Processors, aps);
      EXPECT_EQ(call.Status, EFI_SUCCESS);
      EXPECT_GT(bsp_writes_, 0u);
      EXPECT_LE(last_bsp_write_ns_, call.StartNs);
      const auto bsp = Capture(0);
      for (unsigned cpu : aps) {
        const auto ap = Capture(cpu);
        EXPECT_EQ(ap.DefType, bsp.DefType) << "cpu " << cpu;
        EXPECT_EQ(ap.Fixed, bsp.Fixed) << "cpu " << cpu;
        EXPECT_EQ(ap.Variable, bsp.Variable) << "cpu " << cpu;
      }
    }
    return unsigned(calls.size());
  }

 private:
  std::vector<EFI_EVENT> OpenEvents() {
    std::vector<EFI_EVENT> open;
    for (const auto &r : Firmware().Registrations())
      if (r.Event != nullptr && Firmware().EventIsOpen(r.Event)) open.push_back(r.Event);
    return open;
  }
  std::vector<EFI_EVENT> open_;
  uint64_t bsp_writes_ = 0, last_bsp_write_ns_ = 0;
};

// The Ready-to-Boot notify functions the firmware ran since `from` (an index into its
// dispatch log), by name, with the TPL they ran at.
std::vector<std::pair<std::string, EFI_TPL>> ReadyToBootDispatches(Platform &platform,
                                                                   size_t from) {
  std::vector<std::pair<std::string, EFI_TPL>> ran;
  const auto &log = platform.Firmware().Dispatches();
  for (size_t i = from; i < log.size(); ++i) {
    const auto &d = log[i];
    if (d.Trigger != sim::TriggerKind::EventGroup ||
        !GuidEqual(d.TriggerGuid, EFI_EVENT_GROUP_READY_TO_BOOT))
      continue;
    const char *name = d.Notify == reinterpret_cast<const void *>(&OnReadyToBootMtrrs)
                           ? "OnReadyToBootMtrrs"
                       : d.Notify == reinterpret_cast<const void *>(&OnReadyToBootTelemetry)
                           ? "OnReadyToBootTelemetry"
                           : "other";
    ran.push_back({name, d.Tpl});
  }
  return ran;
}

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
    platform.Snapshot();
    const size_t dispatched = platform.Firmware().Dispatches().size();
    ASSERT_EQ(platform.SignalReadyToBoot(), 2u) << c.name << ": telemetry, then MTRRs";
    EXPECT_EQ(ReadyToBootDispatches(platform, dispatched),
              (std::vector<std::pair<std::string, EFI_TPL>>{
                  {"OnReadyToBootTelemetry", TPL_CALLBACK}, {"OnReadyToBootMtrrs", TPL_CALLBACK}}))
        << c.name;
    // The MTRR handler closed its event, and no event but a Ready-to-Boot handler's own was
    // closed.
    const std::vector<EFI_EVENT> closed = platform.Closed();
    EXPECT_NE(std::find(closed.begin(), closed.end(), platform.MtrrEvent()), closed.end())
        << c.name;
    for (EFI_EVENT e : closed) {
      const bool readyToBootMember = std::any_of(
          platform.Firmware().Registrations().begin(), platform.Firmware().Registrations().end(),
          [&](const sim::RegistrationRecord &r) {
            return r.Event == e && r.HasGuid && GuidEqual(r.Guid, EFI_EVENT_GROUP_READY_TO_BOOT);
          });
      EXPECT_TRUE(readyToBootMember) << c.name;
    }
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
    platform.Snapshot();
    EXPECT_EQ(ReprogramMtrrsAtReadyToBoot(platform.MtrrEvent()), c.status) << c.name;
    EXPECT_TRUE(platform.Closed().empty()) << c.name;
    EXPECT_TRUE(platform.Firmware().EventIsOpen(platform.MtrrEvent())) << c.name;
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
  platform.SignalReadyToBoot();
  EXPECT_FALSE(platform.Firmware().EventIsOpen(platform.MtrrEvent()));
  EXPECT_EQ(platform.Startups(), 0u);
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
