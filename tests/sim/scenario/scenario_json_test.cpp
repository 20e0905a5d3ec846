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

// Feeds JSON text to the scenario loader and checks both outcomes: the fields of the scenario it
// returns, and the field path and message of the ScenarioError it throws. Three small builders
// paste counts and sizes into JSON so that a case can sit exactly at a limit or just past it. The
// table of refused inputs and the table of accepted ones share these builders and are meant to be
// read together, since a changed limit usually moves a case in both. The last test leaves the
// loader and checks the GUID text conversion in both directions. The tests share no state and can
// run in any order.
TEST(ScenarioJson, ReferenceBoardLoads) {
  const sim::Scenario s = sim::ReferenceScenario();
  EXPECT_EQ(s.name, "reference");
  // The revision holds the major number in the upper 16 bits and the minor in the lower 16, so
  // 2.70 is 0x00020046.
  EXPECT_EQ(s.systemTableRevision, (2u << 16) | 70);
  EXPECT_EQ(s.processors, 4u);
  // This must stop the test on a mismatch, because the next lines index the list without a bounds
  // check.
  ASSERT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables.size(), 6u);
  EXPECT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables[0].name, u"Setup");
  EXPECT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables[0].data.size(), 3013u);
  EXPECT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables[1].data.size(), 1091u);
  EXPECT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables[1].data[135], 0);
  EXPECT_TRUE(GuidEqual(s.hobs[0].name, documented::SmbiosRecordHob));
  ASSERT_EQ(s.hobs.size(), 14u);  // 2 pass-through, 6 cache and 2 processor HOBs first
  // The ten HOBs named in the note above take indexes 0 to 9, so index 10 is the first one after
  // them.
  EXPECT_EQ(s.hobs[10].kind, sim::HobSpec::Kind::Raw);
}

TEST(ScenarioJson, ValuesInEveryNotation) {
  // One text mixes the notations a field may take: plain numbers, decimal and hexadecimal strings,
  // booleans, null, byte strings with or without separators, and a size with a fill and patches.
  // Map keys such as "0x1000" and "1" are strings because JSON allows no other keys, and the
  // loader has to turn them into numbers. The processor count of 2 matters to the mtrr entry:
  // index 1 is the highest such a board has, and a lower count would get the entry refused.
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
  // The part after the dot is read as a whole number and not as a decimal fraction: "1.10" gives
  // minor 10, not 1.
  EXPECT_EQ(s.systemTableRevision, (1u << 16) | 10);
  EXPECT_FALSE(s.ModelSpec<sim::SmbiosSpec>().present);
  // Null for the area leaves its size without a value, which is a different state from a size of
  // 0.
  EXPECT_FALSE(s.ModelSpec<sim::SharedDataAreaSpec>().size.has_value());
  // A string without the 0x prefix is decimal, so "464" is 464 and not 0x464. Here and below, at()
  // throws on a missing entry, so a list the loader left empty fails the test instead of being
  // read out of bounds.
  EXPECT_EQ(s.ModelSpec<sim::TokenPcdSpec>().values.at(0).token, 464u);
  // A boolean is accepted where a token's value is a number, and true becomes 1.
  EXPECT_EQ(s.ModelSpec<sim::TokenPcdSpec>().values.at(0).value, 1u);
  EXPECT_EQ(s.ModelSpec<sim::PmIoSpec>().timerStart, 0xFFFF00u);
  EXPECT_EQ(s.ModelSpec<sim::PmcSpec>().errorAtValue, 10u);
  EXPECT_EQ(s.ModelSpec<sim::PmcSpec>().answers.at(0x1000), 7u);
  // The parts of a PCI location are hexadecimal in either letter case: 1f is device 31. The
  // refused "00:20.0" in the next test is device 32, one more than the five bits of a device
  // number can hold.
  EXPECT_EQ(s.ModelSpec<sim::PcieSpec>().functions.at(0).device, 31);
  EXPECT_EQ(s.ModelSpec<sim::PcieSpec>().functions.at(0).function, 6);
  // Spaces, a comma and a 0x prefix may stand between the bytes, so "86 80 , 0x12" gives three
  // bytes.
  EXPECT_EQ(s.ModelSpec<sim::PcieSpec>().functions.at(0).config,
            (std::vector<uint8_t>{0x86, 0x80, 0x12}));
  ASSERT_EQ(s.ModelSpec<sim::MtrrSpec>().variableByProcessor.size(), 1u);
  // The mask needs 36 bits, so this also shows that the value is not cut to 32 on its way through
  // the loader.
  EXPECT_EQ(s.ModelSpec<sim::MtrrSpec>().variableByProcessor.at(1).at(0).second, 0xC00000800u);
  // A raw HOB keeps the length it was given, even one shorter than the 8-byte HOB header, so a
  // scenario can describe a malformed list.
  EXPECT_EQ(s.hobs.at(0).length, 0);
  EXPECT_TRUE(GuidEqual(s.hobs.at(1).name, documented::SettleWaitHob));
  // The fill comes first and the patch is laid over it: 01 01 01 01 with AB CD at offset 2 becomes
  // 01 01 AB CD.
  EXPECT_EQ(s.ModelSpec<sim::VariableStoreSpec>().variables.at(0).data,
            (std::vector<uint8_t>{1, 1, 0xAB, 0xCD}));
  EXPECT_FALSE(s.failAllocation.has_value());
  // Zero is a real setting here, as this field says how many allocations come before the failures.
  // The fields that pick one allocation by its number count from 1 and refuse 0, as the next test
  // shows.
  EXPECT_EQ(s.failAllocationsAfter, 0u);
  EXPECT_EQ(s.failPageAllocation, 2u);
  EXPECT_EQ(s.failPageAllocationsAfter, 5u);
}

