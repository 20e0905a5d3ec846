// The End-of-DXE hooks booted on simulated boards: the two boot-script entries for the
// power-management block, replayed on a resume from S3, and the TPM event "DMA Protection
// Disabled" through the TPM 2.0 protocol or, failing that, the TPM 1.2 protocol.
#include "driver/hooks/end_of_dxe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/hooks/hooks.h"
#include "sim/machine/devices/pm_io_block.h"
#include "sim/protocols/s3_save_state.h"
#include "sim/protocols/tcg.h"
#include "sim/protocols/tcg2.h"
#include "sim/report/boot_report.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/documented.h"
#include "tests/hooks/handler_runs.h"

namespace {

using sim::BootResult;
using sim::ScenarioBuilder;

constexpr uint32_t kNvBsRt = 7;
// Boot-script opcode and widths as the PI boot-script interface numbers them.
constexpr uint64_t kIoWrite = 0;
constexpr uint32_t kWidthUint16 = 1, kWidthUint32 = 2;

// A board on which the DMA-protection handler is armed: "SaSetup" with byte 135 zero.
ScenarioBuilder DmaProtectionOff(uint8_t byte135 = 0) {
  ScenarioBuilder b;
  std::vector<uint8_t> saSetup(1091, 1);
  saSetup[135] = byte135;
  b.Variable(u"SaSetup", documented::SaSetupVariable, kNvBsRt, saSetup);
  return b;
}

std::vector<uint8_t> Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::string Text(const std::vector<uint8_t> &data) {
  return std::string(data.begin(), data.end());
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N> &digest) {
  return sim::report::HexBytes(std::vector<uint8_t>(digest.begin(), digest.end()));
}

std::string HooksLine(const BootResult &r) {
  const nlohmann::json report = sim::report::BootReportJson(r);
  for (const auto &line : report["verdict"]["sections"])
    if (line.get<std::string>().rfind("End-of-DXE hooks: ", 0) == 0) return line;
  return "(no End-of-DXE hooks line)";
}

// Whatever the PM block holds at End of DXE, the first entry is its 32-bit register with bits
// 3, 6, 14 and 17 cleared and the second a 16-bit 0x0010; neither port is written in the boot.
TEST(EndOfDxeBootScript, RecordsTheMaskedRegisterAndTheFixedStatusValue) {
  struct Case {
    const char *name;
    uint32_t masked, status;  // the registers at End of DXE
    uint32_t recorded;
  } cases[] = {
      {"all ones", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFDBFB7},
      {"only the cleared bits set", 0x00024048, 0x00000000, 0x00000000},
      {"the other bits are kept", 0x8002404B, 0x00001234, 0x80000003},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const BootResult r = sim::RunBoot(ScenarioBuilder()
                                          .PmRegister(documented::PmScriptMaskedPort, c.masked)
                                          .PmRegister(documented::PmScriptStatusPort, c.status)
                                          .Build());
    EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
    const auto &entries = r.Log<sim::BootScriptLog>().Entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].OpCode, kIoWrite);
    EXPECT_EQ(entries[0].Width, kWidthUint32);
    EXPECT_EQ(entries[0].Address, documented::PmScriptMaskedPort);
    EXPECT_EQ(entries[0].Count, 1u);
    EXPECT_EQ(entries[0].Data, Le32(c.recorded));
    EXPECT_EQ(entries[1].OpCode, kIoWrite);
    EXPECT_EQ(entries[1].Width, kWidthUint16);
    EXPECT_EQ(entries[1].Address, documented::PmScriptStatusPort);
    EXPECT_EQ(entries[1].Count, 1u);
    EXPECT_EQ(entries[1].Data, (std::vector<uint8_t>{0x10, 0x00}));
    for (const auto &e : entries) {
      EXPECT_EQ(e.Status, EFI_SUCCESS) << e.Why;
      EXPECT_EQ(e.Phase, "end-of-dxe");
    }
    EXPECT_TRUE(r.Log<sim::PmRegisterLog>().Writes.empty()) << "the ports are not written now";
    EXPECT_TRUE(BootScriptRecorded);
  }
}

// The flag, not the event, keeps a second run from recording: the handler called again (as a
// second member of the group would) adds nothing; without the protocol nothing is recorded and
// the flag is still set.
TEST(EndOfDxeBootScript, RecordsOnceAndNothingWithoutTheProtocol) {
  sim::BootOptions options;
  options.AtPhaseStart = [](sim::Firmware &fw, sim::PhaseId phase) {
    if (phase != sim::PhaseId::ReadyToBoot) return;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(fw.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EndOfDxeBootScript,
                                             nullptr, &event),
              EFI_SUCCESS);
    EndOfDxeBootScript(event, nullptr);
  };
  const sim::Scenario twice = ScenarioBuilder().Build();
  const BootResult r = sim::RunBoot(twice, options);
  EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
  EXPECT_EQ(r.Log<sim::BootScriptLog>().Entries.size(), 2u);

  const BootResult none = sim::RunBoot(ScenarioBuilder().WithoutS3SaveState().Build());
  EXPECT_TRUE(none.Faults.empty()) << none.Faults.front();
  EXPECT_TRUE(none.Log<sim::BootScriptLog>().Entries.empty());
  EXPECT_TRUE(BootScriptRecorded);
  EXPECT_NE(HooksLine(none).find("no boot script (no EFI_S3_SAVE_STATE_PROTOCOL)"),
            std::string::npos)
      << HooksLine(none);
}

