// The start-up sequence against faults it must not let through, on boards built with the
// scenario builder. GUIDs, offsets and addresses are written out here as the platform
// documents them, never taken from the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "driver/core/context.h"
#include "driver/telemetry/health_record_buffer.h"
#include "sim/firmware/gcd_model.h"
#include "sim/firmware/variables_model.h"
#include "sim/machine/devices.h"
#include "sim/protocols/pcd.h"
#include "sim/protocols/smbios.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/core/post_codes.h"
#include "tests/documented.h"
#include "uefi/dxe_services.h"

namespace {

using sim::BootResult;
using sim::ScenarioBuilder;

using core_test::PostCodes;

// Registrations of the boot whose notify function is `handler`.
std::vector<sim::RegistrationRecord> RegistrationsOf(const BootResult &r,
                                                     const std::string &handler) {
  std::vector<sim::RegistrationRecord> found;
  for (const auto &reg : r.Registrations)
    if (r.SymbolName(reg.Notify) == handler) found.push_back(reg);
  return found;
}

// ---- The order of the start-up's effects ------------------------------------------------

// When an effect happened. Firmware records carry a place in the shared order; the devices'
// records (POST codes, mailbox commands, timer reads) only a virtual time, taken after the
// access has spent its time, so a record made before the access is strictly earlier.
struct Moment {
  uint64_t Order = 0;  // 0: none
  uint64_t TimeNs = 0;
  bool Access = false;  // made by a port or memory access
};

bool Before(const Moment &a, const Moment &b) {
  if (a.Order != 0 && b.Order != 0) return a.Order < b.Order;
  if (b.Access) return a.TimeNs < b.TimeNs;
  return a.TimeNs <= b.TimeNs;
}

Moment Ordered(const sim::LogStamp &s) {
  return {s.Order, s.TimeNs, false};
}
Moment Access(uint64_t timeNs) {
  return {0, timeNs, true};
}

using Effects = std::function<std::vector<Moment>(const BootResult &)>;

// The handler's registrations, and its runs, inside the entry point.
Effects RegisteredAtEntry(std::string handler) {
  return [handler](const BootResult &r) {
    std::vector<Moment> m;
    for (const auto &reg : r.Registrations)
      if (reg.Phase == "entry" && r.SymbolName(reg.Notify) == handler) m.push_back(Ordered(reg));
    for (const auto &d : r.Dispatches)
      if (d.Phase == "entry" && r.SymbolName(d.Notify) == handler) m.push_back(Ordered(d));
    return m;
  };
}

Effects PostCode(uint8_t value) {
  return [value](const BootResult &r) {
    std::vector<Moment> m;
    for (const auto &c : r.Log<sim::PostCodeLog>().Codes)
      if (c.Value == value) m.push_back(Access(c.TimeNs));
    return m;
  };
}

std::vector<Moment> SettleWait(const BootResult &r) {
  const auto &s = r.Log<sim::SettleWaitObservation>();
  if (!s.Waited) return {};
  return {Access(s.FirstReadNs), Access(s.LastReadNs)};
}

// The SMBIOS records the driver adds in the entry point, of the given types.
Effects SmbiosAdds(std::vector<uint8_t> types) {
  return [types](const BootResult &r) {
    std::vector<Moment> m;
    for (const auto &add : r.Log<sim::SmbiosLog>().Adds)
      if (add.Phase == "entry" && std::find(types.begin(), types.end(), add.Type) != types.end())
        m.push_back(Ordered(add));
    return m;
  };
}

std::vector<Moment> SetupRewrite(const BootResult &r) {
  std::vector<Moment> m;
  for (const auto &w : r.Log<sim::VariableLog>().Writes)
    if (w.Phase == "entry" && w.Name == u"Setup") m.push_back(Ordered(w));
  return m;
}

// The NVS page, then the 48 mailbox commands.
std::vector<Moment> PmcCapture(const BootResult &r) {
  std::vector<Moment> m;
  for (const auto &page : r.Phases.front().HeldPages)
    if (page.Type == EfiACPIMemoryNVS) m.push_back({0, page.TimeNs, false});
  for (uint64_t t : r.Log<sim::PmcCaptureObservation>().CommandTimesNs) m.push_back(Access(t));
  return m;
}

std::vector<Moment> PcieWindowChange(const BootResult &r) {
  std::vector<Moment> m;
  for (const auto &c : r.Log<sim::GcdLog>().Changes)
    if (c.Phase == "entry") m.push_back(Ordered(c));
  return m;
}

// Every effect of the entry point, in the order the start-up must make them: the first half,
// then the second bracketed by its POST codes. Each step's effects must all come after the
// previous step's and before the next step's.
TEST(StartupSequence, EffectsComeInTheOrderOfTheTwoHalves) {
  const struct Step {
    const char *name;
    Effects effects;
  } steps[] = {
      {"settle wait", SettleWait},
      {"platform-ready notification", RegisteredAtEntry("PublishPlatformFviRecord")},
      {"PXE base-code notification", RegisteredAtEntry("CaptureUndiVersion")},
      {"GOP-version notification", RegisteredAtEntry("CaptureGopVersion")},
      // The reference board passes two records through: a chassis and a baseboard.
      {"SMBIOS pass-through", SmbiosAdds({3, 2})},
      {"virtual-address-change member", RegisteredAtEntry("ConvertRuntimePointers")},
      {"status-code listener", RegisteredAtEntry("BootHealthStatusListener")},
      {"Ready-to-Boot telemetry member", RegisteredAtEntry("OnReadyToBootTelemetry")},
      {"POST code 0x00", PostCode(0x00)},
      {"PCI-enumeration-complete notification", RegisteredAtEntry("ApertureWriteCombine")},
      {"\"Setup\" rewrite", SetupRewrite},
      {"memory population prompt", RegisteredAtEntry("MemoryPopulationPrompt")},
      {"PMC capture", PmcCapture},
      {"End-of-DXE boot-script member", RegisteredAtEntry("EndOfDxeBootScript")},
      {"Ready-to-Boot MTRR member", RegisteredAtEntry("OnReadyToBootMtrrs")},
      {"cache records", SmbiosAdds({7})},
      {"processor records", SmbiosAdds({4})},
      {"DMA-protection member", RegisteredAtEntry("LogDmaProtectionDisabled")},
      {"PCI Express window as runtime memory", PcieWindowChange},
      {"POST code 0x7F", PostCode(0x7F)},
  };
  const BootResult r = sim::RunBoot(sim::ReferenceScenario());
  ASSERT_TRUE(r.Faults.empty()) << r.Faults.front();

  std::vector<std::vector<Moment>> seen;
  for (const Step &step : steps) {
    std::vector<Moment> m = step.effects(r);
    EXPECT_FALSE(m.empty()) << step.name << ": no effect seen";
    seen.push_back(std::move(m));
  }
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    for (const Moment &earlier : seen[i])
      for (const Moment &later : seen[i + 1])
        EXPECT_TRUE(Before(earlier, later))
            << steps[i].name << " (order " << earlier.Order << ", " << earlier.TimeNs
            << " ns) must come before " << steps[i + 1].name << " (order " << later.Order << ", "
            << later.TimeNs << " ns)";
  }

