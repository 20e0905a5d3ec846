// EFI_SMBIOS_PROTOCOL model through its interface: Add copies and assigns handles,
// GetNext walks in handle order, malformed records are refused.
#include <gtest/gtest.h>

#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

// A record with a formatted area of `length` bytes (type, length, handle 0) and strings.
std::vector<uint8_t> Record(uint8_t type, uint8_t length, std::vector<std::string> strings) {
  std::vector<uint8_t> bytes(length, 0);
  bytes[0] = type;
  bytes[1] = length;
  for (size_t i = 4; i < length; ++i) bytes[i] = uint8_t(0x10 + i);
  for (const auto &s : strings) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  if (strings.empty()) bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

class SmbiosTest : public FirmwareTest {
 protected:
  EFI_SMBIOS_PROTOCOL *smbios_ = smbiosModel_.Interface();
  EFI_STATUS Add(std::vector<uint8_t> record, EFI_SMBIOS_HANDLE &handle) {
    return smbios_->Add(smbios_, nullptr, &handle,
                        reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(record.data()));
  }
};

TEST_F(SmbiosTest, AddCopiesTheRecordAndAssignsTheLowestFreeHandle) {
  auto record = Record(1, 8, {"Maker", "Board"});
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(Add(record, handle), EFI_SUCCESS);
  EXPECT_EQ(handle, 0);
  EFI_SMBIOS_HANDLE explicitHandle = 5;
  ASSERT_EQ(Add(Record(2, 4, {}), explicitHandle), EFI_SUCCESS);
  EXPECT_EQ(explicitHandle, 5);
  handle = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(Add(Record(3, 4, {"x"}), handle), EFI_SUCCESS);
  EXPECT_EQ(handle, 1);

  auto records = smbiosModel_.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Bytes.size(), record.size());  // formatted area + strings + final zero
  EXPECT_EQ(records[0].String(2), "Board");
  EXPECT_EQ(records[0].String(3), "");
  EXPECT_EQ(records[1].Handle, 1);
  EXPECT_EQ(records[2].Handle, 5);
  EXPECT_EQ(records[2].Bytes, (std::vector<uint8_t>{2, 4, 5, 0, 0, 0}));  // handle written in
  EXPECT_EQ(record[2], 0);  // the caller's record is left as it was
}

TEST_F(SmbiosTest, CallerBufferMayBeFreedRightAfterAdd) {
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  {
    auto record = Record(7, 6, {"L1"});
    ASSERT_EQ(Add(record, handle), EFI_SUCCESS);
  }
  EFI_SMBIOS_HANDLE walk = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *found = nullptr;
  ASSERT_EQ(smbios_->GetNext(smbios_, &walk, nullptr, &found, nullptr), EFI_SUCCESS);
  EXPECT_EQ(found->Type, 7);
  EXPECT_EQ(reinterpret_cast<const char *>(found) + 6, std::string("L1"));
}

TEST_F(SmbiosTest, GetNextWalksInHandleOrderWithOptionalTypeFilter) {
  EFI_SMBIOS_HANDLE h;
  h = 9;
  Add(Record(4, 4, {}), h);
  h = 2;
  Add(Record(7, 4, {}), h);
  h = SMBIOS_HANDLE_PI_RESERVED;
  Add(Record(4, 4, {}), h);  // gets 0

  std::vector<std::pair<EFI_SMBIOS_HANDLE, uint8_t>> seen;
  EFI_SMBIOS_HANDLE walk = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  EFI_STATUS status;
  while ((status = smbios_->GetNext(smbios_, &walk, nullptr, &record, nullptr)) == EFI_SUCCESS)
    seen.push_back({walk, record->Type});
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(walk, SMBIOS_HANDLE_PI_RESERVED);
  EXPECT_EQ(seen, (decltype(seen){{0, 4}, {2, 7}, {9, 4}}));

  EFI_SMBIOS_TYPE type = 4;
  walk = 0;
  ASSERT_EQ(smbios_->GetNext(smbios_, &walk, &type, &record, nullptr), EFI_SUCCESS);
  EXPECT_EQ(walk, 9);

  EXPECT_EQ(smbios_->Remove(smbios_, 2), EFI_SUCCESS);
  EXPECT_EQ(smbios_->Remove(smbios_, 2), EFI_INVALID_PARAMETER);
  walk = 0;
  ASSERT_EQ(smbios_->GetNext(smbios_, &walk, nullptr, &record, nullptr), EFI_SUCCESS);
  EXPECT_EQ(walk, 9);
}

struct MalformedCase {
  const char *Label;
  std::vector<uint8_t> Bytes;
  EFI_SMBIOS_HANDLE Handle;
  EFI_STATUS Expected;
};
void PrintTo(const MalformedCase &c, std::ostream *os) {
  *os << c.Label;
}

