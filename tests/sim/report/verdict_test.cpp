// The verdict at the top of the boot report: passed or failed, the entry status, leaks
// against memory kept by design, and one line per section; the text says what the JSON says.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using nlohmann::json;

// The lines of the text's verdict block (between its underline and the next blank line).
std::vector<std::string> VerdictLines(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line) && line != "Verdict") {
  }
  std::getline(in, line);  // underline
  while (std::getline(in, line) && !line.empty()) lines.push_back(line);
  return lines;
}

sim::PoolBlock Pool(uint64_t serial, size_t size, EFI_MEMORY_TYPE type) {
  sim::PoolBlock b;
  b.Serial = serial;
  b.Size = size;
  b.Type = type;
  b.Phase = "entry";
  return b;
}

sim::PageBlock Pages(EFI_PHYSICAL_ADDRESS address, EFI_MEMORY_TYPE type) {
  sim::PageBlock p;
  p.Address = address;
  p.Pages = 1;
  p.Type = type;
  p.Phase = "end-of-dxe";
  return p;
}

TEST(Verdict, ReferenceBoardPassesInOneScreen) {
  const sim::BootResult boot = sim::RunBoot(sim::ReferenceScenario());
  const json v = sim::report::BootReportJson(boot)["verdict"];
  EXPECT_TRUE(v["passed"].get<bool>());
  EXPECT_EQ(v["driver_faults"], 0);
  EXPECT_EQ(v["entry_status"], "EFI_SUCCESS");
  EXPECT_TRUE(v["leaks"]["pool_blocks"].empty());
  EXPECT_TRUE(v["leaks"]["pages"].empty());
  // The PMC capture page is ACPI NVS memory the OS keeps; the board-health buffer is the pool
  // the driver works with inside ExitBootServices, named by the routine that allocated it.
  ASSERT_EQ(v["kept_by_design"]["pages"].size(), 1u);
  EXPECT_EQ(v["kept_by_design"]["pages"][0]["type"], "EfiACPIMemoryNVS");
  ASSERT_EQ(v["kept_by_design"]["pool_blocks"].size(), 1u);
  EXPECT_EQ(v["kept_by_design"]["pool_blocks"][0]["allocated_by"], "ReserveHealthRecordBuffer");
  EXPECT_EQ(v["kept_by_design"]["pool_blocks"][0]["allocated_in"], "ready-to-boot");

  const std::vector<std::string> lines = VerdictLines(sim::report::BootReportText(boot, 1));
  EXPECT_LE(lines.size(), 25u) << "the verdict fits one screen";
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "  PASSED: 0 driver fault(s), 0 warning(s), entry EFI_SUCCESS; the boot ran to "
            "virtual-address-change");
  EXPECT_EQ(lines[1], "  leaks: none");
  // Every section's line is in the text, in the JSON's order, after the header lines.
  std::vector<std::string> sections(lines.end() - long(v["sections"].size()), lines.end());
  for (size_t i = 0; i < sections.size(); ++i)
    EXPECT_EQ(sections[i], "  " + v["sections"][i].get<std::string>());
  // The telemetry line tells the table and the boot's health.
  size_t telemetry = 0;
  for (const auto &s : v["sections"])
    telemetry += s.get<std::string>().rfind("telemetry: PTDT of ", 0) == 0;
  EXPECT_EQ(telemetry, 1u) << v["sections"].dump(1);
}