  // Nothing else in the entry point: every ordered record it left belongs to a step above.
  std::set<uint64_t> placed;
  for (const auto &m : seen)
    for (const Moment &moment : m)
      if (moment.Order != 0) placed.insert(moment.Order);
  auto unplaced = [&](const auto &records, const char *what) {
    for (const auto &rec : records)
      if (rec.Phase == "entry")
        EXPECT_TRUE(placed.count(rec.Order))
            << what << " at order " << rec.Order << " belongs to no step";
  };
  unplaced(r.Registrations, "a registration");
  unplaced(r.Dispatches, "a handler run");
  unplaced(r.Log<sim::SmbiosLog>().Adds, "an SMBIOS Add");
  unplaced(r.Log<sim::VariableLog>().Writes, "a variable write");
  unplaced(r.Log<sim::GcdLog>().Changes, "a GCD attribute change");
  EXPECT_EQ(PostCodes(r), (std::vector<uint8_t>{0x00, 0x7F})) << "nothing else goes to port 0x80";
}

// A record of type `type`: 4-byte header, one string, then the closing zero.
std::vector<uint8_t> WholeRecord(uint8_t type, const std::string &text) {
  std::vector<uint8_t> r = {type, 4, 0xFE, 0xFF};
  r.insert(r.end(), text.begin(), text.end());
  r.push_back(0);
  r.push_back(0);
  return r;
}

