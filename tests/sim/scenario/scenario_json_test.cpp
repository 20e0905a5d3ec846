// The JSON scenario loader: good input becomes the scenario it says, bad input names the
// field and what is wrong.
#include <gtest/gtest.h>

#include "sim/firmware/variables_model.h"
#include "sim/machine/devices.h"
#include "sim/machine/devices/mtrr_processors.h"
#include "sim/protocols/shared_data_area.h"
#include "sim/protocols/smbios.h"
#include "sim/protocols/token_pcd.h"
#include "sim/scenario/scenario.h"
#include "tests/documented.h"

namespace {

TEST(ScenarioJson, ReferenceBoardLoads) {
  const sim::Scenario s = sim::ReferenceScenario();
  EXPECT_EQ(s.name, "reference");
  EXPECT_EQ(s.systemTableRevision, (2u << 16) | 70);
  EXPECT_EQ(s.processors, 4u);
  ASSERT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables.size(), 6u);
  EXPECT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables[0].name, u"Setup");
  EXPECT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables[0].data.size(), 3013u);
  EXPECT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables[1].data.size(), 1091u);
  EXPECT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables[1].data[135], 0);
  EXPECT_TRUE(GuidEqual(s.hobs[0].name, documented::SmbiosRecordHob));
  ASSERT_EQ(s.hobs.size(), 14u);  // 2 pass-through, 6 cache and 2 processor HOBs first
  EXPECT_EQ(s.hobs[10].kind, sim::HobSpec::Kind::Raw);
}

TEST(ScenarioJson, ValuesInEveryNotation) {
  const sim::Scenario s = sim::LoadScenarioJson(R"({
    "firmware": {"system_table_revision": "1.10", "smbios": false, "shared_data_area": null,
                 "token_pcd": {"values": [{"token": "464", "value": true}]}},
    "machine": {"processors": 2, "pm_timer_start": "0xFFFF00",
                "pmc": {"error_at_value": 10, "answers": {"0x1000": 7}},
                "pci": [{"location": "00:1f.6", "config": "86 80 , 0x12"}],
                "mtrr": {"variable_by_processor": {"1": [{"base": "0x6", "mask": "0xC00000800"}]}}},
    "hobs": [{"raw_type": 3, "length": 0}, {"guid": "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA"}],
    "variables": [{"name": "X", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 3,
                   "data": {"size": 4, "fill": 1, "patches": [{"offset": 2, "hex": "ABCD"}]}}],
    "fault_injection": {"fail_allocations_after": 0, "fail_page_allocation": "0x2",
                        "fail_page_allocations_after": 5}
  })");
  EXPECT_EQ(s.systemTableRevision, (1u << 16) | 10);
  EXPECT_FALSE(s.ModelSpec<sim::SmbiosSpec>().present);
  EXPECT_FALSE(s.ModelSpec<sim::SharedDataAreaSpec>().size.has_value());
  EXPECT_EQ(s.ModelSpec<sim::TokenPcdSpec>().values.at(0).token, 464u);
  EXPECT_EQ(s.ModelSpec<sim::TokenPcdSpec>().values.at(0).value, 1u);
  EXPECT_EQ(s.ModelSpec<sim::PmIoSpec>().timerStart, 0xFFFF00u);
  EXPECT_EQ(s.ModelSpec<sim::PmcSpec>().errorAtValue, 10u);
  EXPECT_EQ(s.ModelSpec<sim::PmcSpec>().answers.at(0x1000), 7u);
  EXPECT_EQ(s.ModelSpec<sim::PcieSpec>().functions.at(0).device, 31);
  EXPECT_EQ(s.ModelSpec<sim::PcieSpec>().functions.at(0).function, 6);
  EXPECT_EQ(s.ModelSpec<sim::PcieSpec>().functions.at(0).config,
            (std::vector<uint8_t>{0x86, 0x80, 0x12}));
  ASSERT_EQ(s.ModelSpec<sim::MtrrSpec>().variableByProcessor.size(), 1u);
  EXPECT_EQ(s.ModelSpec<sim::MtrrSpec>().variableByProcessor.at(1).at(0).second, 0xC00000800u);
  EXPECT_EQ(s.hobs.at(0).length, 0);
  EXPECT_TRUE(GuidEqual(s.hobs.at(1).name, documented::SettleWaitHob));
  EXPECT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables.at(0).data,
            (std::vector<uint8_t>{1, 1, 0xAB, 0xCD}));
  EXPECT_FALSE(s.failAllocation.has_value());
  EXPECT_EQ(s.failAllocationsAfter, 0u);
  EXPECT_EQ(s.failPageAllocation, 2u);
  EXPECT_EQ(s.failPageAllocationsAfter, 5u);
}

