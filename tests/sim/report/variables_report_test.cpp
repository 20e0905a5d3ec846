// What each boot found in NVRAM, and which variables it read and wrote: boots that share
// NVRAM show where each variable came from, so a later boot differs where its store does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/report/boot_report.h"
#include "sim/report/names.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

struct Seen {
  std::string nvram;
  Names sources;     // of the variables at load, in store order
  Names readStatus;  // "name status" per GetVariable
};

Seen Of(const sim::BootResult &boot) {
  const json j = sim::report::BootReportJson(boot);
  Seen s{j["variables_at_load"]["nvram"].get<std::string>(), {}, {}};
  for (const auto &v : j["variables_at_load"]["variables"])
    s.sources.push_back(v["name"].get<std::string>() + " " + v["source"].get<std::string>());
  for (const auto &r : j["variables_read"])
    s.readStatus.push_back(r["name"].get<std::string>() + " " + r["status"].get<std::string>());
  // The verdict's line counts the reads and the failed ones.
  size_t failed = 0;
  for (const auto &r : j["variables_read"]) failed += r["status"] != "EFI_SUCCESS";
  const std::string counts = "; " + std::to_string(s.readStatus.size()) + " GetVariable call(s), " +
                             std::to_string(failed) + " failed; ";
  bool inVerdict = false;
  for (const auto &line : j["verdict"]["sections"])
    inVerdict |= line.get<std::string>().find(counts) != std::string::npos;
  EXPECT_TRUE(inVerdict) << counts << "\n" << j["verdict"]["sections"].dump(1);
  // The text says the same.
  const std::string text = sim::report::BootReportText(boot, 1);
  EXPECT_NE(text.find("  NVRAM from: " + s.nvram + "\n"), std::string::npos);
  for (const auto &r : j["variables_read"])
    EXPECT_NE(text.find(r["phase"].get<std::string>() + ": \"" + r["name"].get<std::string>() +
                        "\" (" + sim::report::GuidLabel(r, "guid") + "), buffer of " +
                        std::to_string(r["size_asked"].get<size_t>()) + " bytes"),
              std::string::npos)
        << r.dump();
  return s;
}

TEST(VariablesReport, EachBootSaysWhereItsVariablesCameFrom) {
  const std::string file =
      testing::TempDir() + "variables_report_nvram_" + std::to_string(getpid());
  std::remove(file.c_str());
  // The reference board passes the LAN gate: the first boot finds no firmware-version
  // variable and creates it, the second reads it back.
  // Then telemetry: each image's "LastUpdateTime" in both passes, the hardware-error records
  // looked at by the deletion walk (another producer's HwErrRec0000; from the second boot on
  // the record of the first), the free number, and "MotherBoardHealth".
  const Names lastUpdate = {"LastUpdateTime EFI_BUFFER_TOO_SMALL", "LastUpdateTime EFI_SUCCESS"};
  Names firstRead = {"Setup EFI_SUCCESS", "SaSetup EFI_SUCCESS",
                     "PlatformFviSetupDataVar EFI_NOT_FOUND",
                     "PlatformFviSetupDataVar EFI_SUCCESS"};
  Names laterRead = {"Setup EFI_SUCCESS", "SaSetup EFI_SUCCESS",
                     "PlatformFviSetupDataVar EFI_SUCCESS", "PlatformFviSetupDataVar EFI_SUCCESS"};
  for (Names *reads : {&firstRead, &laterRead})
    for (int i = 0; i < 4; ++i) reads->insert(reads->end(), lastUpdate.begin(), lastUpdate.end());
  firstRead.insert(firstRead.end(),
                   {"HwErrRec0000 EFI_BUFFER_TOO_SMALL", "HwErrRec0000 EFI_SUCCESS"});
  laterRead.insert(laterRead.end(),
                   {"HwErrRec0000 EFI_BUFFER_TOO_SMALL", "HwErrRec0000 EFI_SUCCESS",
                    "HwErrRec0001 EFI_BUFFER_TOO_SMALL", "HwErrRec0001 EFI_SUCCESS"});
  for (Names *reads : {&firstRead, &laterRead})
    reads->insert(reads->end(), {"HwErrRec0000 EFI_BUFFER_TOO_SMALL", "HwErrRec0001 EFI_NOT_FOUND",
                                 "MotherBoardHealth EFI_SUCCESS"});
  const auto atLoad = [](const std::string &source, bool later) {
    Names names = {"Setup",          "SaSetup",           "LastUpdateTime",
                   "LastUpdateTime", "MotherBoardHealth", "HwErrRec0000"};
    if (later) names.insert(names.end(), {"PlatformFviSetupDataVar", "HwErrRec0001"});
    for (std::string &n : names) n += " " + source;
    return names;
  };
  struct Case {
    const char *name;
    sim::Scenario scenario;
    std::string nvramFile;
    std::vector<Seen> boots;
  } cases[] = {
      {"two boots in memory",
       sim::ReferenceScenario(),
       "",
       {{"none", atLoad("scenario", false), firstRead},
        {"earlier boot", atLoad("earlier boot", true), laterRead}}},
      {"two boots through a file that does not exist yet",
       sim::ReferenceScenario(),
       file,
       {{"NVRAM file (not there yet: empty)", atLoad("scenario", false), firstRead},
        {"NVRAM file", atLoad("NVRAM file", true), laterRead}}},
      // A board without variables: the driver's reads fail and the report says so.
      {"no variables",
       sim::ScenarioBuilder().Build(),
       "",
       {{"none",
         {},
         {"Setup EFI_NOT_FOUND", "SaSetup EFI_NOT_FOUND", "MotherBoardHealth EFI_NOT_FOUND"}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<sim::BootResult> boots =
        sim::RunBoots(c.scenario, unsigned(c.boots.size()), c.nvramFile);
    ASSERT_EQ(boots.size(), c.boots.size());
    for (size_t i = 0; i < boots.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "boot " << i + 1);
      const Seen seen = Of(boots[i]);
      EXPECT_EQ(seen.nvram, c.boots[i].nvram);
      EXPECT_EQ(seen.sources, c.boots[i].sources);
      EXPECT_EQ(seen.readStatus, c.boots[i].readStatus);
    }
  }
  std::remove(file.c_str());
}

// NVRAM that differs from the scenario shows in the variable's size and CRC-32, and its origin.
TEST(VariablesReport, NvramContentDifferingFromTheScenarioShows) {
  constexpr EFI_GUID kSetupGuid = {
      0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
  sim::BootOptions options;
  options.Nvram = std::vector<sim::Variable>{
      {u"Setup", kSetupGuid, 0x7, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}}};
  const sim::BootResult boot = sim::RunBoot(sim::ReferenceScenario(), options);
  const json setup = sim::report::BootReportJson(boot)["variables_at_load"]["variables"][0];
  EXPECT_EQ(setup["name"], "Setup");
  EXPECT_EQ(setup["size"], 9);
  EXPECT_EQ(setup["crc32"], "0xCBF43926");  // the CRC-32 check value of "123456789"
  EXPECT_EQ(setup["source"], "earlier boot");
  EXPECT_NE(sim::report::BootReportText(boot, 1).find(
                "\"Setup\" (Setup variable GUID), 9 bytes (CRC-32 0xCBF43926), "
                "attributes 0x00000007, from the earlier boot\n"),
            std::string::npos);
}

}  // namespace