// A pass-through HOB that does not hold a whole record is passed over: Add never sees it, so
// the protocol cannot read past the HOB looking for its end. Each bad payload is 8 bytes, so
// the HOB has no padding to end it by chance, and it stands once between two good records
// and once last in the list, where a read past it leaves the HOB list's memory.
TEST(StartupSequence, TruncatedSmbiosRecordHobIsPassedOver) {
  struct Case {
    const char *name;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"formatted area past the payload end", {0x80, 0x20, 0, 0, 0, 0, 0, 0}},
      {"string set without its two zero bytes", {0x80, 4, 0, 0, 'a', 'b', 'c', 'd'}},
      {"string set ending in one zero byte", {0x80, 4, 0, 0, 'a', 'b', 'c', 0}},
      {"Length below the header", {0x80, 3, 0, 0, 0, 0, 0, 0}},
      {"no payload", {}},
  };
  for (const auto &c : cases) {
    const BootResult r =
        sim::RunBoot(ScenarioBuilder()
                         .GuidHob(documented::SmbiosRecordHob, WholeRecord(0x81, "before"))
                         .GuidHob(documented::SmbiosRecordHob, c.payload)
                         .GuidHob(documented::SmbiosRecordHob, WholeRecord(0x82, "after"))
                         .GuidHob(documented::SmbiosRecordHob, c.payload)
                         .Build());
    const auto &log = r.Log<sim::SmbiosLog>();
    std::vector<uint8_t> added;
    for (const auto &add : log.Adds) added.push_back(add.Type);
    EXPECT_EQ(added, (std::vector<uint8_t>{0x81, 0x82})) << c.name;
    ASSERT_EQ(log.Records.size(), 2u) << c.name;
    EXPECT_EQ(log.Records[1].String(1), "after") << c.name;
    EXPECT_TRUE(r.Faults.empty()) << c.name << ": " << r.Faults.front();
  }
  // The smallest whole record: the header and an empty string set.
  const BootResult smallest =
      sim::RunBoot(ScenarioBuilder()
                       .GuidHob(documented::SmbiosRecordHob, {0x80, 4, 0, 0, 0, 0, 0xEE, 0xEE})
                       .Build());
  ASSERT_EQ(smallest.Log<sim::SmbiosLog>().Records.size(), 1u);
  EXPECT_EQ(smallest.Log<sim::SmbiosLog>().Records[0].Bytes.size(), 6u);
}

// ---- Single steps -------------------------------------------------------------------------

// The virtual-address change converts the one pointer the driver keeps for the runtime,
// telemetry's health-record buffer, and nothing else.
TEST(StartupSequence, VirtualAddressChangeConvertsTheHealthRecordBufferPointer) {
  const BootResult r = sim::RunBoot(sim::ReferenceScenario());
  ASSERT_EQ(r.PointerConversions.size(), 1u);
  const sim::PointerConversion &c = r.PointerConversions[0];
  EXPECT_EQ(c.Address, &HealthRecordBuffer);
  EXPECT_EQ(c.DebugDisposition, 0u);
  EXPECT_EQ(c.Phase, "virtual-address-change");
}

