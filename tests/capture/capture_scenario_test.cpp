// What a captured scenario needs of the loader: a comment in any object of named fields, the
// firmware's SMBIOS records under their own handles, and the "captured" section.
#include <gtest/gtest.h>

#include "sim/capture/captured_board.h"
#include "sim/protocols/smbios.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"

namespace {

// Returns the loader's message, or an empty string when the scenario loads, so comparing with ""
// asserts acceptance. Exceptions of other types pass through and fail the calling test.
std::string LoadError(const std::string &text) {
  try {
    (void)sim::LoadScenarioJson(text);
  } catch (const sim::ScenarioError &e) {
    return e.what();
  }
  return "";
}

TEST(CapturedScenario, CommentsAreTakenInEveryObjectAndMustBeText) {
  // One load covers all the nested objects, including an element of a list: a comment refused at
  // any level would make the result non-empty.
  EXPECT_EQ(LoadError(R"({"comment": "top", "firmware": {"comment": "fw",
      "smbios": {"comment": "s", "records": []}, "pcd": {"values": [{"comment": "v",
      "token_space": "977C97C1-47E1-4B6B-9669-436699CBE45B", "token": 1, "value": 2}]}},
      "machine": {"comment": "m", "mtrr": {"comment": "mtrr"}, "pmc": {"comment": "pmc"}},
      "captured": {"comment": "c", "mtrr": {"comment": "cm"}}})"),
            "");
  EXPECT_EQ(LoadError(R"({"machine": {"comment": 5}})"), "machine.comment: expected a string");
  EXPECT_EQ(LoadError(R"({"machine": {"pm_registers": {"comment": "x"}}})"),
            "machine.pm_registers.comment: key must be an I/O port number")
      << "a map of ports has no named fields, so no comment";
}

// `records` is the inside of a JSON array: objects separated by commas, without the brackets. The
// log is returned by value because the boot result it comes from lasts only for that statement.
sim::SmbiosLog BootWithRecords(const std::string &records) {
  const sim::Scenario s =
      sim::LoadScenarioJson(R"({"firmware": {"smbios": {"records": [)" + records + "]}}}");
  return sim::RunBoot(s).Log<sim::SmbiosLog>();
}

TEST(CapturedScenario, FirmwareRecordsKeepTheirHandles) {
  // The record without a handle comes before the one that claims 0. Numbering in list order would
  // give it 0 and collide; with 0 and 5 reserved first, it gets 1.
  const sim::SmbiosLog log =
      BootWithRecords(R"({"type": 1, "handle": "0x0005"}, {"type": 2}, {"type": 3, "handle": 0})");
  std::map<unsigned, unsigned> typeOf;
  for (const auto &r : log.Records)
    if (r.ByFirmware) typeOf[r.Handle] = r.Type();
  EXPECT_EQ(typeOf, (std::map<unsigned, unsigned>{{0, 3}, {1, 2}, {5, 1}}))
      << "the kept handles first, then the lowest free one";
  for (const auto &r : log.Records) {
    // The handle is little-endian in bytes 2 and 3 of the record, so 0x0005 is stored as 05 00.
    // This loop covers every record in the log, not just the firmware's.
    EXPECT_EQ(r.Bytes[2] | r.Bytes[3] << 8, r.Handle) << "the record's handle field";
  }

  // A duplicate is reported at the later record and points back to the earlier one. 65279 is
  // 0xFEFF, which makes 0xFF00 the lowest handle refused.
  struct Bad {
    const char *Records, *Error;
  } bad[] = {
      {R"({"type": 1, "handle": 7}, {"type": 2, "handle": 7})",
       "firmware.smbios.records[1].handle: handle 0x0007 is also records[0]'s"},
      {R"({"type": 1, "handle": "0xFF00"})",
       "firmware.smbios.records[0].handle: out of range (at most 65279)"},
  };
  for (const Bad &b : bad)
    EXPECT_EQ(
        LoadError(R"({"firmware": {"smbios": {"records": [)" + std::string(b.Records) + "]}}}"),
        b.Error);
}

TEST(CapturedScenario, CapturedSectionIsReadStrictly) {
  // The null registers, the false for `smbios` and the assumption without a file are all accepted
  // forms: they state that something was not read, which the expectations below tell apart from a
  // value.
  const sim::Scenario s = sim::LoadScenarioJson(R"({"captured": {
      "assumed": [{"field": "machine.pmc", "value": "the reference board's", "why": "not read"}],
      "mtrr": {"source": "/proc/mtrr", "physical_address_bits": 40, "def_type": null,
               "fixed": null, "variable": [{"base": "0x6", "mask": "0xFF80000800"}]},
      "smbios": false}})");
  const auto &spec = s.ModelSpec<sim::CapturedBoardSpec>();
  EXPECT_TRUE(spec.present);
  ASSERT_EQ(spec.assumed.size(), 1u);
  EXPECT_EQ(spec.assumed[0].file, "");
  // The section counts as read although two of its registers are null.
  EXPECT_TRUE(spec.mtrr.read);
  EXPECT_FALSE(spec.mtrr.defType.has_value()) << "null: not known";
  EXPECT_FALSE(spec.mtrr.fixed.has_value());
  EXPECT_EQ(spec.mtrr.variable.size(), 1u);
  EXPECT_FALSE(spec.smbiosRead);

  EXPECT_EQ(LoadError(R"({"captured": {"mtr": {}}})"), "captured.mtr: unknown field");
  // The fixed ranges have one register of 64 KiB blocks, two of 16 KiB and eight of 4 KiB, which
  // makes the 11.
  EXPECT_EQ(LoadError(R"({"captured": {"mtrr": {"fixed": [1, 2]}}})"),
            "captured.mtrr.fixed: expected 11 values (the fixed-range registers in MSR order)");
  // The record bytes are type 4 and Length 2, too short for the 4-byte header.
  EXPECT_EQ(
      LoadError(R"({"captured": {"smbios": {"records": [{"handle": 1, "record": "0402"}]}}})"),
      "captured.smbios.records[0].record: not an SMBIOS record: a Length of at least 4 "
      "inside it");
}

}  // namespace