EFIAPI void Ignore(EFI_EVENT, void *) {}

// End of DXE signalled a second time (another driver signals the group again): the boot-script
// handler closed its event on its first run and does not run again; the TPM handler leaves its
// event open and runs on each signal.
TEST(EndOfDxeBootScript, ClosesItsEventOnItsFirstRun) {
  sim::BootOptions options;
  options.AtPhaseStart = [](sim::Firmware &fw, sim::PhaseId phase) {
    if (phase != sim::PhaseId::ReadyToBoot) return;
    EFI_EVENT again = nullptr;
    ASSERT_EQ(fw.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, nullptr,
                                               &documented::EndOfDxe, &again),
              EFI_SUCCESS);
    fw.BootServices()->SignalEvent(again);
  };
  const BootResult r = sim::RunBoot(DmaProtectionOff().Build(), options);
  EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
  EXPECT_EQ(HandlerRuns(r, "EndOfDxeBootScript"), 1u);
  EXPECT_EQ(r.Log<sim::BootScriptLog>().Entries.size(), 2u);
  EXPECT_EQ(HandlerRuns(r, "LogDmaProtectionDisabled"), 2u);
}

// The resume replays both entries onto the PM block through the machine's decoding: each
// write keeps exactly the bytes it spans, the rest of the register stays as it was.
TEST(EndOfDxeBootScript, ResumeFromS3WritesTheRecordedValues) {
  ScenarioBuilder b;
  b.PmRegister(documented::PmScriptMaskedPort, 0xFFFFFFFF)
      .PmRegister(documented::PmScriptStatusPort, 0xABCD0001);
  b.Section<sim::S3SaveStateSpec>().resume = true;
  const BootResult r = sim::RunBoot(b.Build());
  EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
  EXPECT_EQ(r.EndedInPhase, "s3-resume");
  const sim::S3ResumeLog &resume = r.Log<sim::S3ResumeLog>();
  ASSERT_TRUE(resume.Ran);
  ASSERT_EQ(resume.Steps.size(), 2u);
  EXPECT_EQ(resume.Steps[0].Port, documented::PmScriptMaskedPort);
  EXPECT_EQ(resume.Steps[0].WidthBytes, 4u);
  EXPECT_EQ(resume.Steps[0].Before, 0xFFFFFFFFu);
  EXPECT_EQ(resume.Steps[0].After, 0xFFFDBFB7u);
  EXPECT_EQ(resume.Steps[1].Port, documented::PmScriptStatusPort);
  EXPECT_EQ(resume.Steps[1].WidthBytes, 2u);
  EXPECT_EQ(resume.Steps[1].Before, 0x0001u);
  EXPECT_EQ(resume.Steps[1].After, 0x0010u);
  const sim::PmRegisterLog &pm = r.Log<sim::PmRegisterLog>();
  ASSERT_EQ(pm.Writes.size(), 2u);
  EXPECT_EQ(pm.Final.at(documented::PmScriptMaskedPort), 0xFFFDBFB7u);
  EXPECT_EQ(pm.Final.at(documented::PmScriptStatusPort), 0xABCD0010u);
  EXPECT_NE(HooksLine(r).find("; replayed on resume"), std::string::npos) << HooksLine(r);

  const BootResult asleep = sim::RunBoot(ScenarioBuilder().Build());
  EXPECT_FALSE(asleep.Log<sim::S3ResumeLog>().Ran);
  EXPECT_EQ(asleep.EndedInPhase, "virtual-address-change");
}

