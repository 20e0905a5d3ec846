// The start-up sequence, booted on simulated boards built with the scenario builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/core/entry.h"
#include "sim/firmware/gcd_model.h"
#include "sim/firmware/variables_model.h"
#include "sim/machine/devices.h"
#include "sim/protocols/rsc_handler.h"
#include "sim/protocols/smbios.h"
#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "sim/scenario/scenario.h"
#include "tests/core/post_codes.h"
#include "tests/documented.h"
#include "uefi/protocols/smbios.h"

namespace {

using sim::BootResult;
using sim::ScenarioBuilder;

using core_test::PostCodes;

// Turns each registration into a "handler@TPL" string in registration order. A handler registered
// twice appears twice, which the ordering and counting tests rely on.
std::vector<std::string> Registered(const BootResult &r) {
  std::vector<std::string> names;
  for (const auto &reg : r.Registrations)
    names.push_back(r.SymbolName(reg.Notify) + "@" + std::to_string(reg.Tpl));
  return names;
}

// Handler and phase must match in the same dispatch. One match is enough, so this doesn't show how
// many times the handler ran.
bool RanInPhase(const BootResult &r, const std::string &handler, const std::string &phase) {
  return std::any_of(r.Dispatches.begin(), r.Dispatches.end(), [&](const auto &d) {
    return r.SymbolName(d.Notify) == handler && d.Phase == phase;
  });
}

// Returns the first write with that name, or null when there is none. The pointer refers into the
// log held by the boot result, so that result must be a named object that outlives the pointer,
// not a temporary.
const sim::VariableWrite *FindWrite(const BootResult &r, const std::u16string &name) {
  for (const auto &w : r.Log<sim::VariableLog>().Writes)
    if (w.Name == name) return &w;
  return nullptr;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t fill) {
  return std::vector<uint8_t>(n, fill);
}

// The sum of the UEFI attribute bits non-volatile (1), boot-service access (2) and runtime access
// (4).
constexpr uint32_t kNvBsRt = 7;

TEST(Startup, ReferenceBoardBootsCleanly) {
  const BootResult r = sim::RunBoot(sim::ReferenceScenario());
  EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
  EXPECT_TRUE(r.EntryReturned);
  EXPECT_EQ(r.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(PostCodes(r), (std::vector<uint8_t>{0x00, 0x7F}));
  EXPECT_TRUE(r.Log<sim::SettleWaitObservation>().Waited);
  EXPECT_GT(r.Log<sim::SettleWaitObservation>().ElapsedTicks, documented::SettleWaitTicks);
  EXPECT_TRUE(r.Log<sim::SettleWaitObservation>().InterruptsMaskedThroughout);
  EXPECT_TRUE(r.Log<sim::SettleWaitObservation>().InterruptsEnabledAfter);
  ASSERT_TRUE(r.Log<sim::PmcCaptureObservation>().PageAddress.has_value());
  EXPECT_LE(*r.Log<sim::PmcCaptureObservation>().PageAddress + 4095, 0xFFFFFFFFull);
  EXPECT_TRUE(r.Log<sim::PmcCaptureObservation>().Published);
  ASSERT_EQ(r.Log<sim::PmcCaptureObservation>().Values.size(), 48u);
  EXPECT_EQ(r.Log<sim::PmcCaptureObservation>().Values[0], 0x00010001u)
      << "answer for offset 0x1000 from the scenario";
  EXPECT_EQ(r.Log<sim::PmcCaptureObservation>().Values[47], 0xCAFEF00Du)
      << "answer for offset 0x1164 from the scenario";
  EXPECT_EQ(r.Log<sim::PmcCaptureObservation>().Values[6], 0x50001030u)
      << "value 6 is offset 0x1030";
  ASSERT_EQ(r.Log<sim::GcdLog>().Changes.size(), 1u);
  EXPECT_EQ(r.Log<sim::GcdLog>().Changes[0].Base, 0xC0000000u);
  EXPECT_EQ(r.Log<sim::GcdLog>().Changes[0].Length, 0x10000000u);
  EXPECT_NE(r.Log<sim::GcdLog>().Changes[0].NewAttributes & EFI_MEMORY_RUNTIME, 0u);
  EXPECT_EQ(r.Log<sim::GcdLog>().Changes[0].Status, EFI_SUCCESS);
  ASSERT_NE(FindWrite(r, u"Setup"), nullptr) << "the reference board has SetupRewriteHob";
  EXPECT_EQ(FindWrite(r, u"Setup")->Size, 3013u);
  EXPECT_EQ(FindWrite(r, u"Setup")->Attributes, kNvBsRt);
  // The firmware's two records, two passed through, six cache and two processor records,
  // then the platform firmware-version record.
  EXPECT_EQ(r.Log<sim::SmbiosLog>().Records.size(), 13u);
  // The driver keeps one pool block at the end of the boot, the board-health record's buffer
  // it works with inside ExitBootServices; that and the NVS page stay by design.
  ASSERT_EQ(r.Phases.back().HeldBlocks.size(), 1u);
  ASSERT_NE(r.KeptBecause(r.Phases.back().HeldBlocks[0]), nullptr);
  EXPECT_EQ(r.KeptBecause(r.Phases.back().HeldBlocks[0])->Name, "ReserveHealthRecordBuffer");
  EXPECT_TRUE(r.PoolHeldAtEnd().empty());
  EXPECT_EQ(r.EndedInPhase, "virtual-address-change");
  // The reference board's processor 3 disagrees until Ready to Boot reprograms them all.
  ASSERT_EQ(r.Log<sim::MtrrLog>().AfterReadyToBoot.size(), 4u);
  EXPECT_NE(r.Log<sim::MtrrLog>().BeforeReadyToBoot[3].Variable,
            r.Log<sim::MtrrLog>().BeforeReadyToBoot[0].Variable);
  for (const auto &cpu : r.Log<sim::MtrrLog>().AfterReadyToBoot) {
    EXPECT_EQ(cpu.DefType, 0xC06u) << "processor " << cpu.Processor;
    EXPECT_EQ(cpu.Variable, r.Log<sim::MtrrLog>().AfterReadyToBoot[0].Variable)
        << "processor " << cpu.Processor;
    EXPECT_EQ(cpu.Fixed, r.Log<sim::MtrrLog>().AfterReadyToBoot[0].Fixed)
        << "processor " << cpu.Processor;
  }
}

// The reference board with the most processors a board may have: the whole boot, with 63
// application processors loading the Ready-to-Boot registers at once on threads of their own
// (the tsan preset runs it under ThreadSanitizer), ends as the four-processor board's does.
TEST(Startup, SixtyFourProcessorsBootAsFourDo) {
  const BootResult four = sim::RunBoot(sim::ReferenceScenario());
  const BootResult many = sim::RunBoot(ScenarioBuilder::Reference().Processors(64).Build());
  EXPECT_TRUE(many.Passed()) << many.Faults.front();
  EXPECT_EQ(many.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(many.EndedInPhase, four.EndedInPhase);
  EXPECT_EQ(PostCodes(many), PostCodes(four));
  // The board-health record's buffer stays by design, as on four processors; nothing else.
  EXPECT_EQ(many.Phases.back().HeldBlocks.size(), four.Phases.back().HeldBlocks.size());
  EXPECT_TRUE(many.PoolHeldAtEnd().empty());
  const auto &before = many.Log<sim::MtrrLog>().BeforeReadyToBoot;
  const auto &after = many.Log<sim::MtrrLog>().AfterReadyToBoot;
  ASSERT_EQ(before.size(), 64u);
  ASSERT_EQ(after.size(), 64u);
  EXPECT_NE(before[3].Variable, before[0].Variable) << "processor 3 disagrees until Ready to Boot";
  const sim::MtrrRegisterImage &expected = four.Log<sim::MtrrLog>().AfterReadyToBoot[0];
  for (const auto &cpu : after) {
    EXPECT_EQ(cpu.DefType, expected.DefType) << "processor " << cpu.Processor;
    EXPECT_EQ(cpu.Fixed, expected.Fixed) << "processor " << cpu.Processor;
    EXPECT_EQ(cpu.Variable, expected.Variable) << "processor " << cpu.Processor;
  }
}

// Compares the complete list, so adding, dropping or reordering a registration in the driver means
// updating it. The suffixes are UEFI task priority levels: 8 is callback, 16 is notify and 31 is
// high level. Handlers tied to a protocol take two entries, one for creating the event and one for
// the notification.
TEST(Startup, RegistersEveryHandlerInOrderWithItsTpl) {
  const BootResult r = sim::RunBoot(sim::ReferenceScenario());
  const std::vector<std::string> expect = {
      "PublishPlatformFviRecord@8",  // CreateEvent, then RegisterProtocolNotify
      "PublishPlatformFviRecord@8",  "CaptureUndiVersion@8",     "CaptureUndiVersion@8",
      "CaptureGopVersion@8",         "CaptureGopVersion@8",      "ConvertRuntimePointers@16",
      "BootHealthStatusListener@31", "OnReadyToBootTelemetry@8", "ApertureWriteCombine@16",
      "ApertureWriteCombine@16",     "MemoryPopulationPrompt@8", "MemoryPopulationPrompt@8",
      "EndOfDxeBootScript@8",        "OnReadyToBootMtrrs@8",     "LogDmaProtectionDisabled@8",
  };
  EXPECT_EQ(Registered(r), expect);
  // Protocol notifications run once at registration, inside the entry point; the prompt is
  // registered without that first signal.
  for (const char *h : {"PublishPlatformFviRecord", "CaptureUndiVersion", "CaptureGopVersion",
                        "ApertureWriteCombine"})
    EXPECT_TRUE(RanInPhase(r, h, "entry")) << h;
  // Checked together with the next expectation: the prompt must stay quiet during entry and then
  // run once its protocol appears, so a handler that never runs would fail too.
  EXPECT_FALSE(RanInPhase(r, "MemoryPopulationPrompt", "entry"));
  EXPECT_TRUE(RanInPhase(r, "MemoryPopulationPrompt", "end-of-dxe"))
      << "PlatformReadyProtocol is installed before End of DXE on the reference board";
  EXPECT_TRUE(RanInPhase(r, "EndOfDxeBootScript", "end-of-dxe"));
  EXPECT_TRUE(RanInPhase(r, "LogDmaProtectionDisabled", "end-of-dxe"));
  EXPECT_TRUE(RanInPhase(r, "OnReadyToBootTelemetry", "ready-to-boot"));
  EXPECT_TRUE(RanInPhase(r, "OnReadyToBootMtrrs", "ready-to-boot"));
  EXPECT_TRUE(RanInPhase(r, "BootHealthStatusListener", "exit-boot-services"));
  EXPECT_TRUE(RanInPhase(r, "ConvertRuntimePointers", "virtual-address-change"));
  // Telemetry's Ready-to-Boot handler is registered first and runs first.
  auto at = [&](const char *h) {
    // Finds a handler's first dispatch. For a handler that never ran this yields end(), whose
    // distance from begin() is the dispatch count, so the phase checks above are what establish
    // that both handlers ran.
    return std::find_if(r.Dispatches.begin(), r.Dispatches.end(),
                        [&](const auto &d) { return r.SymbolName(d.Notify) == h; });
  };
  EXPECT_LT(at("OnReadyToBootTelemetry") - r.Dispatches.begin(),
            at("OnReadyToBootMtrrs") - r.Dispatches.begin());
}

// Without SMBIOS the second half fails, yet the entry succeeds so the firmware keeps the
// image and the handlers in it: every handler still runs when its time comes, and the
// failure is reported as an error code (a minor error of a DXE boot-service driver,
// "unsupported", from this driver) that the verdict lists.
TEST(Startup, WithoutSmbiosTheEntryKeepsItsHandlersAndReportsWhy) {
  const BootResult r = sim::RunBoot(ScenarioBuilder::Reference().WithoutSmbios().Build());
  EXPECT_EQ(r.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(PostCodes(r), (std::vector<uint8_t>{0x00, 0x7F}));
  EXPECT_TRUE(r.Log<sim::PmcCaptureObservation>().Published);
  EXPECT_EQ(r.Log<sim::GcdLog>().Changes.size(), 1u);
  EXPECT_NE(FindWrite(r, u"Setup"), nullptr);
  EXPECT_EQ(Registered(r).size(), 16u);
  EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
  for (const char *late : {"EndOfDxeBootScript", "OnReadyToBootMtrrs", "BootHealthStatusListener",
                           "ConvertRuntimePointers"})
    EXPECT_TRUE(std::any_of(r.Dispatches.begin(), r.Dispatches.end(),
                            [&](const auto &d) { return r.SymbolName(d.Notify) == late; }))
        << late << " did not run";

  const auto &codes = r.Log<sim::StatusCodeLog>().Reports;
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes[0].Phase, "entry");
  EXPECT_EQ(codes[0].Type, 0x40000002u);
  EXPECT_EQ(codes[0].Value, 0x03050003u);
  ASSERT_TRUE(codes[0].CallerId.has_value());
  EXPECT_EQ(sim::GuidToString(*codes[0].CallerId), "E2FE465D-A14E-41C8-ADE2-A724F0818CF4");

  const nlohmann::json warnings = sim::report::BootReportJson(r)["verdict"]["warnings"];
  ASSERT_EQ(warnings.size(), 2u) << warnings.dump(1);
  EXPECT_EQ(warnings[0]["field"], "firmware.smbios");
  EXPECT_EQ(warnings[1]["section"], "status codes");
  EXPECT_NE(warnings[1]["why"].get<std::string>().find("0x03050003 (software, DXE boot-service "
                                                       "driver: unsupported)"),
            std::string::npos)
      << warnings[1];
}

// Every way through the start-up, each early return of a step included, ends with the entry
// point returning EFI_SUCCESS at TPL_APPLICATION with the interrupt flag as it was at the
// call (the firmware faults any other return; the table names the path each case takes).
TEST(Startup, EveryPathReturnsAtTheCallersTplWithInterruptsAsTheyWere) {
  using Edit = void (*)(ScenarioBuilder &);
  const struct {
    const char *path;
    Edit edit;
  } cases[] = {
      {"the reference board", [](ScenarioBuilder &) {}},
      {"settle HOB: no wait", [](ScenarioBuilder &b) { b.GuidHob(documented::SettleWaitHob); }},
      {"no S3 save state", [](ScenarioBuilder &b) { b.WithoutS3SaveState(); }},
      {"no SMBIOS: the pass-through and the records return early",
       [](ScenarioBuilder &b) { b.WithoutSmbios(); }},
      {"no status-code router: no listener",
       [](ScenarioBuilder &b) { b.WithoutStatusCodeHandler(); }},
      {"UEFI 1.10: no Ready-to-Boot events", [](ScenarioBuilder &b) { b.Revision(0x0001000A); }},
      {"no DXE services: no runtime window", [](ScenarioBuilder &b) { b.WithoutDxeServices(); }},
      {"no Setup or SaSetup: both reads fail",
       [](ScenarioBuilder &b) { b.Section<sim::VariableStoreSpec>().variables.clear(); }},
      {"no token PCD: no prompt", [](ScenarioBuilder &b) { b.WithoutTokenPcd(); }},
      {"no PCD: no runtime window", [](ScenarioBuilder &b) { b.WithoutPiPcd(); }},
      {"no shared data area: no capture", [](ScenarioBuilder &b) { b.WithoutSharedDataArea(); }},
      {"no capture page", [](ScenarioBuilder &b) { b.FailPageAllocation(1); }},
      {"the mailbox fails at value 10", [](ScenarioBuilder &b) { b.PmcErrorAtValue(10); }},
      {"the mailbox never answers", [](ScenarioBuilder &b) { b.PmcNeverReady(); }},
      {"no pool at all: no records, no SaSetup block",
       [](ScenarioBuilder &b) { b.FailAllocationsAfter(0); }},
  };
  for (const auto &c : cases)
    for (const bool interrupts : {true, false}) {
      SCOPED_TRACE(std::string(c.path) + (interrupts ? ", interrupts enabled" : ", masked"));
      ScenarioBuilder b = ScenarioBuilder::Reference();
      c.edit(b);
      b.InterruptsAtEntry(interrupts);
      const BootResult r = sim::RunBoot(b.Build());
      ASSERT_TRUE(r.EntryReturned);
      EXPECT_EQ(r.EntryStatus, EFI_SUCCESS);
      EXPECT_EQ(r.Entry.TplAfter, TPL_APPLICATION);
      EXPECT_EQ(r.Entry.InterruptsEnabledAfter, interrupts);
      for (const std::string &f : r.Faults) EXPECT_EQ(f.find(" returned "), std::string::npos) << f;
    }
}

// The failing index counts from zero. With 10, values 0 to 9 are read by ten good commands and the
// eleventh fails, which gives 11 commands in total and leaves values 10 to 47 at zero.
TEST(Startup, MailboxFailureLeavesAPartialUnpublishedCapture) {
  const BootResult r = sim::RunBoot(ScenarioBuilder::Reference().PmcErrorAtValue(10).Build());
  ASSERT_TRUE(r.Log<sim::PmcCaptureObservation>().PageAddress.has_value());
  EXPECT_FALSE(r.Log<sim::PmcCaptureObservation>().Published);
  EXPECT_EQ(r.Log<sim::PmcCaptureObservation>().PublishedAddress, 0u)
      << "offset 2588 is not written";
  EXPECT_EQ(r.Log<sim::PmcCaptureObservation>().MailboxCommands, 11u)
      << "the first failure ends the capture";
  for (size_t k = 0; k < 10; ++k) EXPECT_NE(r.Log<sim::PmcCaptureObservation>().Values[k], 0u) << k;
  for (size_t k = 10; k < 48; ++k)
    EXPECT_EQ(r.Log<sim::PmcCaptureObservation>().Values[k], 0u) << k;
  // A failed capture doesn't change the entry status, unlike missing SMBIOS support.
  EXPECT_EQ(r.EntryStatus, EFI_SUCCESS);
}

// A board without the mailbox (QEMU's q35): where the firmware offers the shared data area the
// capture's first mailbox access reaches nothing, a fault; without the area (OVMF) the driver
// never reaches for the mailbox and the boot is clean.
TEST(Startup, ABoardWithoutTheMailbox) {
  const BootResult offered =
      sim::RunBoot(sim::LoadScenarioJson(R"({"base": "reference", "machine": {"pmc": false}})"));
  EXPECT_FALSE(offered.Log<sim::PmcCaptureObservation>().Mailbox);
  EXPECT_FALSE(offered.Log<sim::PmcCaptureObservation>().Published);
  ASSERT_FALSE(offered.Faults.empty());
  EXPECT_NE(offered.Faults.front().find("0xFE000"), std::string::npos) << offered.Faults.front();

  const BootResult absent = sim::RunBoot(sim::LoadScenarioJson(
      R"({"base": "reference", "machine": {"pmc": false}, "firmware": {"shared_data_area": false}})"));
  EXPECT_TRUE(absent.Faults.empty()) << absent.Faults.front();
  EXPECT_FALSE(absent.Log<sim::PmcCaptureObservation>().PageAddress.has_value());
  const std::string text = sim::report::BootReportText(absent, 1);
  EXPECT_NE(text.find("  the board has no PMC mailbox\n  no SharedDataAreaProtocol: no capture\n"),
            std::string::npos)
      << text;
}

TEST(Startup, CaptureOffsetsStepByFourAndJumpBetweenGroups) {
  const BootResult r = sim::RunBoot(sim::ReferenceScenario());
  ASSERT_EQ(r.Log<sim::PmcCaptureObservation>().Values.size(), 48u);
  // Pins both sides of the first jump: index 5 is 0x1000 + 5 * 4 = 0x1014, while index 6 starts a
  // new group at 0x1030 instead of 0x1018.
  EXPECT_EQ(PmcCaptureOffset(0), 0x1000);
  EXPECT_EQ(PmcCaptureOffset(5), 0x1014);
  EXPECT_EQ(PmcCaptureOffset(6), 0x1030);
  EXPECT_EQ(PmcCaptureOffset(47), 0x1164);
  // Indexes 0 and 47 are left out because the scenario scripts their answers. For the rest, a top
  // digit of 5 marks a default reply whose low 16 bits repeat the requested offset: 0x50001030
  // gives 0x1030, to be compared with PmcCaptureOffset(6).
  for (size_t k = 1; k < 47; ++k)  // unanswered offsets reply 0x50000000 | offset
    if (r.Log<sim::PmcCaptureObservation>().Values[k] >> 28 == 5)
      EXPECT_EQ(r.Log<sim::PmcCaptureObservation>().Values[k] & 0xFFFF, PmcCaptureOffset(k)) << k;
}

TEST(Startup, OldSystemTableRevisionRegistersNoReadyToBootHandler) {
  // (1 << 16) | 10 is 0x1000A, system table revision 1.10, which predates the CreateEventEx
  // service of UEFI 2.0.
  const BootResult r = sim::RunBoot(ScenarioBuilder::Reference().Revision((1u << 16) | 10).Build());
  for (const auto &name : Registered(r)) {
    // Searching for the common prefix covers both the telemetry and the MTRR handler, whatever
    // their TPL suffix.
    EXPECT_EQ(name.find("OnReadyToBoot"), std::string::npos) << name;
  }
  EXPECT_EQ(PostCodes(r), (std::vector<uint8_t>{0x00, 0x7F}));
}

// Byte 135 equal to zero arms the event. A variable too short to hold that byte counts as zero and
// arms it as well, while an absent variable or one above 1091 bytes does not. The 1092-byte case
// is filled with zeros, so only its size can keep the event from being armed.
TEST(Startup, SaSetupDecidesTheDmaProtectionEvent) {
  struct Case {
    const char *name;
    // With nullopt the scenario gets no SaSetup variable at all, which is different from an empty
    // one.
    std::optional<std::vector<uint8_t>> saSetup;
    bool armed;
  } cases[] = {
      {"byte 135 zero",
       [] {
         // Filling everything else with ones makes the neighbours of byte 135 nonzero, so reading
         // the wrong index would not arm the event.
         auto v = Bytes(1091, 1);
         v[135] = 0;
         return v;
       }(),
       true},
      {"byte 135 one", Bytes(1091, 1), false},
      {"shorter than 136 bytes", Bytes(100, 1), true},
      {"exactly 136 bytes, last one set", Bytes(136, 1), false},
      {"larger than 1091 bytes", Bytes(1092, 0), false},
      {"absent", std::nullopt, false},
  };
  for (const auto &c : cases) {
    ScenarioBuilder b;
    if (c.saSetup) b.Variable(u"SaSetup", documented::SaSetupVariable, kNvBsRt, *c.saSetup);
    const BootResult r = sim::RunBoot(b.Build());
    const auto names = Registered(r);
    const bool armed =
        std::find(names.begin(), names.end(), "LogDmaProtectionDisabled@8") != names.end();
    EXPECT_EQ(armed, c.armed) << c.name;
    EXPECT_TRUE(r.Phases.back().HeldBlocks.empty()) << c.name << ": the block is freed";
  }
}

// Both conditions must hold: the HOB is present and the variable has at most 3013 bytes. A
// 200-byte variable is written back at 200 bytes, not padded to the full size, while 3014 bytes
// suppresses the write even with the HOB.
TEST(Startup, SetupIsWrittenBackOnlyWithTheRewriteHob) {
  struct Case {
    const char *name;
    size_t size;
    bool hob;
    bool written;
  } cases[] = {
      {"3013 bytes with the HOB", 3013, true, true},
      {"3013 bytes without the HOB", 3013, false, false},
      {"smaller, with the HOB", 200, true, true},
      {"3014 bytes with the HOB", 3014, true, false},
  };
  for (const auto &c : cases) {
    ScenarioBuilder b;
    std::vector<uint8_t> data(c.size);
    // The pattern wraps at 256, so index 20 gives 260 and is stored as 4. Neighbouring bytes
    // always differ, which exposes shifted or cleared contents.
    for (size_t i = 0; i < c.size; ++i) data[i] = uint8_t(i * 13);
    // Attributes 3 are non-volatile plus boot-service access, without runtime access. They differ
    // from the reference board's 7, so a write with fixed attributes would be caught.
    b.Variable(u"Setup", documented::SetupVariable, 3, data);
    if (c.hob) b.GuidHob(documented::SetupRewriteHob);
    const BootResult r = sim::RunBoot(b.Build());
    const sim::VariableWrite *w = FindWrite(r, u"Setup");
    EXPECT_EQ(w != nullptr, c.written) << c.name;
    if (w) {
      EXPECT_EQ(w->Size, c.size) << c.name;
      EXPECT_EQ(w->Attributes, 3u) << c.name << ": its own attributes";
    }
    // Runs for the unwritten cases too: the stored contents must survive whether or not a write
    // took place.
    for (const auto &v : r.Log<sim::VariableLog>().After)
      if (v.Name == u"Setup") EXPECT_EQ(v.Data, data) << c.name << ": contents unchanged";
  }
}

// An armed prompt shows up as two registrations, the event and its protocol notification. A token
// marked valid and a board without the token must both give none.
TEST(Startup, PromptIsArmedOnlyWhenTheTokenSaysSo) {
  for (bool invalid : {false, true}) {
    const BootResult r = sim::RunBoot(ScenarioBuilder().TokenPcd(464, invalid).Build());
    const auto names = Registered(r);
    EXPECT_EQ(std::count(names.begin(), names.end(), "MemoryPopulationPrompt@8"), invalid ? 2 : 0);
  }
  const BootResult none = sim::RunBoot(ScenarioBuilder().WithoutTokenPcd().Build());
  const auto names = Registered(none);
  EXPECT_EQ(std::count(names.begin(), names.end(), "MemoryPopulationPrompt@8"), 0);
}

// Covers both interrupt states at entry because the wait has to restore the earlier state. Code
// that simply enabled interrupts afterwards would pass with them on but fail with them masked.
TEST(Startup, SettleWaitHobSkipsTheWaitAndLeavesInterruptsAlone) {
  for (bool interrupts : {false, true}) {
    const BootResult withHob = sim::RunBoot(
        ScenarioBuilder().GuidHob(documented::SettleWaitHob).InterruptsAtEntry(interrupts).Build());
    EXPECT_FALSE(withHob.Log<sim::SettleWaitObservation>().Waited);
    EXPECT_EQ(withHob.Log<sim::SettleWaitObservation>().InterruptsEnabledAfter, interrupts);

    const BootResult without =
        sim::RunBoot(ScenarioBuilder().InterruptsAtEntry(interrupts).Build());
    EXPECT_TRUE(without.Log<sim::SettleWaitObservation>().Waited);
    EXPECT_GT(without.Log<sim::SettleWaitObservation>().ElapsedTicks, documented::SettleWaitTicks);
    EXPECT_TRUE(without.Log<sim::SettleWaitObservation>().InterruptsMaskedThroughout);
    EXPECT_EQ(without.Log<sim::SettleWaitObservation>().InterruptsEnabledAfter, interrupts)
        << "entered with interrupts " << (interrupts ? "on" : "masked");
  }
}

TEST(Startup, SettleWaitAcrossTheTimerWrap) {
  // Starts 0x100 = 256 ticks before 0x1000000, where a 24-bit timer returns to zero. The elapsed
  // count must still exceed the required wait, and a last tick below 0x1000 shows that the wrap
  // happened during it.
  const BootResult r = sim::RunBoot(ScenarioBuilder().PmTimerStart(0xFFFF00).Build());
  EXPECT_GT(r.Log<sim::SettleWaitObservation>().ElapsedTicks, documented::SettleWaitTicks);
  EXPECT_LT(r.Log<sim::SettleWaitObservation>().LastTick, 0x1000u) << "ended after the wrap";
}

// A stuck PM timer ends the settle wait after a bounded number of reads (a working timer
// needs at most about 363 x 279 ns / 10 ns = 10142 of them) and the start-up goes on.
TEST(Startup, StuckTimerEndsTheSettleWait) {
  ScenarioBuilder b = ScenarioBuilder::Reference();
  // Changes the board's section directly, so the rest of the reference board stays as it is and
  // the boot can be held to the same expectations.
  b.Section<sim::PmIoSpec>().timerStuck = true;
  const BootResult r = sim::RunBoot(b.Build());
  EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
  EXPECT_TRUE(r.EntryReturned);
  EXPECT_EQ(r.EndedInPhase, "virtual-address-change");
  EXPECT_EQ(PostCodes(r), (std::vector<uint8_t>{0x00, 0x7F}));
  const auto &settle = r.Log<sim::SettleWaitObservation>();
  EXPECT_TRUE(settle.Waited);
  EXPECT_EQ(settle.ElapsedTicks, 0u) << "the timer never moved";
  // The read limit has to lie between two bounds: above 10142, so that a working timer is never
  // cut short, and below 20000, so that a stuck one ends soon.
  EXPECT_GT(settle.TimerReads, 10142u);
  EXPECT_LT(settle.TimerReads, 20000u);
  EXPECT_TRUE(settle.InterruptsMaskedThroughout);
  EXPECT_TRUE(settle.InterruptsEnabledAfter);
  EXPECT_TRUE(r.Log<sim::PmcCaptureObservation>().Published)
      << "the mailbox's 10 us stalls end too";
}

// Builds a minimal record: type, formatted length 5, handle 0xFFFE in little-endian order, and one
// field that refers to string 1. The text is copied with its terminator, and the extra zero closes
// the string set. Handle 0xFFFE is the reserved value that asks the SMBIOS protocol to assign one.
std::vector<uint8_t> SmbiosRecord(uint8_t type, const char *text) {
  std::vector<uint8_t> r = {type, 5, 0xFE, 0xFF, 1};
  r.insert(r.end(), text, text + std::strlen(text) + 1);
  r.push_back(0);
  return r;
}

// The unrelated HOB between the two records shows that the walk steps over other types and carries
// on.
TEST(Startup, PassThroughRecordsAreAddedInHobOrder) {
  const BootResult r =
      sim::RunBoot(ScenarioBuilder()
                       .GuidHob(documented::SmbiosRecordHob, SmbiosRecord(0x80, "first"))
                       .RawHob(3, std::nullopt, Bytes(16, 0))
                       .GuidHob(documented::SmbiosRecordHob, SmbiosRecord(0x81, "second"))
                       .Build());
  ASSERT_EQ(r.Log<sim::SmbiosLog>().Records.size(), 2u);
  EXPECT_EQ(r.Log<sim::SmbiosLog>().Records[0].Type(), 0x80);
  EXPECT_EQ(r.Log<sim::SmbiosLog>().Records[0].String(1), "first");
  EXPECT_EQ(r.Log<sim::SmbiosLog>().Records[1].Type(), 0x81);
  EXPECT_NE(r.Log<sim::SmbiosLog>().Records[0].Handle, r.Log<sim::SmbiosLog>().Records[1].Handle);
  // The reserved handle from the input must have been replaced by an assigned one.
  EXPECT_NE(r.Log<sim::SmbiosLog>().Records[0].Handle, 0xFFFE);
}

// A HOB header takes 8 bytes, so length 0 would never advance the walk and length 4 would land
// inside the header. A GUID HOB needs 8 + 16 = 24 bytes, so 16 cannot hold its GUID. The valid
// HOBs on either side show where the walk stops.
TEST(Startup, MalformedHobEndsTheWalkWithoutHanging) {
  struct Case {
    const char *name;
    uint16_t length;
  } cases[] = {{"length 0", 0}, {"length 4", 4}, {"GUID HOB of 16 bytes", 16}};
  for (const auto &c : cases) {
    ScenarioBuilder b;
    b.GuidHob(documented::SmbiosRecordHob, SmbiosRecord(0x80, "before"));
    // Type 4 is the GUID extension HOB, used only for the 16-byte case; the other lengths are too
    // small for any type.
    b.RawHob(c.length == 16 ? 4 : 3, c.length, Bytes(16, 0));
    b.GuidHob(documented::SmbiosRecordHob, SmbiosRecord(0x81, "after"));
    b.GuidHob(documented::SettleWaitHob);
    const BootResult r = sim::RunBoot(b.Build());
    EXPECT_EQ(r.Log<sim::SmbiosLog>().Records.size(), 1u)
        << c.name << ": the walk ends at the bad HOB";
    EXPECT_TRUE(r.Log<sim::SettleWaitObservation>().Waited)
        << c.name << ": SettleWaitHob lies beyond the bad HOB";
    EXPECT_EQ(PostCodes(r), (std::vector<uint8_t>{0x00, 0x7F})) << c.name;
  }
}

// The HOB really occupies 8 + 40 = 48 bytes. Lengths 9 and 47 would end inside it, 49 and 200
// beyond it, so the simulator refuses the scenario with an error naming the field. Length 48 is
// accepted.
TEST(Startup, RawHobLengthThatMisleadsTheWalkIsRejected) {
  for (uint16_t length : {9, 47, 49, 200}) {
    try {
      sim::RunBoot(ScenarioBuilder().RawHob(3, length, Bytes(40, 0)).Build());
      // Reached only when nothing was thrown, so a silently accepted length counts as a failure.
      ADD_FAILURE() << "length " << length << " accepted";
    } catch (const sim::ScenarioError &e) {
      EXPECT_EQ(e.Field(), "hobs[0].length") << e.what();
    }
  }
  EXPECT_NO_THROW(sim::RunBoot(ScenarioBuilder().RawHob(3, 48, Bytes(40, 0)).Build()));
}

TEST(Startup, MissingProtocolsSkipTheirSteps) {
  const BootResult r = sim::RunBoot(ScenarioBuilder()
                                        .WithoutStatusCodeHandler()
                                        .WithoutPiPcd()
                                        .WithoutSharedDataArea()
                                        .WithoutS3SaveState()
                                        .Build());
  const auto names = Registered(r);
  EXPECT_EQ(std::count(names.begin(), names.end(), "BootHealthStatusListener@31"), 0);
  EXPECT_TRUE(r.Log<sim::GcdLog>().Changes.empty()) << "no PCD protocol: the window is left alone";
  EXPECT_FALSE(r.Log<sim::PmcCaptureObservation>().PageAddress.has_value());
  EXPECT_EQ(PostCodes(r), (std::vector<uint8_t>{0x00, 0x7F}));
  EXPECT_TRUE(r.Faults.empty());

  // Needs a boot of its own: the first one has no PCD protocol, which already leaves the window
  // alone and would hide the effect of missing DXE services.
  const BootResult noDxe = sim::RunBoot(ScenarioBuilder().WithoutDxeServices().Build());
  EXPECT_TRUE(noDxe.Log<sim::GcdLog>().Changes.empty());
  EXPECT_TRUE(noDxe.Faults.empty());
}

// Every allocation of the start-up sequence failing in turn: the boot still completes, no
// block is lost, nothing faults.
TEST(Startup, EachAllocationFailingInTurn) {
  const BootResult clean = sim::RunBoot(sim::ReferenceScenario());
  ASSERT_GT(clean.Pool.Allocations, 0u);
  for (uint64_t n = 1; n <= clean.Pool.Allocations; ++n) {
    const BootResult r = sim::RunBoot(ScenarioBuilder::Reference().FailAllocation(n).Build());
    EXPECT_EQ(r.Pool.InjectedFailures, 1u) << "allocation " << n;
    EXPECT_TRUE(r.Faults.empty()) << "allocation " << n << ": " << r.Faults.front();
    EXPECT_EQ(PostCodes(r), (std::vector<uint8_t>{0x00, 0x7F})) << "allocation " << n;
    EXPECT_TRUE(r.PoolHeldAtEnd().empty()) << "allocation " << n;
  }
  const BootResult all = sim::RunBoot(ScenarioBuilder::Reference().FailAllocationsAfter(0).Build());
  EXPECT_TRUE(all.Faults.empty());
  EXPECT_EQ(PostCodes(all), (std::vector<uint8_t>{0x00, 0x7F}));
}

}  // namespace

namespace {

// Processors without the MTRR feature: the Ready-to-Boot handler touches no MSR.
TEST(Startup, ProcessorsWithoutMtrrsAreLeftAlone) {
  sim::ScenarioBuilder b;
  b.Section<sim::MtrrSpec>().cpuidMtrrFeature = false;
  const sim::BootResult r = sim::RunBoot(b.Build());
  EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
  // The size check keeps the loop from passing on an empty list.
  ASSERT_EQ(r.Log<sim::MtrrLog>().AfterReadyToBoot.size(), 4u);
  for (const auto &cpu : r.Log<sim::MtrrLog>().AfterReadyToBoot) EXPECT_FALSE(cpu.HasCap);
}

}  // namespace