// Boot-services memory still held at the end is a leak; ACPI NVS and runtime memory are kept
// by design; a fault fails the boot whatever else it did, and the first one is quoted with
// its count. Faults that repeat are counted once each time, grouped by message.
TEST(Verdict, LeaksAndFaultsFromWhatTheBootHeld) {
  sim::BootResult boot = sim::RunBoot(sim::ReferenceScenario());
  boot.Faults = {"a fault", "another fault"};
  boot.FaultCounts.Times = {58995, 3};
  boot.FaultCounts.Unlisted = 1000;
  boot.Reset = sim::ResetRecord{};
  boot.EndedInPhase = "end-of-dxe";
  // Boot-services pool is kept by design only when the runner's table names the routine that
  // allocated it.
  ASSERT_EQ(boot.KeptByDesign.size(), 1u);
  sim::PoolBlock kept = Pool(5, 254, EfiBootServicesData);
  kept.Caller = boot.KeptByDesign[0].Routine;
  sim::PoolBlock other = Pool(3, 64, EfiBootServicesData);
  other.Caller = reinterpret_cast<const void *>(&VerdictLines);
  boot.Phases.back().HeldBlocks = {other, Pool(4, 16, EfiRuntimeServicesData), kept};
  boot.Phases.back().HeldPages = {Pages(0x7F000000, EfiACPIMemoryNVS),
                                  Pages(0x7E000000, EfiBootServicesCode)};
  const json v = sim::report::BootReportJson(boot)["verdict"];
  EXPECT_FALSE(v["passed"].get<bool>());
  EXPECT_EQ(v["driver_faults"], 59998);
  EXPECT_EQ(v["distinct_faults"], 2);
  EXPECT_EQ(v["first_fault"]["message"], "a fault");
  EXPECT_EQ(v["first_fault"]["count"], 58995);
  ASSERT_EQ(v["leaks"]["pool_blocks"].size(), 1u);
  EXPECT_EQ(v["leaks"]["pool_blocks"][0]["serial"], 3);
  ASSERT_EQ(v["leaks"]["pages"].size(), 1u);
  EXPECT_EQ(v["leaks"]["pages"][0]["base"], "0x7E000000");
  EXPECT_EQ(v["leaks"]["pages"][0]["end"], "0x7E001000");
  ASSERT_EQ(v["kept_by_design"]["pool_blocks"].size(), 2u);
  EXPECT_EQ(v["kept_by_design"]["pool_blocks"][0]["serial"], 4);
  EXPECT_FALSE(v["kept_by_design"]["pool_blocks"][0].contains("allocated_by"));
  EXPECT_EQ(v["kept_by_design"]["pool_blocks"][1]["serial"], 5);
  EXPECT_EQ(v["kept_by_design"]["pool_blocks"][1]["allocated_by"], "ReserveHealthRecordBuffer");
  EXPECT_EQ(v["kept_by_design"]["pages"][0]["type"], "EfiACPIMemoryNVS");

  const std::vector<std::string> lines = VerdictLines(sim::report::BootReportText(boot, 1));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "  FAILED: 59998 driver fault(s) of 2 kinds, 0 warning(s), entry EFI_SUCCESS; the boot "
            "was reset in end-of-dxe");
  EXPECT_EQ(lines[1], "  first fault: a fault (58995 times)");
  EXPECT_EQ(lines[2],
            "  leaks: pool block #3 (64 bytes, from entry), 1 page(s) EfiBootServicesCode at "
            "0x7E000000 (from "
            "end-of-dxe)");
  EXPECT_EQ(lines[3],
            "  kept by design: pool block #4 (16 bytes, from entry), pool block #5 (254 bytes, "
            "from entry, allocated by ReserveHealthRecordBuffer: the board-health record's "
            "hardware-error buffer, filled by the status-code listener inside ExitBootServices), "
            "1 page(s) EfiACPIMemoryNVS at 0x7F000000 (from end-of-dxe)");

  // The faults section: each message once with its count, then the ones not listed.
  const std::string text = sim::report::BootReportText(boot, 1);
  const std::string section = text.substr(text.find("Driver faults\n"));
  EXPECT_NE(section.find("  FAULT: a fault (58995 times)\n  FAULT: another fault (3 times)\n  and "
                         "1000 fault(s) more, with messages past the first 2 (not listed)\n"),
            std::string::npos)
      << section;
  const json faults = sim::report::BootReportJson(boot)["faults"];
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[1]["message"], "another fault");
  EXPECT_EQ(faults[1]["count"], 3);
}

}  // namespace