// Which protocol measures, and what each one was handed: the EFI_TCG2_EVENT of 41 bytes, or
// the TCG_PCR_EVENT with EventSize 23 and algorithm 4 when the TPM 2.0 does not measure.
TEST(LogDmaProtectionDisabled, MeasuresThroughTcg2ElseTcg) {
  enum Tpm { kAbsent, kMeasures, kFails, kLogFull };
  struct Case {
    const char *name;
    Tpm tcg2, tcg;
    uint8_t byte135;
    size_t tcg2Calls, tcgCalls;
    const char *measuredBy;  // "tcg2", "tcg" or null
    const char *line;        // in the verdict's End-of-DXE line
  } cases[] = {
      {"TCG2 measures", kMeasures, kAbsent, 0, 1, 0, "tcg2",
       "\"DMA Protection Disabled\" measured into PCR 7 through EFI_TCG2_PROTOCOL"},
      {"both present, TCG2 measures: TCG never called", kMeasures, kMeasures, 0, 1, 0, "tcg2",
       "through EFI_TCG2_PROTOCOL"},
      {"TCG2 fails, TCG measures", kFails, kMeasures, 0, 1, 1, "tcg",
       "through EFI_TCG_PROTOCOL after EFI_TCG2_PROTOCOL answered EFI_DEVICE_ERROR"},
      {"TCG2's log is full (extended, EFI_VOLUME_FULL): TCG measures", kLogFull, kMeasures, 0, 1, 1,
       "tcg", "after EFI_TCG2_PROTOCOL answered EFI_VOLUME_FULL (extended, not logged)"},
      {"only TCG", kAbsent, kMeasures, 0, 0, 1, "tcg",
       "through EFI_TCG_PROTOCOL (no EFI_TCG2_PROTOCOL)"},
      {"neither protocol", kAbsent, kAbsent, 0, 0, 0, nullptr,
       "nothing measured (no EFI_TCG2_PROTOCOL or EFI_TCG_PROTOCOL)"},
      {"TCG2 fails, no TCG", kFails, kAbsent, 0, 1, 0, nullptr,
       "nothing measured: EFI_TCG2_PROTOCOL answered EFI_DEVICE_ERROR; no EFI_TCG_PROTOCOL"},
      {"both fail", kFails, kFails, 0, 1, 1, nullptr,
       "nothing measured: EFI_TCG2_PROTOCOL answered EFI_DEVICE_ERROR, EFI_TCG_PROTOCOL "
       "answered EFI_DEVICE_ERROR"},
      {"\"SaSetup\" byte 135 non-zero", kMeasures, kMeasures, 1, 0, 0, nullptr,
       "no TPM event (DMA protection on in \"SaSetup\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioBuilder b = DmaProtectionOff(c.byte135);
    auto configure = [](sim::tpm::TpmSpec &spec, Tpm mode) {
      spec.present = mode != kAbsent;
      if (mode == kFails) spec.status = EFI_DEVICE_ERROR;
      if (mode == kLogFull) spec.logSize = sim::tpm::SpecIdRecord().size();
    };
    configure(b.Section<sim::Tcg2Spec>(), c.tcg2);
    configure(b.Section<sim::TcgSpec>(), c.tcg);
    const BootResult r = sim::RunBoot(b.Build());
    EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
    const sim::Tcg2Log &tcg2 = r.Log<sim::Tcg2Log>();
    const sim::TcgLog &tcg = r.Log<sim::TcgLog>();
    ASSERT_EQ(tcg2.Calls.size(), c.tcg2Calls);
    ASSERT_EQ(tcg.Calls.size(), c.tcgCalls);
    for (const sim::Tcg2Call &call : tcg2.Calls) {
      EXPECT_EQ(call.Phase, "end-of-dxe");
      EXPECT_EQ(call.Flags, 0u);
      EXPECT_EQ(call.DataLength, 23u);
      EXPECT_EQ(call.Size, 41u);
      EXPECT_EQ(call.HeaderSize, 14u);
      EXPECT_EQ(call.HeaderVersion, 1u);
      EXPECT_EQ(call.Pcr, 7u);
      EXPECT_EQ(call.Type, documented::EvEfiAction);
      EXPECT_EQ(call.Extended, c.tcg2 != kFails);
    }
    for (const sim::TcgCall &call : tcg.Calls) {
      EXPECT_EQ(call.Algorithm, documented::TpmAlgSha);
      EXPECT_EQ(call.DataLength, 23u);
      EXPECT_EQ(call.EventSize, 23u);
      EXPECT_EQ(call.Pcr, 7u);
      EXPECT_EQ(call.Type, documented::EvEfiAction);
    }
    // The driver's event is the last of the measuring log; the other log has none of it.
    const bool byTcg2 = c.measuredBy != nullptr && std::string(c.measuredBy) == "tcg2";
    const bool byTcg = c.measuredBy != nullptr && std::string(c.measuredBy) == "tcg";
    const auto *events = byTcg2 ? &tcg2.Events : byTcg ? &tcg.Events : nullptr;
    for (const auto *log : {&tcg2.Events, &tcg.Events})
      for (const auto &e : *log) EXPECT_TRUE(e.ByFirmware || log == events) << "a second event";
    if (events != nullptr) {
      ASSERT_FALSE(events->empty());
      const sim::tpm::LogEvent &e = events->back();
      EXPECT_FALSE(e.ByFirmware);
      EXPECT_EQ(e.Pcr, 7u);
      EXPECT_EQ(e.Type, documented::EvEfiAction);
      EXPECT_EQ(Text(e.Data), documented::DmaProtectionDisabled);
      EXPECT_EQ(Hex(e.Sha1Value), documented::DmaActionSha1);
      if (byTcg2) EXPECT_EQ(Hex(*e.Sha256Value), documented::DmaActionSha256);
      const sim::tpm::PcrBanks &banks = byTcg2 ? tcg2.Banks : tcg.Banks;
      EXPECT_EQ(Hex(banks.Sha1[7]), documented::DmaActionPcrSha1);
      if (byTcg2) EXPECT_EQ(Hex(banks.Sha256[7]), documented::DmaActionPcrSha256);
    }
    EXPECT_NE(HooksLine(r).find(c.line), std::string::npos) << HooksLine(r);
  }
}

}  // namespace
