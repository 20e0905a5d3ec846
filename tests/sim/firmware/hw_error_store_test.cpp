// The hardware-error record store and the clock as a scenario gives them: GetTime from the
// scenario's date, the store's own limits through QueryVariableInfo, records of other
// producers seeded by the scenario and kept across runs in the NVRAM file, and the report
// of which records a boot deleted, kept or wrote.
#include "sim/firmware/hw_error_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/firmware/variables_model.h"
#include "sim/report/boot_report.h"
#include "sim/report/cper_decode.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/platform_setup.h"
#include "sim/scenario/scenario.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace {

using nlohmann::json;

// EFI_HARDWARE_ERROR_VARIABLE.
constexpr EFI_GUID kHwErrVendor = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};
constexpr uint32_t kHwErr = 0xF;

// The clock: a scenario date is what GetTime answers at the start of the boot, and it moves on
// with simulated time, over a century boundary too.
TEST(ScenarioClock, GetTimeGivesTheScenarioDate) {
  const struct {
    const char *Clock;
    uint64_t ElapsedNs;
    EFI_TIME Expected;
  } cases[] = {
      {"2024-03-05T14:07:09", 0, {2024, 3, 5, 14, 7, 9, 0, 0, 0, 0, 0}},
      {"2100-02-28T23:59:59", 1000000000, {2100, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"2099-12-31T23:59:59", 1500000000, {2100, 1, 1, 0, 0, 0, 0, 500000000, 0, 0, 0}},
      {"2024-02-29T12:00:00", 0, {2024, 2, 29, 12, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Clock);
    const sim::Scenario scenario =
        sim::LoadScenarioJson(std::string(R"({"firmware": {"clock": ")") + c.Clock + "\"}}");
    const sim::BootOptions options;
    sim::BootResult result;
    sim::Platform platform(scenario, options, result);
    platform.Board().Clock().Set(c.ElapsedNs);
    EFI_TIME now{};
    ASSERT_EQ(platform.Services().RuntimeServices()->GetTime(&now, nullptr), EFI_SUCCESS);
    firmware_test::ExpectSameTime(now, c.Expected);
    EXPECT_EQ(now.TimeZone, 0x7FF);  // unspecified
  }
}

TEST(ScenarioClock, RefusesDatesThatDoNotExist) {
  const struct {
    const char *Clock;
    const char *Why;
  } cases[] = {
      {"2023-02-29T00:00:00", "day 29: the month has 28 days"},
      {"2100-02-29T00:00:00", "day 29: the month has 28 days"},
      {"2024-04-31T00:00:00", "day 31: the month has 30 days"},
      {"2024-13-01T00:00:00", "expected YYYY-MM-DDTHH:MM:SS"},
      {"1899-12-31T23:59:59", "years 1900 to 9999"},
      {"2024-03-05T24:00:00", "expected YYYY-MM-DDTHH:MM:SS"},
      {"2024-03-05", "expected YYYY-MM-DDTHH:MM:SS"},
  };
  for (const auto &c : cases) {
    try {
      sim::LoadScenarioJson(std::string(R"({"firmware": {"clock": ")") + c.Clock + "\"}}");
      ADD_FAILURE() << c.Clock << " accepted";
    } catch (const sim::ScenarioError &e) {
      EXPECT_EQ(e.Field(), "firmware.clock");
      EXPECT_NE(std::string(e.what()).find(c.Why), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(sim::LoadScenarioJson(R"({"firmware": {"clock": "2000-02-29T00:00:00"}})").clock.Day,
            29);
}

// A scenario with one record of another producer in the "cper" form and one given as bytes.
constexpr char kSeeded[] = R"({"firmware": {"hardware_error_store": {
  "max_variable_size": 1024, "size": 2048,
  "records": [
    {"name": "HwErrRec0001", "comment": "another producer's corrected memory error",
     "cper": {"section_type": "A5BC1114-6F64-4EDE-B863-3E83ED7C83B1", "body": "01 02 03 04",
              "severity": 2, "creator_id": "11111111-2222-3333-4444-555555555555",
              "timestamp": "2024-03-05T14:07:09"}},
    {"name": "HwErrRec0002", "data": "DE AD"}]}}})";

TEST(HardwareErrorStore, ScenarioRecordsAreInTheStoreWithTheStoresLimits) {
  const sim::Scenario scenario = sim::LoadScenarioJson(kSeeded);
  const sim::BootOptions options;
  sim::BootResult result;
  sim::Platform platform(scenario, options, result);
  sim::Firmware &fw = platform.Services();
  const auto first = fw.FindVariable(u"HwErrRec0001", kHwErrVendor);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Attributes, kHwErr);
  EXPECT_EQ(first->Data.size(), 204u);  // header, one descriptor, four body bytes

  const json cper = sim::report::DecodeCper(first->Data.data(), first->Data.size());
  EXPECT_EQ(cper["problems"], json::array()) << cper.dump(1);
  EXPECT_EQ(cper["header"]["error_severity_name"], "corrected");
  EXPECT_EQ(cper["header"]["validation_names"], json::array({"timestamp"}));
  EXPECT_EQ(cper["header"]["timestamp"]["date"], "2024-03-05 14:07:09");
  EXPECT_EQ(cper["header"]["creator_id"], "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(cper["header"]["notification_type_name"], "boot error record");
  EXPECT_EQ(cper["header"]["record_id"], "0x0000000000000001");  // the name's number
  EXPECT_EQ(cper["sections"][0]["section_type_name"], "platform memory");
  EXPECT_EQ(cper["sections"][0]["section_severity"], 2);
  EXPECT_EQ(cper["sections"][0]["body"]["bytes"], "01020304");

  EXPECT_EQ(fw.FindVariable(u"HwErrRec0002", kHwErrVendor)->Data,
            (std::vector<uint8_t>{0xDE, 0xAD}));
  uint64_t maxStorage = 0, remaining = 0, maxSize = 0;
  ASSERT_EQ(fw.RuntimeServices()->QueryVariableInfo(kHwErr, &maxStorage, &remaining, &maxSize),
            EFI_SUCCESS);
  EXPECT_EQ(maxStorage, 2048u);
  EXPECT_EQ(maxSize, 1024u);
  EXPECT_EQ(remaining, 2048u - (26 + 204) - (26 + 2));
}

TEST(HardwareErrorStore, ScenarioMistakesNameTheField) {
  const std::string head = R"({"firmware": {"hardware_error_store": {"records": [)";
  const struct {
    const char *Records;
    const char *Field;
    const char *Why;
  } cases[] = {
      {R"({"name": "ErrRec0001", "data": "00"})", "records[0].name", "begins with \"HwErrRec\""},
      {R"({"name": "HwErrRec0001", "data": "00"}, {"name": "HwErrRec0001", "data": "01"})",
       "records[1].name", "given twice"},
      {R"({"name": "HwErrRec0001"})", "records[0]", "either \"data\" or \"cper\""},
      {R"({"name": "HwErrRec0001", "data": "00", "cper": {"section_type": "A5BC1114-6F64-4EDE-B863-3E83ED7C83B1"}})",
       "records[0]", "either \"data\" or \"cper\""},
      {R"({"name": "HwErrRec0001", "cper": {"body": "00"}})", "records[0].cper.section_type",
       "missing"},
      {R"({"name": "HwErrRec0001", "cper": {"section_type": "A5BC1114-6F64-4EDE-B863-3E83ED7C83B1", "timestamp": "2023-02-29T00:00:00"}})",
       "records[0].cper.timestamp", "the month has 28 days"},
      {R"({"name": "HwErrRec0001", "data": {"size": 32743}})", "records[0]",
       "the record takes 32769 bytes (name and data); the store takes at most 32768 per record"},
      {R"({"name": "HwErrRec0001", "data": {"size": 30000}}, {"name": "HwErrRec0002", "data": {"size": 30000}}, {"name": "HwErrRec0003", "data": {"size": 30000}})",
       "records[2]",
       "the hardware-error store is full: the records up to this one take 90078 "
       "bytes of 65536"},
      {R"({"name": "HwErrRec0001", "data": "00", "attributes": 15})", "records[0].attributes",
       "unknown field"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Records);
    try {
      sim::LoadScenarioJson(head + c.Records + "]}}}");
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScenarioError &e) {
      EXPECT_EQ(e.Field(), std::string("firmware.hardware_error_store.") + c.Field);
      EXPECT_NE(std::string(e.what()).find(c.Why), std::string::npos) << e.what();
    }
  }
  // The variables list keeps the same rule for a variable that claims to be a record.
  try {
    sim::LoadScenarioJson(
        R"({"variables": [{"name": "HwErrRec0001", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
                           "attributes": 15, "data": "00"}]})");
    ADD_FAILURE() << "a record under the Setup vendor accepted";
  } catch (const sim::ScenarioError &e) {
    EXPECT_EQ(e.Field(), "variables[0].attributes");
    EXPECT_NE(std::string(e.what()).find("EFI_HARDWARE_ERROR_VARIABLE"), std::string::npos);
  }
}

