// System table, configuration tables and the HOB list builder, read the way the driver
// reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/core/module_state.h"
#include "driver/core/services.h"
#include "sim/firmware/hob_builder.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

// The two names differ in their first three parts and share the last eight bytes, so a comparison
// has to look at more than the tail.
constexpr EFI_GUID kHobA = {0xA1, 0x1, 0x1, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kHobB = {0xB2, 0x2, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

EFI_HOB_GENERIC_HEADER HeaderAt(const std::vector<uint8_t> &list, size_t offset) {
  // The header is copied out because a HOB may start at an odd offset, such as 115 below, where
  // reading through a cast pointer would be misaligned. The caller must keep offset plus header
  // size within the list.
  EFI_HOB_GENERIC_HEADER header;
  std::memcpy(&header, list.data() + offset, sizeof header);
  return header;
}

TEST(HobBuilder, PhitFirstGuidHobsAlignedAndEndMarkerLast) {
  sim::HobBuilder builder;
  // Alignment to 8 is the default for GUID HOBs and is turned off for the second one, which leaves
  // the HOBs after it at unaligned offsets.
  builder.AddGuid(kHobA, std::vector<uint8_t>{1, 2, 3})
      .AddGuid(kHobB, std::vector<uint8_t>{4, 5, 6}, /*align8=*/false)
      .AddHob(EFI_HOB_TYPE_CPU, {36, 16});
  auto list = builder.Finish();
  auto phit = HeaderAt(list, 0);
  EXPECT_EQ(phit.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit.HobLength, 56);
  // Each offset is the previous one plus that HOB's length: 56 + 32 = 88, 88 + 27 = 115, 115 + 16
  // = 131, and the 8-byte end marker brings the size to 139.
  auto a = HeaderAt(list, 56);
  EXPECT_EQ(a.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(a.HobLength, 32);  // 24 + 3 rounded up to 8
  EXPECT_EQ(list[56 + 24], 1);
  EXPECT_EQ(list[56 + 27], 0);  // padding
  auto b = HeaderAt(list, 88);
  EXPECT_EQ(b.HobLength, 27);  // exact
  auto cpu = HeaderAt(list, 115);
  EXPECT_EQ(cpu.HobType, EFI_HOB_TYPE_CPU);
  // The 8-byte header and 2 data bytes make 10, padded to 16.
  EXPECT_EQ(cpu.HobLength, 16);
  auto end = HeaderAt(list, 131);
  EXPECT_EQ(end.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(list.size(), 139u);
  EXPECT_EQ(builder.Finish(), list);  // finishing does not change the builder
}

TEST(HobBuilder, RawHobsKeepTheirDeclaredLength) {
  sim::HobBuilder builder;
  // The declared length of 0 goes into the header unchanged, yet the data byte is still stored:
  // header at 56, data at 64, next header at 65.
  builder.AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, 0, {0xAA}).End();
  auto list = builder.Finish();
  EXPECT_EQ(HeaderAt(list, 56).HobLength, 0);
  EXPECT_EQ(list[64], 0xAA);
  EXPECT_EQ(HeaderAt(list, 65).HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(list.size(), 73u);  // End() was called: no second marker
  // HobLength has 16 bits, so a payload of 0x10000 bytes must throw rather than wrap to a small
  // length.
  EXPECT_THROW(builder.AddGuid(kHobA, std::vector<uint8_t>(0x10000)), std::length_error);
}

class TablesTest : public FirmwareTest {
 protected:
  void SetUp() override {
    // gDriver is global and outlives the firmware of a single test, so it's reset and then pointed
    // at the tables of this fixture.
    DriverModuleReset();
    gDriver.SystemTable = fw_.SystemTable();
    gDriver.BootServices = bs_;
    gDriver.RuntimeServices = rt_;
  }
};

TEST_F(TablesTest, InstalledHobListIsFoundByTheDriver) {
  sim::HobBuilder builder;
  builder.AddGuid(kHobB, std::vector<uint8_t>{9})
      .AddGuid(kHobA, std::vector<uint8_t>{1, 1})
      .AddGuid(kHobA, std::vector<uint8_t>{2, 2});
  // The kHobB entry comes first in the list, so the search below has to step over a HOB with
  // another name.
  const void *installed = fw_.InstallHobList(builder.Finish());
  EXPECT_EQ(fw_.FindConfigurationTable(EFI_HOB_LIST_GUID), installed);
  EXPECT_EQ(HobListGet(), installed);
  const EFI_HOB_GUID_TYPE *hob = GuidHobFind(kHobA);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(GuidHobPayload(hob)[0], 1);  // the first of two with that name

  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, installed, sizeof phit);
  auto start = reinterpret_cast<uintptr_t>(installed);
  EXPECT_EQ(phit.Version, 9u);
  EXPECT_EQ(phit.EfiMemoryBottom, start);
  // The three payloads of 1 or 2 bytes make HOBs of 24 + 8 = 32 bytes each. The field holds the
  // address of the end marker, not the address behind it.
  EXPECT_EQ(phit.EfiEndOfHobList, start + 56 + 3 * 32);
}

TEST_F(TablesTest, ConfigurationTablesAddReplaceAndRemove) {
  // The DXE services table is there from the start.
  void *table = nullptr;
  ASSERT_EQ(FindConfigTable(EFI_DXE_SERVICES_TABLE_GUID, &table), EFI_SUCCESS);
  EXPECT_EQ(table, ds_);
  // The count is compared with this starting value, so the test doesn't depend on how many tables
  // the firmware installs itself.
  UINTN before = fw_.SystemTable()->NumberOfTableEntries;

  int first = 1, second = 2;
  ASSERT_EQ(bs_->InstallConfigurationTable(&kTestGroup, &first), EFI_SUCCESS);
  // A second install under the same GUID swaps the pointer and adds no entry.
  ASSERT_EQ(bs_->InstallConfigurationTable(&kTestGroup, &second), EFI_SUCCESS);
  EXPECT_EQ(fw_.SystemTable()->NumberOfTableEntries, before + 1);
  ASSERT_EQ(FindConfigTable(kTestGroup, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &second);
  // A null table removes the entry, so doing it again finds nothing to remove.
  ASSERT_EQ(bs_->InstallConfigurationTable(&kTestGroup, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FindConfigTable(kTestGroup, &table), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->InstallConfigurationTable(&kTestGroup, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->InstallConfigurationTable(nullptr, &first), EFI_INVALID_PARAMETER);
}

TEST_F(TablesTest, InstallingATableSignalsTheGroupOfItsGuid) {
  std::vector<NotifyRun> log;
  // The event joins the group named by the table's own GUID; the install call alone has to run it,
  // once.
  GroupEvent(NewProbe("table", log), TPL_CALLBACK, kTestGroup);
  int table = 0;
  bs_->InstallConfigurationTable(&kTestGroup, &table);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(TablesTest, SystemTableHeaderRevisionAndServices) {
  EFI_SYSTEM_TABLE *st = fw_.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  // The major version sits in the upper 16 bits and the minor in the lower: 2 and 70 stand for
  // UEFI 2.7.
  EXPECT_EQ(st->Hdr.Revision, (2u << 16) | 70);
  EXPECT_TRUE(SystemTableIsUefi2());
  fw_.SetSystemTableRevision(EFI_1_10_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(st->Hdr.Revision, EFI_1_10_SYSTEM_TABLE_REVISION);
  EXPECT_FALSE(SystemTableIsUefi2());
  EXPECT_EQ(st->BootServices, bs_);
  EXPECT_EQ(st->RuntimeServices, rt_);
  EXPECT_EQ(st->ConIn, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  // Header CRCs are kept current.
  uint32_t crc = st->Hdr.CRC32;
  // The CRC is defined over the header with its own field set to zero, so the field is cleared for
  // the calculation and put back afterwards.
  st->Hdr.CRC32 = 0;
  uint32_t computed = 0;
  EXPECT_EQ(bs_->CalculateCrc32(st, sizeof *st, &computed), EFI_SUCCESS);
  st->Hdr.CRC32 = crc;
  EXPECT_EQ(computed, crc);
}

TEST_F(TablesTest, CopyMemAndSetMemArePlainAndOverlapSafe) {
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Source and target overlap by three bytes. A plain forward byte copy would spread the first
  // value and leave 1 in bytes[4] instead of 4.
  bs_->CopyMem(bytes + 1, bytes, 4);
  EXPECT_EQ(bytes[4], 4);
  EXPECT_EQ(bytes[1], 1);
  // SetMem takes the size before the value, the other way round from memset.
  bs_->SetMem(bytes, 3, 0xEE);
  EXPECT_EQ(bytes[2], 0xEE);
  EXPECT_EQ(bytes[3], 3);
  uint64_t before = machine_.NowNs();
  EXPECT_EQ(bs_->Stall(10), EFI_SUCCESS);
  // Stall counts in microseconds, and simulated time moves on by exactly 10 * 1000 ns.
  EXPECT_EQ(machine_.NowNs() - before, 10000u);
}

}  // namespace
}  // namespace firmware_test
