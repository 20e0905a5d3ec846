// Telemetry record sources: item records from hand-off blocks and adapters, device records of
// the four information types with their node text, and the board-health record's firmware
// image slots, as the installed table holds them.
#include "driver/telemetry/records.h"

#include "tests/telemetry/telemetry_fixture.h"

namespace telemetry_test {
namespace {

using documented::BoardHealthInfoType;
using documented::DeviceInfoType2;
using documented::DeviceInfoType3;

// The records' (type, length) pairs in table order.
std::vector<std::pair<uint16_t, uint16_t>> Shape(const Boot &b) {
  std::vector<std::pair<uint16_t, uint16_t>> shape;
  for (const auto &r : b.Table.Records) shape.emplace_back(r.Type, r.Length);
  return shape;
}

void ExpectWholeTable(const Boot &b) {
  ASSERT_GE(b.Ptdt.size(), 36u) << "no PTDT";
  EXPECT_EQ(Le(b.Ptdt, 4, 4), b.Ptdt.size());
  EXPECT_EQ(ByteSum(b.Ptdt), 0) << "checksum";
  EXPECT_EQ(b.Table.WalkEnd, "") << "the walk stopped before the table's end";
  for (const auto &r : b.Table.Records) EXPECT_EQ(r.Damage, "") << "record at " << r.Offset;
}

TEST(TelemetryRecords, ItemRecordSizes) {
  const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes xyz = ItemElement(u"xyz"), abc = ItemElement(u"abc");
  const Bytes unterminatedXyz(xyz.begin(), xyz.end() - 2),
      unterminatedAbc(abc.begin(), abc.end() - 2);
  struct Case {
    const char *name;
    std::vector<Bytes> hobs;                    // hand-off block data
    std::vector<sim::AdapterBlockSpec> blocks;  // one adapter each
    std::vector<std::pair<uint16_t, uint16_t>> records;
  } cases[] = {
      {"L of 26 is ignored", {TelemetryHobData({}, 26)}, {}, {}},
      {"an empty name gives the 50-byte base", {TelemetryHobData(ItemElement(u""))}, {}, {{0, 50}}},
      {"hand-off blocks in list order",
       {TelemetryHobData(ItemElement(u"abc", body)), TelemetryHobData(ItemElement(u"abcde"))},
       {},
       {{0, 56}, {0, 60}}},
      {"an item block of two names, 3 and 5 characters, in block order",
       {},
       {ItemBlock({ItemElement(u"abc"), ItemElement(u"abcde")})},
       {{0, 56}, {0, 60}}},
      {"a 4-byte item block contributes nothing", {}, {ItemBlock({}, 0)}, {}},
      {"hand-off items first, then adapters'",
       {TelemetryHobData(ItemElement(u"hob"))},
       {ItemBlock({ItemElement(u"adapter")})},
       {{0, 56}, {0, 64}}},
      // Blocks that disagree with their elements are bounded by the block.
      {"padding behind the elements is not copied",
       {},
       {ItemBlock({ItemElement(u"abc")}, 1, 12)},
       {{0, 56}}},
      {"a count above the elements the block holds",
       {},
       {ItemBlock({ItemElement(u"abc")}, 3)},
       {{0, 56}}},
      {"a name without a NUL inside the block is left out",
       {},
       {ItemBlock({ItemElement(u"abc"), unterminatedXyz})},
       {{0, 56}}},
      {"an L beyond its hand-off block is bounded by the block",
       {TelemetryHobData(ItemElement(u"abc"), 400)},
       {},
       {{0, 56}}},
      {"a hand-off element whose name has no NUL before L",
       {TelemetryHobData(unterminatedAbc)},
       {},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b;
    for (const Bytes &h : c.hobs) b.GuidHob(documented::TelemetryHob, h);
    for (const auto &block : c.blocks) AddAdapter(b, {block});
    const Boot boot = RunTelemetry(b.Build());
    ASSERT_TRUE(boot.Result.Passed()) << boot.Result.Faults.front();
    ExpectWholeTable(boot);
    EXPECT_EQ(Shape(boot), c.records);
  }
}

// The record is the element behind an 8-byte header: type 0, length, revision 1, three zero
// bytes, then the body and the name exactly as the source had them.
TEST(TelemetryRecords, ItemRecordCarriesTheElement) {
  const Bytes body = {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0x11};
  const Bytes element = ItemElement(u"Fan", body);
  sim::ScenarioBuilder b;
  b.GuidHob(documented::TelemetryHob, TelemetryHobData(element));
  const Boot boot = RunTelemetry(b.Build());
  ASSERT_EQ(boot.Ptdt.size(), 36u + 8 + element.size());
  const Bytes record(boot.Ptdt.begin() + 36, boot.Ptdt.end());
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), (Bytes{0, 0, 56, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(record.begin() + 8, record.end()), element);
}

TEST(TelemetryRecords, DeviceRecords) {
  const Bytes data = {0xA0, 0xA1, 0xA2};
  // A path of a PCI node alone, and one whose first node is the root bridge.
  const Bytes pciOnly = {0x01, 0x01, 0x06, 0x00, 0x02, 0x1C, 0x7F, 0xFF, 0x04, 0x00};
  const EFI_GUID other = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct Case {
    const char *name;
    sim::AdapterBlockSpec block;
    Bytes path;
    std::u16string text;
    Bytes expectedData;
  } cases[] = {
      {"a 28-byte block: no device data",
       DeviceBlock(DeviceInfoType2, true, {}),
       PciRootPath(0x1F, 0),
       u"PciRoot(0x0)",
       {}},
      {"the first node only", DeviceBlock(DeviceInfoType2, false, data), PciRootPath(0x1F, 6),
       u"PciRoot(0x0)", data},
      {"a PCI node", DeviceBlock(DeviceInfoType3, true, data), pciOnly, u"Pci(0x1C,0x2)", data},
      {"InfoType is the block's own GUID", DeviceBlock(DeviceInfoType2, true, data, other),
       PciRootPath(0, 0), u"PciRoot(0x0)", data},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b;
    AddAdapter(b, {c.block}, c.path);
    const Boot boot = RunTelemetry(b.Build());
    ExpectWholeTable(boot);
    ASSERT_EQ(boot.Table.Records.size(), 1u);
    const auto &r = boot.Table.Records[0];
    const size_t t = 2 * c.text.size() + 2;
    EXPECT_EQ(r.Offset, 36u) << "only device records: they start right behind the header";
    EXPECT_EQ(r.Type, 1);
    EXPECT_EQ(r.Revision, 1);
    EXPECT_EQ(r.Length, 28 + t + c.expectedData.size());
    EXPECT_EQ(r.DataOffset, 28 + t);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.HealthOk, c.block.bytes[3]);
    EXPECT_EQ(GuidBytes(r.InfoType), Bytes(c.block.bytes.begin() + 4, c.block.bytes.begin() + 20));
    EXPECT_EQ(r.Data, c.expectedData);
    EXPECT_EQ(Le(boot.Ptdt, 36 + 5, 2), 0u) << "reserved";
  }
}

TEST(TelemetryRecords, DeviceRecordsInTypeOrderAndAdapterOrder) {
  sim::ScenarioBuilder b;
  AddAdapter(b, {DeviceBlock(DeviceInfoType3, true, {3})});
  AddAdapter(b, {DeviceBlock(DeviceInfoType2, true, {1})});
  AddAdapter(b, {DeviceBlock(DeviceInfoType2, false, {2})});
  AddAdapter(b, {ItemBlock({ItemElement(u"item")}), DeviceBlock(DeviceInfoType3, true, {4})});
  const Boot boot = RunTelemetry(b.Build());
  ExpectWholeTable(boot);
  std::vector<Bytes> data;
  for (const auto &r : boot.Table.Records) data.push_back(r.Type == 0 ? Bytes{0} : r.Data);
  // Items first; then the types in their list order, each type's adapters in handle order.
  EXPECT_EQ(data, (std::vector<Bytes>{{0}, {1}, {2}, {3}, {4}}));
}

TEST(TelemetryRecords, DeviceRecordsThatCannotBeRepresented) {
  struct Case {
    const char *name;
    std::vector<sim::AdapterSpec> adapters;
    std::vector<Bytes> data;
  };
  auto adapter = [](sim::AdapterBlockSpec block, std::optional<Bytes> path = PciRootPath(0, 0)) {
    sim::AdapterSpec a;
    a.supportedTypes = {block.type};
    a.blocks = {std::move(block)};
    a.devicePath = std::move(path);
    return a;
  };
  // 28 + 26 (the text "PciRoot(0x0)") + data must fit RecordLength's 16 bits.
  const size_t room = 0xFFFF - 28 - 26;
  Case cases[] = {
      {"a block one byte too large for RecordLength is left out; the next goes in",
       {adapter(DeviceBlock(DeviceInfoType2, true, Bytes(room + 1, 0x55))),
        adapter(DeviceBlock(DeviceInfoType2, true, {7}))},
       {{7}}},
      {"a block that just fits",
       {adapter(DeviceBlock(DeviceInfoType2, true, Bytes(room, 0x55)))},
       {Bytes(room, 0x55)}},
      // The failed look-up is the search's last call: its status drops the type's records.
      {"no device path ends the search",
       {adapter(DeviceBlock(DeviceInfoType2, true, {1})),
        adapter(DeviceBlock(DeviceInfoType2, true, {2}), std::nullopt),
        adapter(DeviceBlock(DeviceInfoType2, true, {3})),
        adapter(DeviceBlock(DeviceInfoType3, true, {4}))},
       {{4}}},
      {"a block shorter than 28 bytes is passed over",
       {adapter({DeviceInfoType2, Bytes(27, 1), std::nullopt}),
        adapter(DeviceBlock(DeviceInfoType2, true, {5}))},
       {{5}}},
      {"a failed GetInformation is passed over",
       {adapter({DeviceInfoType2, {}, EFI_DEVICE_ERROR}),
        adapter(DeviceBlock(DeviceInfoType3, true, {6}))},
       {{6}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b;
    b.Section<sim::AdaptersSpec>().adapters = c.adapters;
    const Boot boot = RunTelemetry(b.Build());
    ASSERT_TRUE(boot.Result.Passed());
    ExpectWholeTable(boot);
    std::vector<Bytes> data;
    for (const auto &r : boot.Table.Records) data.push_back(r.Data);
    EXPECT_EQ(data, c.data);
  }
}

TEST(TelemetryRecords, BoardHealthSlots) {
  const EFI_GUID a = {0xAAAA0001, 0x1, 0x2, {1, 1, 1, 1, 1, 1, 1, 1}};
  const EFI_GUID b = {0xBBBB0002, 0x3, 0x4, {2, 2, 2, 2, 2, 2, 2, 2}};
  const Bytes timeA = EfiTime(2026, 11, 30, 10, 15, 0);
  const Bytes own = {0x52, 0x45, 0x46};
  struct Image {
    EFI_GUID type;
    std::optional<Bytes> lastUpdate;
  };
  struct Case {
    const char *name;
    std::vector<Image> images;
    Bytes blockData;
    Bytes recordData;  // the device data as the table holds it
  };
  const Bytes board = BoardHealthData(own);
  Bytes twoSlots(board.begin(), board.end() - 32);
  for (const Bytes &slot : {timeA, GuidBytes(a), Bytes(16, 0), GuidBytes(b)})
    twoSlots.insert(twoSlots.end(), slot.begin(), slot.end());
  Bytes shortTime = twoSlots;
  std::fill(shortTime.end() - 64 + 10, shortTime.end() - 48, 0);  // bytes 10-15 of the time
  Case cases[] = {
      {"no firmware image: the record goes in unchanged", {}, board, board},
      {"two images: the placeholder out, two slots in (one without LastUpdateTime)",
       {{a, timeA}, {b, std::nullopt}},
       board,
       twoSlots},
      {"a LastUpdateTime of 10 bytes: the rest of its slot is zero",
       {{a, Bytes(timeA.begin(), timeA.begin() + 10)}, {b, std::nullopt}},
       board,
       shortTime},
      // Device data shorter than the placeholder: the record keeps its data offset and text.
      {"a board-health block without room for the placeholder goes in unchanged",
       {{a, timeA}},
       Bytes(31, 0x77),
       Bytes(31, 0x77)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder builder;
    AddAdapter(builder, {DeviceBlock(BoardHealthInfoType, true, c.blockData)});
    for (const Image &image : c.images) AddImage(builder, image.type, image.lastUpdate);
    const Boot boot = RunTelemetry(builder.Build());
    ASSERT_TRUE(boot.Result.Passed()) << boot.Result.Faults.front();
    ExpectWholeTable(boot);
    ASSERT_EQ(boot.Table.Records.size(), 1u);
    const auto &r = boot.Table.Records[0];
    EXPECT_EQ(r.DataOffset, 28u + 26u);
    EXPECT_EQ(r.Text, u"PciRoot(0x0)");
    EXPECT_EQ(r.Length, r.DataOffset + c.recordData.size());
    EXPECT_EQ(r.Data, c.recordData);
  }
}

// A second board-health adapter is outside what the platform delivers: the slots go to the
// first board-health record, the second keeps its placeholder, and both lengths stay true.
TEST(TelemetryRecords, SecondBoardHealthRecordKeepsItsPlaceholder) {
  const EFI_GUID image = {0xAAAA0001, 0x1, 0x2, {1, 1, 1, 1, 1, 1, 1, 1}};
  sim::ScenarioBuilder b;
  AddAdapter(b, {DeviceBlock(BoardHealthInfoType, true, BoardHealthData({1}))});
  AddAdapter(b, {DeviceBlock(BoardHealthInfoType, true, BoardHealthData({2}))});
  AddImage(b, image, EfiTime(2026, 1, 2, 3, 4, 5));
  AddImage(b, image, std::nullopt);
  const Boot boot = RunTelemetry(b.Build());
  ExpectWholeTable(boot);
  ASSERT_EQ(boot.Table.Records.size(), 2u);
  EXPECT_EQ(boot.Table.Records[0].Data.size(), 19u + 1 + 64) << "two slots";
  EXPECT_EQ(boot.Table.Records[1].Data, BoardHealthData({2})) << "unchanged";
}

// The fill pass writes no more than the room it is given: records that do not fit are left
// out whole, however the firmware answers the second time.
TEST(TelemetryRecords, FillPassStaysInsideItsRoom) {
  sim::ScenarioBuilder b;
  b.GuidHob(documented::TelemetryHob, TelemetryHobData(ItemElement(u"abc")));  // 56 bytes
  AddAdapter(b, {ItemBlock({ItemElement(u"abc"), ItemElement(u"abcde")})});    // 56 + 60
  AddAdapter(b, {DeviceBlock(DeviceInfoType2, true, {1, 2})});                 // 56
  DriverOnBoard board(b.Build());
  struct Case {
    const char *name;
    UINT32 room;
    UINT32 hob, adapters, devices;
  } cases[] = {
      {"room for everything", 1000, 56, 116, 56},
      {"room for one item record of two", 100, 56, 56, 56},
      {"room for none", 55, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer(c.room + 16, 0xCC);
    UINT32 bytes = 0;
    CollectHobItemRecords(buffer.data(), c.room, &bytes);
    EXPECT_EQ(bytes, c.hob);
    EXPECT_EQ(CollectAdapterItemRecords(buffer.data(), c.room, &bytes), EFI_SUCCESS);
    EXPECT_EQ(bytes, c.adapters);
    CollectDeviceRecords(buffer.data(), c.room, &bytes);
    EXPECT_EQ(bytes, c.devices);
    EXPECT_EQ(Bytes(buffer.end() - 16, buffer.end()), Bytes(16, 0xCC)) << "past the room";
  }
  EXPECT_EQ(board.PoolBlocksHeld(), 0u) << "every type list, block and record freed";
}

// BuildItemRecords on its own: the size pass measures, the fill pass builds exactly that.
TEST(TelemetryRecords, BuildItemRecordsPasses) {
  DriverOnBoard board(sim::ScenarioBuilder().Build());
  Bytes elements = ItemElement(u"abc");
  const Bytes second = ItemElement(u"");
  elements.insert(elements.end(), second.begin(), second.end());
  UINT32 size = 0;
  EXPECT_EQ(BuildItemRecords(elements.data(), elements.size(), nullptr, &size, 2), EFI_SUCCESS);
  EXPECT_EQ(size, 56u + 50u);
  UINT8 *records = nullptr;
  EXPECT_EQ(BuildItemRecords(elements.data(), elements.size(), &records, &size, 2), EFI_SUCCESS);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(Le(Bytes(records, records + size), 56 + 2, 2), 50u);
  board.Firmware().BootServices()->FreePool(records);
  EXPECT_EQ(BuildItemRecords(elements.data(), elements.size(), &records, nullptr, 2),
            EFI_INVALID_PARAMETER);
  board.Firmware().FailAllocationNumber(1);
  EXPECT_EQ(BuildItemRecords(elements.data(), elements.size(), &records, &size, 2),
            EFI_OUT_OF_RESOURCES);
}

}  // namespace
}  // namespace telemetry_test