const json &Records(const json &boot) {
  return boot["hardware_error_records"]["records"];
}

// Through the NVRAM file the records of one run are those of the next; one the next boot's
// NVRAM already holds is not seeded again over it.
TEST(HardwareErrorStore, RecordsLastAcrossRunsInTheNvramFile) {
  const std::string file = testing::TempDir() + "hw_error_store_nvram_" + std::to_string(getpid());
  std::remove(file.c_str());
  const sim::Scenario scenario = sim::LoadScenarioJson(kSeeded);
  const std::vector<sim::BootResult> first = sim::RunBoots(scenario, 1, file);
  {
    // Another run changes a record in the file, as an OS would have.
    sim::Machine machine;
    sim::Firmware fw(machine);
    fw.LoadNvram(file);
    ASSERT_EQ(fw.RuntimeServices()->SetVariable(u"HwErrRec0002", &kHwErrVendor, kHwErr, 3, "abc"),
              EFI_SUCCESS);
    fw.SaveNvram(file);
  }
  const std::vector<sim::BootResult> second = sim::RunBoots(scenario, 1, file);
  std::remove(file.c_str());
  const json a = sim::report::BootReportJson(first[0]), b = sim::report::BootReportJson(second[0]);
  ASSERT_EQ(Records(a).size(), 2u);
  ASSERT_EQ(Records(b).size(), 2u);
  EXPECT_EQ(Records(a)[1]["size_at_load"], 2);
  EXPECT_EQ(Records(b)[1]["size_at_load"], 3);  // the file's, not the scenario's
  for (const json &r : Records(b)) EXPECT_EQ(r["what"], "kept") << r["name"];
  const json &present = b["variables_at_load"]["variables"];
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(present[0]["source"], "NVRAM file");
  EXPECT_EQ(present[1]["source"], "NVRAM file");
  EXPECT_EQ(b["hardware_error_records"]["store"]["used_at_load"], (26 + 204) + (26 + 3));
}