// EndOfDxeEvent holds the End-of-DXE event created last: the DMA-protection member when
// "SaSetup" byte 135 is 0, else the boot-script member.
TEST(StartupSequence, EndOfDxeEventIsTheLastEndOfDxeMember) {
  struct Case {
    uint8_t dmaProtectionSetting;
    const char *lastMember;
  } cases[] = {{0, "LogDmaProtectionDisabled"}, {1, "EndOfDxeBootScript"}};
  for (const auto &c : cases) {
    std::vector<uint8_t> saSetup(1091, 1);
    saSetup[135] = c.dmaProtectionSetting;
    const BootResult r = sim::RunBoot(
        ScenarioBuilder().Variable(u"SaSetup", documented::SaSetupVariable, 7, saSetup).Build());
    const auto created = RegistrationsOf(r, c.lastMember);
    ASSERT_EQ(created.size(), 1u) << c.lastMember;
    EXPECT_NE(created[0].Event, nullptr) << c.lastMember;
    EXPECT_EQ(gDriver.EndOfDxeEvent, created[0].Event) << c.lastMember;
  }
}

// The window's GCD change takes the length the PCD gives, whatever it is.
TEST(StartupSequence, PcieWindowLengthComesFromThePcd) {
  for (uint64_t length : {0x8000000ull, 0x10000000ull, 0x20000000ull}) {
    ScenarioBuilder b = ScenarioBuilder::Reference();
    b.Section<sim::PcdSpec>().values = {
        {documented::PcieWindowTokenSpace, documented::PcieWindowLengthToken, length}};
    // The second window, for the 512 MiB case.
    b.MemorySpace(documented::PcieWindowBase + 0x10000000, 0x10000000,
                  EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME,
                  EFI_MEMORY_UC);
    const BootResult r = sim::RunBoot(b.Build());
    const auto &changes = r.Log<sim::GcdLog>().Changes;
    ASSERT_EQ(changes.size(), 1u) << std::hex << length;
    EXPECT_EQ(changes[0].Base, documented::PcieWindowBase);
    EXPECT_EQ(changes[0].Length, length);
    EXPECT_EQ(changes[0].NewAttributes, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME) << std::hex << length;
    EXPECT_EQ(changes[0].Status, EFI_SUCCESS) << std::hex << length;
  }
}

// Both Ready-to-Boot members exist from UEFI 2.0 (revision 0x00020000) on, and not below.
TEST(StartupSequence, ReadyToBootMembersFromRevisionTwoPointZero) {
  struct Case {
    uint32_t revision;
    bool registered;
  } cases[] = {{0x0001000A, false}, {0x0001FFFF, false}, {0x00020000, true}, {0x00020046, true}};
  for (const auto &c : cases) {
    const BootResult r = sim::RunBoot(ScenarioBuilder::Reference().Revision(c.revision).Build());
    for (const char *handler : {"OnReadyToBootTelemetry", "OnReadyToBootMtrrs"}) {
      const auto created = RegistrationsOf(r, handler);
      EXPECT_EQ(created.size(), c.registered ? 1u : 0u)
          << handler << std::hex << " at revision " << c.revision;
    }
    EXPECT_EQ(PostCodes(r), (std::vector<uint8_t>{0x00, 0x7F})) << std::hex << c.revision;
  }
}

// No NVS page: the capture is skipped, nothing is published, and the rest of the start-up
// goes on.
TEST(StartupSequence, PageAllocationFailureSkipsTheCapture) {
  for (const ScenarioBuilder &b : {ScenarioBuilder::Reference().FailPageAllocation(1),
                                   ScenarioBuilder::Reference().FailPageAllocationsAfter(0)}) {
    const BootResult r = sim::RunBoot(b.Build());
    EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
    EXPECT_EQ(r.EntryStatus, EFI_SUCCESS);
    const auto &capture = r.Log<sim::PmcCaptureObservation>();
    EXPECT_FALSE(capture.PageAddress.has_value());
    EXPECT_EQ(capture.MailboxCommands, 0u);
    EXPECT_EQ(capture.PublishedAddress, 0u) << "the data area is not written";
    EXPECT_EQ(PostCodes(r), (std::vector<uint8_t>{0x00, 0x7F}));
    EXPECT_EQ(RegistrationsOf(r, "EndOfDxeBootScript").size(), 1u);
    EXPECT_EQ(r.Log<sim::GcdLog>().Changes.size(), 1u);
    EXPECT_EQ(r.EndedInPhase, "virtual-address-change");
  }
}

}  // namespace
