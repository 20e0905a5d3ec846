// The TCG event logs of simulated boots, read by the distribution's tpm2_eventlog (tpm2-tools):
// each log parses, the driver's EV_EFI_ACTION "DMA Protection Disabled" is in PCR 7 of the log
// that measured it, and the PCR values tpm2_eventlog replays from the log equal the simulated
// TPM's banks, PCR by PCR.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "sim/protocols/tcg.h"
#include "sim/protocols/tcg2.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/documented.h"
#include "tests/shell_run.h"

namespace {

using sim::ScenarioBuilder;

ShellRun Shell(const std::string &command) {
  return RunShell(command + " 2>&1");
}

// What tpm2_eventlog printed: the events (PCR, type, and the event as text) and the PCRs it
// replayed, by bank, in upper-case hexadecimal.
struct Replay {
  struct Event {
    unsigned Pcr;
    std::string Type, Text;
  };
  std::vector<Event> Events;
  std::map<std::string, std::map<unsigned, std::string>> Pcrs;
};

Replay Parse(const std::string &yaml) {
  Replay r;
  std::istringstream in(yaml);
  std::string line, bank;
  bool inPcrs = false;
  const std::regex pcrLine(R"(^\s+(\d+)\s*:\s*0x([0-9a-fA-F]+)\s*$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line == "pcrs:") {
      inPcrs = true;
      continue;
    }
    if (inPcrs) {
      if (std::regex_match(line, m, pcrLine)) {
        std::string value = m[2];
        for (char &c : value) c = char(std::toupper(static_cast<unsigned char>(c)));
        r.Pcrs[bank][unsigned(std::stoul(m[1]))] = value;
      } else if (line.size() > 3 && line.back() == ':') {
        bank = line.substr(2, line.size() - 3);
      }
      continue;
    }
    // Each event's keys stand two blanks in; what a key decodes stands deeper.
    if (line.rfind("  PCRIndex: ", 0) == 0)
      r.Events.push_back({unsigned(std::stoul(line.substr(12))), {}, {}});
    if (r.Events.empty()) continue;
    if (line.rfind("  EventType: ", 0) == 0) r.Events.back().Type = line.substr(13);
    if (line.rfind("  Event: |-", 0) == 0 && std::getline(in, line)) {
      const size_t text = line.find_first_not_of(' ');
      r.Events.back().Text = text == std::string::npos ? "" : line.substr(text);
    }
  }
  return r;
}

std::string WriteLog(const std::string &name, const std::vector<uint8_t> &bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N> &digest) {
  return sim::report::HexBytes(std::vector<uint8_t>(digest.begin(), digest.end()));
}

// tpm2_eventlog reads the log; what it replays is the simulated banks; the driver's event is
// there when `driverMeasured`.
void CheckLog(const std::string &name, const std::vector<uint8_t> &log,
              const sim::tpm::PcrBanks &banks, bool withSha256, bool driverMeasured) {
  SCOPED_TRACE(name);
  const ShellRun run = Shell("tpm2_eventlog " + WriteLog(name, log));
  ASSERT_EQ(run.status, 0) << "tpm2_eventlog (tpm2-tools, scripts/setup installs it):\n" << run.out;
  const Replay replay = Parse(run.out);
  bool found = false;
  for (const auto &e : replay.Events)
    found = found || (e.Pcr == 7 && e.Type == "EV_EFI_ACTION" &&
                      e.Text == documented::DmaProtectionDisabled);
  EXPECT_EQ(found, driverMeasured) << run.out;
  std::map<std::string, std::map<unsigned, std::string>> simulated;
  for (unsigned pcr = 0; pcr < sim::tpm::kPcrCount; ++pcr) {
    if (!banks.Extended[pcr]) continue;
    simulated["sha1"][pcr] = Hex(banks.Sha1[pcr]);
    if (withSha256) simulated["sha256"][pcr] = Hex(banks.Sha256[pcr]);
  }
  EXPECT_EQ(replay.Pcrs, simulated) << run.out;
}

ScenarioBuilder WithTcg(ScenarioBuilder b, EFI_STATUS tcg2Status) {
  b.Section<sim::Tcg2Spec>().status = tcg2Status;
  sim::TcgSpec &tcg = b.Section<sim::TcgSpec>();
  tcg.present = true;
  tcg.events = {{0, 8, {'1', '.', '0', '5'}}, {4, 4, {0, 0, 0, 0}}};
  return b;
}