sim::Variable Record(const char16_t *name, std::vector<uint8_t> data) {
  return {name, kHwErrVendor, kHwErr, std::move(data)};
}

sim::VariableWrite Write(const char16_t *name, bool isDelete) {
  sim::VariableWrite w;
  w.Name = name;
  w.Guid = kHwErrVendor;
  w.Attributes = isDelete ? 0 : kHwErr;
  w.Size = isDelete ? 0 : 4;
  w.Delete = isDelete;
  return w;
}

// Each record is listed once with what the boot did to it, decoded as the OS would find it
// (a deleted one as it was), and the verdict counts them.
TEST(HardwareErrorStore, TheReportSaysWhatTheBootDidToEachRecord) {
  const std::vector<uint8_t> sound = sim::BuildCperRecord(sim::CperRecordSpec{});
  sim::VariableLog log;
  log.HwErrLimits.MaxHwErrVariableSize = 100;
  log.HwErrLimits.HwErrStorage = 1000;
  log.HwErrAtLoad = {Record(u"HwErrRec0000", sound), Record(u"HwErrRec0001", sound),
                     Record(u"HwErrRec0002", sound)};
  log.After = {Record(u"HwErrRec0001", sound),
               Record(u"HwErrRec0002", {1, 2, 3, 4}),
               Record(u"HwErrRec0003", sound),
               {u"Setup", kHwErrVendor, 7, {0}}};  // not a record: another name
  log.Writes = {Write(u"HwErrRec0000", true), Write(u"HwErrRec0002", false),
                Write(u"HwErrRec0004", false), Write(u"HwErrRec0004", true),
                Write(u"HwErrRec0003", false)};
  sim::BootResult boot;
  boot.Logs.Put(log);
  json report;
  const sim::ReportSection section = sim::HwErrRecordsSection();
  section.Json(boot, report);
  const json &records = Records(report);
  const struct {
    const char *Name;
    const char *What;
    bool Damaged;
  } expected[] = {{"HwErrRec0000", "deleted", false},
                  {"HwErrRec0001", "kept", false},
                  {"HwErrRec0002", "replaced", true},
                  {"HwErrRec0004", "written and deleted", false},
                  {"HwErrRec0003", "written", false}};
  ASSERT_EQ(records.size(), std::size(expected)) << records.dump(1);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(records[i]["name"], expected[i].Name);
    EXPECT_EQ(records[i]["what"], expected[i].What);
    EXPECT_EQ(records[i]["guid_name"], "EFI_HARDWARE_ERROR_VARIABLE");
    if (std::string(expected[i].What) == "written and deleted") {
      EXPECT_TRUE(records[i]["cper"].is_null());
      continue;
    }
    EXPECT_EQ(!records[i]["cper"]["problems"].empty(), expected[i].Damaged);
  }
  EXPECT_EQ(records[0]["size_at_end"], nullptr);
  EXPECT_EQ(records[0]["cper"]["size"], sound.size());  // as it was before the deletion
  EXPECT_EQ(records[2]["cper_at_load"]["size"], sound.size());
  EXPECT_EQ(report["hardware_error_records"]["store"]["used_at_load"], 3 * (26 + sound.size()));
  EXPECT_EQ(report["hardware_error_records"]["store"]["used_at_end"],
            2 * (26 + sound.size()) + 26 + 4);
  EXPECT_EQ(section.Summary(report),
            "hardware-error records: 1 deleted, 1 kept, 1 replaced (1 not a sound CPER record), 1 "
            "written, 1 written and deleted");
  std::ostringstream text;
  section.Text(text, report);
  for (const char *line : {"\"HwErrRec0000\" (EFI_HARDWARE_ERROR_VARIABLE): deleted, 200 bytes at "
                           "load\n    CPER record, 200 bytes\n",
                           "\"HwErrRec0002\" (EFI_HARDWARE_ERROR_VARIABLE): replaced, 200 bytes at "
                           "load, 4 bytes at the end\n    at load:\n      CPER record, 200 bytes\n",
                           "    at the end:\n      CPER record, 4 bytes (damaged",
                           "store: 1000 bytes, at most 100 per record"})
    EXPECT_NE(text.str().find(line), std::string::npos) << line << "\n" << text.str();
}

