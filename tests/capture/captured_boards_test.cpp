// The boards kept under tests/captures/: each capture directory captures to the scenario
// committed beside it, that scenario boots without a driver fault, and the report's comparison
// says what the board's files make true (worked out from the firmware's registers and records,
// not copied from a run).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"
#include "tests/capture/capture_fixture.h"

namespace {

using capture_test::CaptureOf;
using capture_test::Captures;
using capture_test::ReadText;
using nlohmann::json;

struct Span {
  const char *Base, *End, *Firmware, *Driver;
};

struct Board {
  const char *Name;
  const char *MtrrSource;
  unsigned FirmwarePairs, DriverPairs;
  std::vector<Span> Differences;
  bool FirstMiBKnown;
  const char *SmbiosVersion;  // nullptr: no table
  std::vector<const char *> AssumedFields;
};

const Board kBoards[] = {
    // WP over the top 16 MiB is made UC; the rest of the firmware's WB-over-UC map is kept
    // with WB as the default: UC [2, 4) GiB and [18, 512) GiB in aligned blocks, 8 pairs.
    {"big-memory",
     "/dev/cpu/N/msr",
     5,
     8,
     {{"0xFF000000", "0x100000000", "WP", "UC"}},
     true,
     "3.2",
     {"machine.gbe PHY", "machine.lan_gate"}},
    // The firmware already leaves the driver's layout: WB default, UC [2, 4) GiB.
    {"vcnt8", "/dev/cpu/N/msr", 1, 1, {}, true, "3.0", {"machine.lan_gate"}},
    // WC over the aperture and WP over the top 16 MiB both become UC; UC [2.75, 4) GiB takes
    // two pairs and [12, 512) GiB six.
    {"vcnt10",
     "/dev/cpu/N/msr",
     7,
     8,
     {{"0xD0000000", "0xE0000000", "WC", "UC"}, {"0xFF000000", "0x100000000", "WP", "UC"}},
     true,
     "3.4",
     {"machine.lan_gate"}},
    // Only /proc/mtrr: no default type and no fixed registers, so the first MiB and the
    // spans no listed range covers are not compared.
    {"smbios2",
     "/proc/mtrr",
     3,
     8,
     {},
     false,
     "2.7",
     {"machine.mtrr.def_type", "machine.mtrr.fixed", "machine.mtrr.variable_count",
      "machine.pcie_window_base", "machine.pm_io_base, machine.pm_timer_port",
      "machine.pci[00:00.0] bytes 0xA8-0xAF"}},
    // The CI machine: a virtual machine with hardware-reduced ACPI (no PM timer), a
    // configuration window of bus 0 only at 0xEEC00000, no SMBIOS table, no MTRR listed: with
    // no default type known nothing is compared; the driver makes its UC map with a WB default
    // and two pairs of 2^47 bytes, the largest the 48-bit width allows.
    {"ci-machine",
     "/proc/mtrr",
     0,
     2,
     {},
     false,
     nullptr,
     {"machine.pcie_window_base", "machine.pm_io_base, machine.pm_timer_port", "firmware.smbios",
      "machine.mtrr.def_type"}},
};

TEST(CapturedBoards, CaptureToTheCommittedScenarioAndBootPassed) {
  for (const Board &b : kBoards) {
    SCOPED_TRACE(b.Name);
    const sim::capture::CaptureResult captured = CaptureOf(Captures() / b.Name);
    ASSERT_EQ(captured.scenario, ReadText(Captures() / (std::string(b.Name) + ".json")))
        << "tests/captures/" << b.Name << ".json is not what the directory captures to: "
        << "platinit-sim capture --from tests/captures/" << b.Name << " -o tests/captures/"
        << b.Name << ".json";
    const sim::BootResult boot = sim::RunBoot(sim::LoadScenarioJson(captured.scenario));
    EXPECT_TRUE(boot.Passed()) << (boot.Faults.empty() ? "" : boot.Faults.front());
    const json report = sim::report::BootReportJson(boot);
    ASSERT_TRUE(report.contains("captured_board"));
    const json &c = report["captured_board"];
    const json &lines = report["verdict"]["sections"];
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const json &l) {
      return l.get<std::string>().rfind("captured board: MTRRs", 0) == 0;
    })) << lines.dump(2);

    std::vector<std::string> fields;
    for (const json &a : c["assumed"]) fields.push_back(a["field"]);
    for (const char *field : b.AssumedFields)
      EXPECT_NE(std::find(fields.begin(), fields.end(), field), fields.end()) << field;

    const json &m = c["mtrrs"];
    EXPECT_EQ(m["source"], b.MtrrSource);
    ASSERT_TRUE(m["compared"].get<bool>()) << m.dump(2);
    EXPECT_EQ(m["firmware"]["pairs_in_use"], b.FirmwarePairs);
    EXPECT_EQ(m["driver"]["pairs_in_use"], b.DriverPairs);
    ASSERT_EQ(m["differences"].size(), b.Differences.size()) << m["differences"].dump(2);
    for (size_t i = 0; i < b.Differences.size(); ++i) {
      EXPECT_EQ(m["differences"][i]["base"], b.Differences[i].Base);
      EXPECT_EQ(m["differences"][i]["end"], b.Differences[i].End);
      EXPECT_EQ(m["differences"][i]["firmware"], b.Differences[i].Firmware);
      EXPECT_EQ(m["differences"][i]["driver"], b.Differences[i].Driver);
    }
    const bool firstMiBUnknown = !m["not_known"].empty() && m["not_known"][0]["base"] == "0x0";
    EXPECT_EQ(firstMiBUnknown, !b.FirstMiBKnown);

    const json &sm = c["smbios"];
    if (b.SmbiosVersion == nullptr) {
      EXPECT_FALSE(sm["compared"].get<bool>());
      continue;
    }
    ASSERT_TRUE(sm["compared"].get<bool>());
    EXPECT_EQ(sm["version"], b.SmbiosVersion);
    // One processor and three caches in every hand-made table: each rebuilt from its HOB.
    EXPECT_EQ(sm["rebuilt"].size(), 4u);
    EXPECT_TRUE(sm["not_rebuilt"].empty());
  }
}