// `count` HOBs with a payload of `payload` bytes each, of a GUID the driver does not know.
std::string HobsOf(int count, int payload) {
  // Each HOB takes 24 bytes of header and GUID plus its payload. With 0xFFE0 bytes of payload that
  // is 0xFFF8, the largest multiple of 8 a 16-bit HOB length can hold. Sixteen of them take
  // 1048448 bytes, and the 56-byte PHIT and the 8-byte end bring this to 1048512, which leaves 64
  // bytes of the 1 MiB. A seventeenth gives the 1114040 of the refusal message.
  std::string hobs;
  for (int i = 0; i < count; ++i)
    hobs += std::string(i ? "," : "") +
            R"({"guid": "0A0A0A0A-0000-0000-0000-000000000000", "payload": {"size": )" +
            std::to_string(payload) + "}}";
  return R"({"hobs": [)" + hobs + "]}";
}

// Variables named V0, V1, ... with `size` bytes of data each, and the store's own fields.
// Variables V0, V1, ... under the Setup vendor; hardware-error records (attributes 15) are
// HwErrRec0, HwErrRec1, ... under their own vendor, as the variable services require.
std::string VariablesOf(int count, int size, const std::string &attributes = "3",
                        const std::string &store = "") {
  // The attributes are pasted in as raw JSON, so a caller may pass a number, a list of names or a
  // quoted string with its quotes. The comparison is on that text: just the spelling 15 selects
  // the hardware-error names and vendor, and "0xF" or a list of the same bits would not.
  const bool records = attributes == "15";
  // The length of the name is part of the sums in the tables, because a name is stored as 16-bit
  // characters with a terminating zero. "V0" takes 6 bytes, which leaves 65530 of 64 KiB for data;
  // "HwErrRec0" takes 20, which leaves 32748 of 32 KiB. A longer prefix, or an index of two
  // digits, shifts these limits.
  const std::string prefix = records ? "HwErrRec" : "V";
  const std::string vendor =
      records ? "414E6BDD-E47B-47CC-B244-BB61020CF516" : "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";
  std::string list;
  for (int i = 0; i < count; ++i)
    list += std::string(i ? "," : "") + R"({"name": ")" + prefix + std::to_string(i) +
            R"(", "guid": ")" + vendor + R"(", "attributes": )" + attributes +
            R"(, "data": {"size": )" + std::to_string(size) + "}}";
  // With no store text the firmware section is left out altogether, so the loader's own store
  // limits apply. Cases that depend on the 256 KiB store or the 64 KiB variable rely on this.
  return "{" + (store.empty() ? "" : R"("firmware": {"variable_store": )" + store + "}, ") +
         R"("variables": [)" + list + "]}";
}