TEST(ScenarioJson, BadInputNamesTheField) {
  static const std::string kDeep = std::string(40, '[') + std::string(40, ']');
  struct Case {
    const char *json;
    const char *field;
    const char *problem;
  } cases[] = {
      {R"([1])", "", "object"},
      {R"({"name": )", "", "not valid JSON at line 1, column 10: "},
      {R"({"machine": {"processors": 65666572656E63652042617365626}})", "", "not valid JSON"},
      {R"({"name": "a", "name": "b"})", "", "field 'name' is given twice"},
      {kDeep.c_str(), "", "nested more than 32 levels"},
      {R"({"machine": {"processors": 99999999999999999999}})", "machine.processors",
       "out of range (at most 64)"},
      {R"({"machine": {"processors": 1.5}})", "machine.processors", "not a whole number"},
      {R"({"nmae": "x"})", "nmae", "unknown field"},
      {R"({"protocols": [{"protocol": "platform_ready", "when": "after_entry"}]})",
       "protocols[0].protocol",
       "write the GUID of PlatformReadyProtocol, DBC9FD21-FAD8-45B0-9E78-27158867CC93"},
      {R"({"hobs": [{"guid": "settle"}]})", "hobs[0].guid", "expected a GUID"},
      {R"({"machine": {"processors": 0}})", "machine.processors", "at least 1"},
      {R"({"machine": {"processors": -3}})", "machine.processors", "negative"},
      {R"({"machine": {"processors": "many"}})", "machine.processors", "expected a number"},
      {R"({"machine": {"pm_timer_start": "0x1000000"}})", "machine.pm_timer_start", "out of range"},
      {R"({"machine": {"pm_timer_start": "0x10000000000000000"}})", "machine.pm_timer_start",
       "out of range"},
      {R"({"machine": {"pm_timer_start": "0x"}})", "machine.pm_timer_start", "expected a number"},
      {R"({"machine": {"pmc": {"error_at_value": 48}}})", "machine.pmc.error_at_value",
       "out of range"},
      {R"({"machine": {"pci": [{"location": "00:20.0", "config": ""}]}})",
       "machine.pci[0].location", "BB:DD.F"},
      {R"({"hobs": [{"guid": "not-a-guid"}]})", "hobs[0].guid", "expected a GUID"},
      {R"({"hobs": [{"raw_type": 3, "length": 70000}]})", "hobs[0].length", "out of range"},
      {R"({"hobs": [{"guid": "947C974A-C5AA-48A2-A477-1A4C9F52E782", "payload": "12 3"}]})",
       "hobs[0].payload", "bad hexadecimal"},
      {R"({"variables": [{"name": "", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 3, "data": ""}]})",
       "variables[0].name", "empty"},
      {R"({"variables": [{"name": "A", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": ["XX"], "data": ""}]})",
       "variables[0].attributes[0]", "unknown name"},
      {R"({"variables": [{"name": "A", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 3}]})",
       "variables[0].data", "missing"},
      {R"({"variables": [{"name": "A", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 99999999999, "data": ""}]})",
       "variables[0].attributes", "out of range (at most 4294967295)"},
      {R"({"variables": [{"name": "A", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 3, "data": {"size": 2, "patches": [{"offset": 1, "hex": "AABB"}]}}]})",
       "variables[0].data.patches[0]", "past the end"},
      {R"({"firmware": {"clock": "yesterday"}})", "firmware.clock", "YYYY-MM-DD"},
      {R"({"firmware": {"ready_to_boot_signals": 0}})", "firmware.ready_to_boot_signals",
       "1 to 16"},
      {R"({"firmware": {"ready_to_boot_signals": 17}})", "firmware.ready_to_boot_signals",
       "out of range"},
      {R"({"firmware": {"shared_data_area": {"size": 100}}})", "firmware.shared_data_area.size",
       "2592"},
      {R"({"memory_space": [{"base": 0, "length": 0, "type": "mmio", "capabilities": 1}]})",
       "memory_space[0].length", "must not be 0"},
      {R"({"memory_space": [{"base": 0, "length": 1, "type": "mmio", "capabilities": ["UC"], "attributes": ["WB"]}]})",
       "memory_space[0].attributes", "among the capabilities"},
      {R"({"protocols": [{"protocol": "DBC9FD21-FAD8-45B0-9E78-27158867CC93", "when": "later"}]})",
       "protocols[0].when", "expected one of"},
      {R"({"machine": {"mtrr": {"fixed": [1, 2]}}})", "machine.mtrr.fixed", "11 values"},
      {R"({"fault_injection": {"fail_allocation": 0}})", "fault_injection.fail_allocation",
       "counted from 1"},
      {R"({"fault_injection": {"fail_page_allocation": "0x0"}})",
       "fault_injection.fail_page_allocation", "counted from 1"},
      {R"({"fault_injection": {"fail_pages": 1}})", "fault_injection.fail_pages", "unknown field"},
      {R"({"machine": {"processors": 2, "mtrr": {"variable_by_processor": {"2": []}}}})",
       "machine.mtrr.variable_by_processor.2", "no such processor: the board has 2 (0 to 1)"},
      {R"({"machine": {"processors": 2, "mtrr": {"variable_by_processor": {"63": []}}}})",
       "machine.mtrr.variable_by_processor.63", "no such processor"},
      {R"({"machine": {"mtrr": {"variable_by_processor": {"4294967297": []}}}})",
       "machine.mtrr.variable_by_processor.4294967297", "no such processor: the board has 4"},
      {R"({"machine": {"mtrr": {"variable_by_processor": {"one": []}}}})",
       "machine.mtrr.variable_by_processor.one", "processor index"},
      {R"({"machine": {"mtrr": {"variable_by_processor": {"1": [], "0x1": []}}}})",
       "machine.mtrr.variable_by_processor.1", "processor 1 is given twice"},
  };
  for (const auto &c : cases) {
    try {
      sim::LoadScenarioJson(c.json);
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const sim::ScenarioError &e) {
      EXPECT_EQ(e.Field(), c.field) << c.json << "\n" << e.what();
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << c.json << "\n"
                                                                          << e.what();
    }
  }
}

TEST(ScenarioJson, GuidTextRoundTrips) {
  auto g = sim::GuidFromString("977C97C1-47E1-4B6B-9669-436699CBE45B");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(sim::GuidToString(*g), "977C97C1-47E1-4B6B-9669-436699CBE45B");
  EXPECT_TRUE(GuidEqual(*g, documented::PcieWindowTokenSpace));
  for (const char *bad :
       {"", "977C97C1-47E1-4B6B-9669-436699CBE45", "977C97C1x47E1-4B6B-9669-436699CBE45B",
        "977C97C1-47E1-4B6B-9669-436699CBE45G"})
    EXPECT_FALSE(sim::GuidFromString(bad).has_value()) << bad;
}

}  // namespace