// A boot of a board whose store holds other producers' records: the driver leaves them.
TEST(HardwareErrorStore, ABootKeepsOtherProducersRecords) {
  const sim::BootResult boot = sim::RunBoot(sim::LoadScenarioJson(kSeeded));
  const json j = sim::report::BootReportJson(boot);
  ASSERT_EQ(Records(j).size(), 2u);
  EXPECT_EQ(Records(j)[0]["what"], "kept");
  EXPECT_EQ(Records(j)[1]["what"], "kept");
  bool inVerdict = false;
  for (const json &line : j["verdict"]["sections"])
    inVerdict |= line == "hardware-error records: 2 kept (1 not a sound CPER record)";
  EXPECT_TRUE(inVerdict) << j["verdict"]["sections"].dump(1);
  const std::string text = sim::report::BootReportText(boot, 1);
  EXPECT_NE(text.find("Hardware-error records"), std::string::npos);
  EXPECT_NE(text.find("\"HwErrRec0002\" (EFI_HARDWARE_ERROR_VARIABLE): kept, 2 bytes at load"),
            std::string::npos);
}

// A store that takes no hardware-error record, as some firmware's is: QueryVariableInfo for
// the attribute answers EFI_UNSUPPORTED and SetVariable with it EFI_INVALID_PARAMETER, while
// ordinary variables are kept as before; a scenario may not seed one.
TEST(HardwareErrorStore, AStoreThatTakesNoRecordsRefusesTheAttribute) {
  const sim::Scenario scenario =
      sim::LoadScenarioJson(R"({"firmware": {"hardware_error_store": false}})");
  const sim::BootOptions options;
  sim::BootResult result;
  sim::Platform platform(scenario, options, result);
  sim::Firmware &fw = platform.Services();
  EFI_RUNTIME_SERVICES *rt = fw.RuntimeServices();
  uint64_t maxStorage = 0, remaining = 0, maxSize = 0;
  EXPECT_EQ(rt->QueryVariableInfo(kHwErr, &maxStorage, &remaining, &maxSize), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->QueryVariableInfo(7, &maxStorage, &remaining, &maxSize), EFI_SUCCESS);
  uint8_t record[200] = {'C', 'P', 'E', 'R'};
  CHAR16 name[] = u"HwErrRec0000";
  EXPECT_EQ(rt->SetVariable(name, &kHwErrVendor, kHwErr, sizeof record, record),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw.FindVariable(u"HwErrRec0000", kHwErrVendor).has_value());
  CHAR16 ordinary[] = u"Ordinary";
  EXPECT_EQ(rt->SetVariable(ordinary, &kHwErrVendor, 7, sizeof record, record), EFI_SUCCESS);

  try {
    sim::LoadScenarioJson(R"({"firmware": {"hardware_error_store": false},
        "variables": [{"name": "HwErrRec0001", "guid": "414E6BDD-E47B-47CC-B244-BB61020CF516",
                       "attributes": 15, "data": "00"}]})");
    ADD_FAILURE() << "a record seeded into a store that takes none";
  } catch (const sim::ScenarioError &e) {
    EXPECT_EQ(e.Field(), "variables[0].attributes");
    EXPECT_NE(std::string(e.what()).find("takes no hardware-error record"), std::string::npos)
        << e.what();
  }
}