TEST(TpmEventLog, Tpm2EventlogReplaysTheSimulatedBanks) {
  ScenarioBuilder manyPcrs = ScenarioBuilder::Reference();
  for (unsigned pcr : {0u, 1u, 2u, 7u, 16u, 23u})
    manyPcrs.Section<sim::Tcg2Spec>().events.push_back({pcr, 1, {uint8_t(pcr), 0xAA}});
  ScenarioBuilder tcgOnly = WithTcg(ScenarioBuilder::Reference(), EFI_SUCCESS);
  tcgOnly.Section<sim::Tcg2Spec>().present = false;
  struct Case {
    const char *name;
    sim::Scenario scenario;
    bool tcg2Measures, tcgMeasures;
  } cases[] = {
      {"reference", sim::ReferenceScenario(), true, false},
      {"firmware events in six PCRs", manyPcrs.Build(), true, false},
      {"TCG2 fails: the 1.2 log has the event",
       WithTcg(ScenarioBuilder::Reference(), EFI_DEVICE_ERROR).Build(), false, true},
      {"both present, TCG2 measures", WithTcg(ScenarioBuilder::Reference(), EFI_SUCCESS).Build(),
       true, false},
      {"only TCG", tcgOnly.Build(), false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const sim::BootResult r = sim::RunBoot(c.scenario);
    ASSERT_TRUE(r.Faults.empty()) << r.Faults.front();
    const sim::Tcg2Log &tcg2 = r.Log<sim::Tcg2Log>();
    const sim::TcgLog &tcg = r.Log<sim::TcgLog>();
    if (tcg2.Present) CheckLog("tcg2.bin", tcg2.Bytes, tcg2.Banks, true, c.tcg2Measures);
    if (tcg.Present) CheckLog("tcg12.bin", tcg.Bytes, tcg.Banks, false, c.tcgMeasures);
    EXPECT_EQ(tcg2.Present, std::string(c.name) != "only TCG");
  }
}

// What a user runs on the reference board: the log written with --tcg-log; and no file, status
// 2, for a TPM the board does not have.
TEST(TpmEventLog, CommandLineWritesTheLogOfTheLastBoot) {
  const std::string path = ::testing::TempDir() + "reference-tcg.bin";
  std::remove(path.c_str());
  const ShellRun boot =
      Shell(std::string(PLATINIT_SIM_EXE) + " boot --tcg-log " + path + " --json");
  ASSERT_EQ(boot.status, 0) << boot.out.substr(0, 2000);
  const ShellRun read = Shell("tpm2_eventlog " + path);
  ASSERT_EQ(read.status, 0) << read.out;
  Replay replay = Parse(read.out);
  ASSERT_EQ(replay.Events.size(), 4u) << read.out;
  EXPECT_EQ(replay.Events[0].Type, "EV_NO_ACTION");
  EXPECT_EQ(replay.Events[3].Pcr, 7u);
  EXPECT_EQ(replay.Events[3].Type, "EV_EFI_ACTION");
  EXPECT_EQ(replay.Events[3].Text, documented::DmaProtectionDisabled);
  const nlohmann::json report = nlohmann::json::parse(boot.out)["boots"][0]["tcg2"];
  ASSERT_EQ(report["pcrs"].size(), replay.Pcrs["sha256"].size());
  for (const auto &p : report["pcrs"]) {
    EXPECT_EQ(replay.Pcrs["sha1"][p["pcr"].get<unsigned>()], p["sha1"].get<std::string>());
    EXPECT_EQ(replay.Pcrs["sha256"][p["pcr"].get<unsigned>()], p["sha256"].get<std::string>());
  }

  const std::string none = ::testing::TempDir() + "none-tcg.bin";
  std::remove(none.c_str());
  const ShellRun refused = Shell(std::string(PLATINIT_SIM_EXE) + " boot --tcg12-log " + none);
  EXPECT_EQ(refused.status, 2) << refused.out;
  EXPECT_NE(refused.out.find("platinit-sim: boot: --tcg12-log " + none +
                             ": the board has no EFI_TCG_PROTOCOL: no event log"),
            std::string::npos)
      << refused.out;
  EXPECT_FALSE(std::ifstream(none).good()) << "no log written";
}

}  // namespace