class SmbiosAddTest : public SmbiosTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(SmbiosAddTest, RefusesMalformedRecordsAndUsedHandles) {
  EFI_SMBIOS_HANDLE used = 3;
  ASSERT_EQ(Add(Record(1, 4, {}), used), EFI_SUCCESS);
  const MalformedCase &c = GetParam();
  EFI_SMBIOS_HANDLE handle = c.Handle;
  std::vector<uint8_t> bytes = c.Bytes;
  EXPECT_EQ(Add(bytes, handle), c.Expected);
  EXPECT_EQ(smbiosModel_.Records().size(), EFI_ERROR(c.Expected) ? 1u : 2u);
  EXPECT_EQ(smbiosModel_.Adds().back().Status, c.Expected);
}

std::vector<uint8_t> Unterminated() {
  // A formatted area followed by 64 KiB of string bytes and no double zero.
  std::vector<uint8_t> bytes(4 + sim::SmbiosModel::kMaxStringSetSize + 16, 'a');
  bytes[0] = 1;
  bytes[1] = 4;
  bytes[2] = bytes[3] = 0;
  for (size_t i = 4; i < bytes.size(); i += 2) bytes[i] = 0;  // single zeros only
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmbiosAddTest,
    ::testing::Values(MalformedCase{"LengthBelowHeader",
                                    {1, 3, 0, 0, 0, 0},
                                    SMBIOS_HANDLE_PI_RESERVED,
                                    EFI_INVALID_PARAMETER},
                      MalformedCase{"NoDoubleZeroWithinBound", Unterminated(),
                                    SMBIOS_HANDLE_PI_RESERVED, EFI_INVALID_PARAMETER},
                      MalformedCase{"HandleInUse", Record(2, 4, {}), 3, EFI_ALREADY_STARTED},
                      MalformedCase{"ReservedHandle", Record(2, 4, {}), 0xFFFF,
                                    EFI_INVALID_PARAMETER},
                      MalformedCase{"StringSetEndingAtTheBound",
                                    [] {
                                      std::vector<uint8_t> b(
                                          4 + sim::SmbiosModel::kMaxStringSetSize, 'b');
                                      b[0] = 1, b[1] = 4, b[2] = b[3] = 0;
                                      b[b.size() - 2] = b[b.size() - 1] = 0;
                                      return b;
                                    }(),
                                    SMBIOS_HANDLE_PI_RESERVED, EFI_SUCCESS}),
    [](const auto &info) { return std::string(info.param.Label); });

TEST_F(SmbiosTest, VersionAndUpdateString) {
  smbiosModel_.SetVersion(3, 4);
  EXPECT_EQ(smbios_->MajorVersion, 3);
  EXPECT_EQ(smbios_->MinorVersion, 4);
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(Add(Record(0, 5, {"old", "two"}), handle), EFI_SUCCESS);
  UINTN number = 1;
  char text[] = "newer";
  ASSERT_EQ(smbios_->UpdateString(smbios_, &handle, &number, text), EFI_SUCCESS);
  auto record = smbiosModel_.Records()[0];
  EXPECT_EQ(record.String(1), "newer");
  EXPECT_EQ(record.String(2), "two");
  number = 3;
  EXPECT_EQ(smbios_->UpdateString(smbios_, &handle, &number, text), EFI_NOT_FOUND);
  std::string longText(65, 'x');
  number = 1;
  EXPECT_EQ(smbios_->UpdateString(smbios_, &handle, &number, longText.data()), EFI_UNSUPPORTED);
}

