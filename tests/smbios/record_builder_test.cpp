// SmbiosAddWithStrings on a live SMBIOS protocol model: the record it hands to Add (size,
// string set, numbering by slot order), the handle it asks for, and its failures.
#include "driver/smbios/record_builder.h"

#include <gtest/gtest.h>

#include "driver/core/context.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace {

// A formatted area of `length` bytes, type 0x80, with recognisable field bytes.
std::vector<uint8_t> Area(uint8_t length) {
  std::vector<uint8_t> area(length);
  area[0] = 0x80;
  area[1] = length;
  for (size_t i = 2; i < length; ++i) area[i] = uint8_t(0xA0 + i);
  return area;
}

// The record Add must have copied: the area (handle assigned) and the strings given.
std::vector<uint8_t> Expected(std::vector<uint8_t> area, EFI_SMBIOS_HANDLE handle,
                              std::vector<std::string> strings) {
  area[2] = uint8_t(handle);
  area[3] = uint8_t(handle >> 8);
  for (const auto &s : strings) {
    area.insert(area.end(), s.begin(), s.end());
    area.push_back(0);
  }
  if (strings.empty()) area.push_back(0);
  area.push_back(0);
  return area;
}

struct SlotsCase {
  const char *Label;
  bool NoArray;
  const CHAR8 *Slots[kSmbiosStringSlots];
  std::vector<std::string> Emitted;
};

class RecordBuilderTest : public firmware_test::FirmwareTest {
 protected:
  RecordBuilderTest() { gDriver.BootServices = bs_; }
  EFI_SMBIOS_PROTOCOL *smbios_ = smbiosModel_.Interface();
};

TEST_F(RecordBuilderTest, StringSetHoldsTheNonEmptySlotsInSlotOrder) {
  const SlotsCase cases[] = {
      {"all six null", false, {}, {}},
      {"all six empty", false, {"", "", "", "", "", ""}, {}},
      {"no slot array", true, {}, {}},
      {"one slot", false, {"U3E1"}, {"U3E1"}},
      {"slot 2 empty between 1 and 3", false, {"first", "", "third"}, {"first", "third"}},
      {"slot 2 null between 1 and 3", false, {"first", nullptr, "third"}, {"first", "third"}},
      {"only the last", false, {nullptr, "", nullptr, "", nullptr, "sixth"}, {"sixth"}},
      {"all six",
       false,
       {"a", "bb", "ccc", "dddd", "eeeee", "ffffff"},
       {"a", "bb", "ccc", "dddd", "eeeee", "ffffff"}},
  };
  for (const SlotsCase &c : cases) {
    SCOPED_TRACE(c.Label);
    for (uint8_t length : {uint8_t(4), uint8_t(48)}) {
      const std::vector<uint8_t> area = Area(length);
      const std::vector<uint8_t> before = area;
      EFI_SMBIOS_HANDLE handle = 0x1234;
      ASSERT_EQ(SmbiosAddWithStrings(area.data(), c.NoArray ? nullptr : &c.Slots, smbios_, &handle),
                EFI_SUCCESS);
      EXPECT_EQ(smbiosModel_.Adds().back().RequestedHandle, SMBIOS_HANDLE_PI_RESERVED)
          << "the out handle is set to 0xFFFE before Add";
      const auto records = smbiosModel_.Records();
      const auto &added = records.back();
      EXPECT_EQ(handle, added.Handle) << "the out handle holds the assigned one";
      EXPECT_EQ(added.Bytes, Expected(area, added.Handle, c.Emitted));
      EXPECT_EQ(area, before) << "the caller's area is not modified";
    }
  }
  EXPECT_TRUE(fw_.HeldBlocks().empty()) << "every record block is freed";
}

TEST_F(RecordBuilderTest, FailuresFreeTheBlockAndReturnTheirStatus) {
  const CHAR8 *const slots[kSmbiosStringSlots] = {"one", "two"};
  // Add refuses a formatted area whose Length is below the header: its status comes back.
  std::vector<uint8_t> bad = Area(4);
  bad[1] = 3;
  EFI_SMBIOS_HANDLE handle = 0;
  EXPECT_EQ(SmbiosAddWithStrings(bad.data(), &slots, smbios_, &handle), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(smbiosModel_.Records().empty());
  // A failed allocation adds nothing and calls Add not at all.
  const size_t adds = smbiosModel_.Adds().size();
  fw_.FailAllocationNumber(1);
  const std::vector<uint8_t> area = Area(8);
  EXPECT_EQ(SmbiosAddWithStrings(area.data(), &slots, smbios_, &handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smbiosModel_.Adds().size(), adds);
  // Add failing on its own (a full table): the status is Add's.
  smbiosModel_.FailAddNumber(1);
  EXPECT_EQ(SmbiosAddWithStrings(area.data(), &slots, smbios_, &handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smbiosModel_.Adds().size(), adds + 1);
  EXPECT_TRUE(fw_.HeldBlocks().empty());
  EXPECT_TRUE(Faults().empty());
}

}  // namespace