// The reference board's faulty device gets its record in a store that takes them; in one that
// takes none the driver's writer stops at QueryVariableInfo and writes nothing, while the
// table that marks the device is the same. (Both without the board's variables, among them
// another producer's record, which a store that takes none cannot hold.)
TEST(HardwareErrorStore, TheDriverWritesNoRecordIntoAStoreThatTakesNone) {
  const json taking = sim::report::BootReportJson(
      sim::RunBoot(sim::LoadScenarioJson(R"({"base": "reference", "variables": []})")));
  const json refusing = sim::report::BootReportJson(sim::RunBoot(sim::LoadScenarioJson(
      R"({"base": "reference", "variables": [], "firmware": {"hardware_error_store": false}})")));
  ASSERT_FALSE(taking["telemetry"]["hardware_error_writes"].empty());
  EXPECT_TRUE(refusing["passed"].get<bool>());
  EXPECT_TRUE(refusing["telemetry"]["hardware_error_writes"].empty())
      << refusing["telemetry"]["hardware_error_writes"].dump(1);
  EXPECT_TRUE(Records(refusing).empty()) << Records(refusing).dump(1);
  EXPECT_FALSE(refusing["hardware_error_records"]["store"]["takes_records"].get<bool>());
  EXPECT_EQ(refusing["telemetry"]["ptdt"], taking["telemetry"]["ptdt"]);
}

}  // namespace