TEST_F(SmbiosTest, OtherThisPointerIsRefused) {
  EFI_SMBIOS_PROTOCOL copy = *smbios_;
  auto record = Record(1, 4, {});
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(smbios_->Add(&copy, nullptr, &handle,
                         reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(record.data())),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(smbios_->Add(smbios_, nullptr, nullptr,
                         reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(record.data())),
            EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace firmware_test

// ---- The firmware's own records and the end of the table ----

namespace firmware_test {
namespace {

TEST(SmbiosEndOfTable, TakesTheHandleAfterTheHighest) {
  const struct {
    const char *Label;
    std::vector<EFI_SMBIOS_HANDLE> Handles;
    EFI_SMBIOS_HANDLE End;
  } cases[] = {
      {"empty table", {}, 0},
      {"a gap below the highest", {0, 5}, 6},
      {"the highest free handle taken", {0, 1, 0xFEFF}, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Label);
    sim::Machine machine;
    sim::Firmware fw(machine);
    sim::SmbiosModel model(fw);
    EFI_SMBIOS_PROTOCOL *smbios = model.Interface();
    for (EFI_SMBIOS_HANDLE h : c.Handles) {
      auto record = Record(1, 4, {});
      ASSERT_EQ(smbios->Add(smbios, nullptr, &h,
                            reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(record.data())),
                EFI_SUCCESS);
    }
    model.CloseTable();
    ASSERT_TRUE(model.EndOfTable().has_value());
    EXPECT_EQ(model.EndOfTable()->Bytes,
              (std::vector<uint8_t>{127, 4, uint8_t(c.End), uint8_t(c.End >> 8), 0, 0}));
    EXPECT_TRUE(model.EndOfTable()->ByFirmware);
    EXPECT_EQ(model.Records().size(), c.Handles.size()) << "not one of the protocol's records";
  }
}

TEST(SmbiosFirmwareRecords, ComeFirstAndAreNoAddCalls) {
  const sim::Scenario s = sim::LoadScenarioJson(R"({"firmware": {"smbios": {"major": 3, "minor": 0,
    "records": [
      {"type": 0, "fields": "01 02 0000 03 FF", "strings": ["Vendor", "1.0", "01/02/2026"]},
      {"record": "01 08 3412 01 00 00 00 4D 00 00", "comment": "its own handle is not kept"},
      {"type": 32, "comment": "no fields, no strings"}]}},
    "hobs": [{"guid": "798E722E-15B2-4E13-8AE9-6BA30FF7F167", "payload": "80 04 FEFF 00 00"}]})");
  const sim::BootResult r = sim::RunBoot(s);
  const auto &log = r.Log<sim::SmbiosLog>();
  ASSERT_EQ(log.Records.size(), 4u);
  EXPECT_EQ(log.Records[0].Bytes,
            (std::vector<uint8_t>{0,   10,  0,   0,   1,   2,   0,   0,   3,   0xFF, 'V',
                                  'e', 'n', 'd', 'o', 'r', 0,   '1', '.', '0', 0,    '0',
                                  '1', '/', '0', '2', '/', '2', '0', '2', '6', 0,    0}));
  EXPECT_EQ(log.Records[1].Bytes, (std::vector<uint8_t>{1, 8, 1, 0, 1, 0, 0, 0, 'M', 0, 0}));
  EXPECT_EQ(log.Records[2].Bytes, (std::vector<uint8_t>{32, 4, 2, 0, 0, 0}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log.Records[i].ByFirmware) << i;
  EXPECT_EQ(log.Records[3].Handle, 3u) << "the driver's pass-through record comes after them";
  EXPECT_FALSE(log.Records[3].ByFirmware);
  ASSERT_EQ(log.Adds.size(), 1u) << "only the driver's Add calls are logged";
  EXPECT_EQ(log.Major, 3);
  EXPECT_EQ(log.Minor, 0);
  ASSERT_TRUE(log.EndOfTable.has_value()) << "ExitBootServices closes the table";
  EXPECT_EQ(log.EndOfTable->Handle, 4u);
  EXPECT_EQ(log.Table().back().Type(), 127);
}

TEST(SmbiosFirmwareRecords, BadRecordsAreRejectedByField) {
  const struct {
    const char *Records;
    const char *Field;
  } cases[] = {
      {R"([{"record": "01 03 0000 00 00"}])", "firmware.smbios.records[0].record"},
      {R"([{"record": "01 04 0000 41 00"}])", "firmware.smbios.records[0].record"},
      {R"([{"record": "01 05 0000"}])", "firmware.smbios.records[0].record"},
      {R"([{"record": "01 04 0000 00 00 00"}])", "firmware.smbios.records[0].record"},
      {R"([{"type": 1, "strings": ["a", ""]}])", "firmware.smbios.records[0].strings[1]"},
      {R"([{"type": 1}, {"record": "01 04 0000 00 00", "type": 1}])", "firmware.smbios.records[1]"},
      {R"([{"fields": "00"}])", "firmware.smbios.records[0]"},
      {R"([{"type": 256}])", "firmware.smbios.records[0].type"},
      {R"([{"type": 1, "field": "00"}])", "firmware.smbios.records[0].field"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Records);
    try {
      sim::LoadScenarioJson(std::string(R"({"firmware": {"smbios": {"records": )") + c.Records +
                            "}}}");
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScenarioError &e) {
      EXPECT_EQ(e.Field(), c.Field) << e.what();
    }
  }
  EXPECT_THROW(sim::LoadScenarioJson(R"({"firmware": {"smbios": {"fail_add": 0}}})"),
               sim::ScenarioError);
}

}  // namespace
}  // namespace firmware_test