// What the rebuilt records show: the driver's socket text and placeholders in its processor
// record, its cache record length by SMBIOS version (19 bytes below 3.1), the rest copied.
TEST(CapturedBoards, RebuiltRecordsDifferWhereTheDriverWritesItsOwn) {
  struct Case {
    const char *Board;
    const char *CacheLength;  // the driver's, where it differs from the firmware's 27
    const char *ProcessorLength;
  } cases[] = {
      {"big-memory", nullptr, nullptr}, {"vcnt8", "19", nullptr}, {"smbios2", nullptr, "48"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Board);
    const sim::BootResult boot = sim::RunBoot(
        sim::LoadScenarioFile((Captures() / (std::string(c.Board) + ".json")).string()));
    const json sm = sim::report::BootReportJson(boot)["captured_board"]["smbios"];
    for (const json &r : sm["rebuilt"]) {
      std::map<std::string, std::pair<std::string, std::string>> diff;
      for (const json &d : r["differences"]) diff[d["field"]] = {d["firmware"], d["driver"]};
      if (r["type"] == 7) {
        if (c.CacheLength == nullptr) {
          EXPECT_TRUE(diff.empty()) << r.dump(2);
        } else {
          ASSERT_EQ(diff.size(), 1u) << r.dump(2);
          EXPECT_EQ(diff["Length"].second, c.CacheLength);
        }
        continue;
      }
      EXPECT_EQ(diff["Socket Designation"],
                std::make_pair(std::string("CPU0"), std::string("U3E1")));
      EXPECT_EQ(diff["Part Number"].second, "To Be Filled By O.E.M.");
      EXPECT_EQ(diff.count("Length"), c.ProcessorLength ? 1u : 0u);
      if (c.ProcessorLength) EXPECT_EQ(diff["Length"].second, c.ProcessorLength);
      EXPECT_EQ(diff.count("Core Count"), 0u) << "the counts are copied from the HOB";
      EXPECT_EQ(diff.count("Version"), 0u);
    }
  }
}

// The 19-byte cache records of SMBIOS 2.x have only 16-bit sizes; the HOB's 32-bit sizes are
// made from them, the granularity bit moving from bit 15 to bit 31: 36864 kB in 64 kB units.
TEST(CapturedBoards, ShortCacheRecordsGiveTheHobTheirSizesIn32Bits) {
  const json s = json::parse(ReadText(Captures() / "smbios2.json"));
  std::vector<std::string> payloads;
  for (const json &h : s["hobs"])
    if (h.value("guid", "") == "D805B74E-1460-4755-BB36-1E8C8AD678D7")
      payloads.push_back(h["payload"]);
  ASSERT_EQ(payloads.size(), 3u);
  // L3: Maximum and Installed Size 0x8240 at payload 7 and 9; both 32-bit sizes 0x80000240.
  EXPECT_EQ(payloads[2].substr(14, 8), "40824082");
  EXPECT_EQ(payloads[2].substr(38, 16), "4002008040020080");
  // L1: 640 kB in 1 kB units stays in the low 15 bits.
  EXPECT_EQ(payloads[0].substr(38, 16), "8002000080020000");
}

// The q35 guest of the real-firmware run, captured inside the guest by the same command after
// the driver ran: its directory captures to the committed scenario, which states the machine
// as QEMU and OVMF give it (its boot, by the driver built for q35, is the q35 build's
// q35_guest_capture_predicts_proc_mtrr).
TEST(CapturedBoards, TheQ35GuestCapturesToItsCommittedScenario) {
  const sim::capture::CaptureResult captured = CaptureOf(Captures() / "q35-guest");
  ASSERT_EQ(captured.scenario, ReadText(Captures() / "q35-guest.json"))
      << "platinit-sim capture --from tests/captures/q35-guest -o tests/captures/q35-guest.json";
  const json s = json::parse(captured.scenario);
  const json &m = s["machine"];
  EXPECT_EQ(s["captured"]["mtrr"]["source"], "/dev/cpu/N/msr");
  EXPECT_EQ(m["mtrr"]["variable_count"], 8);
  EXPECT_EQ(m["mtrr"]["physical_address_bits"], 40);
  EXPECT_EQ(m["pcie_window_base"], "0xB0000000");
  EXPECT_EQ(m["pm_timer_port"], "0x608");
  EXPECT_EQ(m["gbe"], false) << "QEMU has no function at 00:1F.6";
  std::vector<std::string> locations;
  for (const json &f : m["pci"]) locations.push_back(f["location"]);
  EXPECT_EQ(locations, (std::vector<std::string>{"00:00.0", "00:02.0"}));
  EXPECT_NE(m["pci"][1]["comment"].get<std::string>().find("vendor 0x1234 device 0x1111"),
            std::string::npos)
      << "QEMU's standard VGA at 00:02.0";
}

}  // namespace