// The argument is the inside of the records array: one or more JSON objects, with the commas
// between them written by the caller.
std::string SmbiosRecords(const std::string &types) {
  return R"({"firmware": {"smbios": {"records": [)" + types + "]}}}";
}

TEST(ScenarioJson, BadInputNamesTheField) {
  // Forty levels are well past the limit of 32, so the refusal is for the depth, although the
  // brackets balance and the text is valid JSON.
  static const std::string kDeep = std::string(40, '[') + std::string(40, ']');
  // One character more than the 1023 a name may have.
  const std::string longName(1024, 'N');
  // The field is the full path the error must carry, and it is empty where the text as a whole is
  // refused. The problem is just a part of the message. Several inputs aim at a conversion:
  // 4294967297 is 2^32 + 1 and would pass for processor 1 if cut to 32 bits, and "6192" is 0x1830
  // in decimal, so it repeats the port before it. The 32-bit register at 0x1805 reaches port
  // 0x1808, the first of the timer, and a timer at 0x18FD would need port 0x1900, one past the
  // block.
  struct Case {
    std::string json;
    const char *field;
    const char *problem;
  } cases[] = {
      {R"([1])", "", "object"},
      {R"({"name": )", "", "not valid JSON at line 1, column 10: "},
      {R"({"machine": {"processors": 65666572656E63652042617365626}})", "", "not valid JSON"},
      {R"({"name": "a", "name": "b"})", "", "field 'name' is given twice"},
      {kDeep, "", "nested more than 32 levels"},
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
      // A scenario asks no more than a board holds: the variable store, the HOB list and
      // every byte string's field.
      // The name "V0" takes 6 bytes of the 64 KiB (32 KiB for a hardware-error record).
      {VariablesOf(1, 1 << 20), "variables[0].data.size", "out of range (at most 65530)"},
      {VariablesOf(1, 65531), "variables[0].data.size", "out of range (at most 65530)"},
      {VariablesOf(1, 0x8000, "15"), "variables[0].data.size", "out of range (at most 32748)"},
      {VariablesOf(5, 65000), "variables[4]",
       "the store is full: the variables up to this one "
       "take 325030 bytes of 262144"},
      {VariablesOf(3, 1000, "3", R"({"size": 2048})"), "variables[2]", "the store is full"},
      {VariablesOf(1, 0, "3", R"({"size": 1073741824})"), "firmware.variable_store.size",
       "out of range (at most 1048576)"},
      {VariablesOf(1, 0, "3", R"({"max_variable_size": 16777216})"),
       "firmware.variable_store.max_variable_size", "out of range (at most 1048576)"},
      {R"({"variables": [{"name": ")" + longName +
           R"(", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 3, "data": ""}]})",
       "variables[0].name", "longer than 1023 characters"},
      {R"({"variables": [{"name": "A\u0000B", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 3, "data": "00"}]})",
       "variables[0].name", "zero character"},
      {VariablesOf(1, 1, R"(["NV"])"), "variables[0].attributes", "boot-service access"},
      {VariablesOf(1, 1, R"(["NV", "BS", "HR"])"), "variables[0].attributes",
       "a hardware-error record (8) is also NV, BS and RT"},
      {VariablesOf(1, 1, "\"0x43\""), "variables[0].attributes", "0x43 has bits"},
      {R"({"variables": [{"name": "A", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 3, "data": "00"},
                         {"name": "B", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 3, "data": "00"},
                         {"name": "A", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 7, "data": "01"}]})",
       "variables[2]", "duplicates the name and GUID of variables[0]"},
      {HobsOf(17, 0xFFE0), "hobs[16]",
       "the HOB list would take 1114040 bytes with this HOB; it holds at most 1048576"},
      {HobsOf(1, 0xFFE1), "hobs[0].payload.size", "out of range (at most 65504)"},
      {R"({"hobs": [{"raw_type": 3, "data": {"size": 65521}}]})", "hobs[0].data.size",
       "out of range (at most 65520)"},
      {R"({"protocols": [{"protocol": "DBC9FD21-FAD8-45B0-9E78-27158867CC93", "when": "after_entry", "interface": {"size": 4097}}]})",
       "protocols[0].interface.size", "out of range (at most 4096)"},
      {R"({"machine": {"pci": [{"location": "00:02.0", "config": {"size": 4097}}]}})",
       "machine.pci[0].config.size", "out of range (at most 4096)"},
      // Two things at one place, and places outside what holds them.
      {R"({"machine": {"pci": [{"location": "00:02.0", "config": "8680"}, {"location": "00:1F.6", "config": ""},
                               {"location": "00:02.0", "config": "8680"}]}})",
       "machine.pci[2].location", "is given by machine.pci[0] already"},
      {R"({"machine": {"pci": [{"location": "00:02.0", "second_window": true, "config": ""},
                               {"location": "00:02.0", "second_window": true, "config": ""}]}})",
       "machine.pci[1].location", "of the second window is given by machine.pci[0] already"},
      {R"({"machine": {"pm_timer_port": "0x1900"}})", "machine.pm_timer_port",
       "the PM timer at 0x1900 (4 ports) is outside the power-management block [0x1800, 0x1900)"},
      {R"({"machine": {"pm_timer_port": "0x18FD"}})", "machine.pm_timer_port", "outside"},
      {R"({"machine": {"pm_timer_port": "0x17FF"}})", "machine.pm_timer_port", "outside"},
      {R"({"machine": {"pm_io_base": "0x2000"}})", "machine.pm_io_base",
       "the PM timer at 0x1808 (4 ports) is outside the power-management block [0x2000, 0x2100)"},
      {R"({"machine": {"pm_io_base": "0xFF01", "pm_timer_port": "0xFF08"}})", "machine.pm_io_base",
       "the 256-port block at 0xFF01 runs past port 0xFFFF"},
      {R"({"machine": {"pm_registers": {"0x1900": 1}}})", "machine.pm_registers.0x1900",
       "not a port of the power-management block [0x1800, 0x1900)"},
      {R"({"machine": {"pm_registers": {"0x1808": 1}}})", "machine.pm_registers.0x1808",
       "its 32 bits overlap the PM timer at 0x1808 (4 ports)"},
      {R"({"machine": {"pm_registers": {"0x1805": 1}}})", "machine.pm_registers.0x1805",
       "overlap the PM timer"},
      {R"({"machine": {"pm_registers": {"0x1830": 1, "6192": 2}}})", "machine.pm_registers.6192",
       "port 0x1830 is given twice"},
      {SmbiosRecords(R"({"type": 127}, {"type": 0, "fields": "00"})"), "firmware.smbios.records[0]",
       "an end-of-table record (type 127) must be the last record; 1 more follow it"},
      {SmbiosRecords(R"({"type": 1}, {"record": "7F04000000 00"}, {"type": 2}, {"type": 3})"),
       "firmware.smbios.records[1]", "2 more follow it"},
      {R"({"board": "pc"})", "board", "expected one of: reference, q35"},
      {R"({"board": 35})", "board", "expected a string"},
  };
  for (const auto &c : cases) {
    // An exception that is not a ScenarioError is not caught here; it ends the test and the cases
    // after it do not run. Refusals by the JSON reader must therefore reach the caller as a
    // ScenarioError too.
    try {
      sim::LoadScenarioJson(c.json);
      // Reached when the loader took the input. The failure is recorded without leaving the loop,
      // so one run reports every accepted case.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const sim::ScenarioError &e) {
      // The whole path has to match, including list indexes and map keys as they were spelled in
      // the text, such as "0x1900" or "6192".
      EXPECT_EQ(e.Field(), c.field) << c.json << "\n" << e.what();
      // The text may stand anywhere in the message. A case that says just "out of range" leaves
      // the bound open, while one that adds "(at most 65530)" fixes it and has to change with the
      // limit.
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << c.json << "\n"
                                                                          << e.what();
    }
  }
}

// At the limits, a scenario holds what the board holds.
TEST(ScenarioJson, WhatTheBoardHoldsIsAccepted) {
  // Many entries are the nearest accepted neighbour of a refused case: 65530 bytes of data against
  // 65531, a timer at 0x18FC against 0x18FD, a block at 0xFF00 against 0xFF01. The registers at
  // 0x1804 and 0x180C cover 0x1804 to 0x1807 and 0x180C to 0x180F, and so touch the timer's 0x1808
  // to 0x180B on both sides without overlapping it. The largest store raises both limits to 1 MiB,
  // since its one variable of 1048570 bytes and a 6-byte name fills it exactly.
  const struct {
    const char *label;
    std::string json;
  } cases[] = {
      // 16 HOBs of the largest payload, with the PHIT and the end, take 1048512 bytes.
      {"the fullest HOB list", HobsOf(16, 0xFFE0)},
      // Four variables of 65532 stored bytes (6 of them the name) all but fill the 256 KiB.
      {"a full store", VariablesOf(4, 65526)},
      {"the largest variable", VariablesOf(1, 65530)},
      {"the largest hardware-error record", VariablesOf(1, 32748, "15")},
      {"the largest store",
       VariablesOf(1, 1048570, "3", R"({"max_variable_size": 1048576, "size": 1048576})")},
      {"one location in each window",
       R"({"machine": {"pci": [{"location": "00:02.0", "config": ""},
                               {"location": "00:02.0", "second_window": true, "config": ""}]}})"},
      {"the timer in the last ports of the block", R"({"machine": {"pm_timer_port": "0x18FC"}})"},
      {"registers just below and above the timer",
       R"({"machine": {"pm_registers": {"0x1804": 1, "0x180C": 2}}})"},
      {"the last block of the port space",
       R"({"machine": {"pm_io_base": "0xFF00", "pm_timer_port": "0xFFFC", "pm_registers": {"0xFFF8": 1}}})"},
      {"an end-of-table record last",
       SmbiosRecords(R"({"type": 0, "fields": "00"}, {"type": 127})")},
      {"the reference board", R"({"board": "reference"})"},
      {"the q35 board", R"({"board": "q35"})"},
  };
  for (const auto &c : cases) EXPECT_NO_THROW(sim::LoadScenarioJson(c.json)) << c.label;
  EXPECT_EQ(sim::LoadScenarioJson(R"({"board": "q35"})").board, "q35");
  // A text that names no board leaves the field without a value, so a caller can tell this from a
  // text that asks for the reference board by name.
  EXPECT_FALSE(sim::LoadScenarioJson("{}").board.has_value());
  EXPECT_EQ(sim::ReferenceScenario().board, "reference");
  // The PHIT and the end marker count towards the size limit but are not entries of this list, so
  // it holds just the sixteen HOBs of the text.
  EXPECT_EQ(sim::LoadScenarioJson(HobsOf(16, 0xFFE0)).hobs.size(), 16u);
}

TEST(ScenarioJson, GuidTextRoundTrips) {
  auto g = sim::GuidFromString("977C97C1-47E1-4B6B-9669-436699CBE45B");
  // The lines below dereference the optional, which is undefined when it is empty, so the test has
  // to stop here if parsing failed.
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(sim::GuidToString(*g), "977C97C1-47E1-4B6B-9669-436699CBE45B");
  // The round trip alone would still pass if both conversions mixed up the byte order in the same
  // way. Comparing with a GUID constant defined elsewhere rules that out.
  EXPECT_TRUE(GuidEqual(*g, documented::PcieWindowTokenSpace));
  // In order: no text, a last group one digit short, another character in place of the first dash,
  // and a last character that is not a hexadecimal digit. Each must give an empty result rather
  // than a partly filled GUID.
  for (const char *bad :
       {"", "977C97C1-47E1-4B6B-9669-436699CBE45", "977C97C1x47E1-4B6B-9669-436699CBE45B",
        "977C97C1-47E1-4B6B-9669-436699CBE45G"})
    EXPECT_FALSE(sim::GuidFromString(bad).has_value()) << bad;
}

}  // namespace
