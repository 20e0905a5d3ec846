// Firmware-version records from FVI hand-off blocks: each block's record image, with its
// header rewritten, becomes one record; blocks that cannot hold their own strings are passed
// over and the walk goes on.
#include <optional>

#include "sim/protocols/rsc_handler.h"
#include "tests/smbios/fvi_fixture.h"

namespace fvi_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A hand-off block's data: 4 header bytes the driver does not read, the count, the entries
// and the string set as given.
Bytes Block(uint8_t count, Bytes entries, Bytes strings) {
  Bytes d = {0xAA, 0xBB, 0xCC, 0xDD, count};
  d.insert(d.end(), entries.begin(), entries.end());
  d.insert(d.end(), strings.begin(), strings.end());
  return d;
}
// The record the driver adds for it: type 221, length, the handle the protocol assigned.
Bytes Record(uint16_t handle, uint8_t count, Bytes entries, Bytes strings) {
  Bytes d = {221, uint8_t(5 + 7 * count), uint8_t(handle), uint8_t(handle >> 8), count};
  d.insert(d.end(), entries.begin(), entries.end());
  d.insert(d.end(), strings.begin(), strings.end());
  return d;
}

const Bytes kEntry = {1, 0, 2, 3, 4, 0x34, 0x12};
const Bytes kLabel = {'B', 'I', 'O', 'S', 0, 0};

TEST(FviHobRecords, EachWholeBlockBecomesOneRecord) {
  const Bytes thirtyFive(7 * 35, 0x11);
  struct Case {
    const char *name;
    std::vector<Bytes> blocks;
    std::vector<Bytes> records;
  } cases[] = {
      {"count 0 and an empty string set: length 5, one count byte, two zeros",
       {Block(0, {}, {0, 0})},
       {Record(0, 0, {}, {0, 0})}},
      {"an entry with its label", {Block(1, kEntry, kLabel)}, {Record(0, 1, kEntry, kLabel)}},
      {"two blocks, two records in HOB order",
       {Block(1, kEntry, kLabel), Block(0, {}, {0, 0})},
       {Record(0, 1, kEntry, kLabel), Record(1, 0, {}, {0, 0})}},
      {"bytes after the string set's end stay out of the record",
       {Block(1, kEntry, {'X', 0, 0, 0x55, 0x66})},
       {Record(0, 1, kEntry, {'X', 0, 0})}},
      // 16 bytes of data: the HOB ends right after "BIOS", with no padding to end the set.
      {"strings running past the block: none, and the walk goes on",
       {Block(1, kEntry, {'B', 'I', 'O', 'S'}), Block(0, {}, {0, 0})},
       {Record(0, 0, {}, {0, 0})}},
      {"entries running past the block: none", {Block(3, kEntry, {})}, {}},
      {"35 entries fit the one-byte length (250)",
       {Block(35, thirtyFive, {0, 0})},
       {Record(0, 35, thirtyFive, {0, 0})}},
      {"a count above 35 is passed over",
       {Block(36, Bytes(7 * 36, 0x11), {0, 0}), Block(1, kEntry, kLabel)},
       {Record(0, 1, kEntry, kLabel)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b;
    for (const Bytes &block : c.blocks) b.GuidHob(documented::FviHob, block);
    b.GuidHob(documented::SettleWaitHob);
    const sim::BootResult r = sim::RunBoot(b.Build());
    EXPECT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_EQ(r.EntryStatus, EFI_SUCCESS);
    const auto records = FviRecords(r);
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].Bytes, c.records[i]) << i;
    // A block passed over is not offered to the protocol at all.
    size_t adds = 0;
    for (const auto &add : r.Log<sim::SmbiosLog>().Adds) {
      EXPECT_EQ(add.RequestedHandle, 0xFFFE) << "records go in with handle 0xFFFE";
      adds += add.Type == 221;
    }
    EXPECT_EQ(adds, c.records.size());
  }
}

// A HOB length not padded to 8 bytes: the data ends before the count byte.
TEST(FviHobRecords, BlockTooShortForItsCountIsPassedOver) {
  Bytes data(reinterpret_cast<const uint8_t *>(&documented::FviHob),
             reinterpret_cast<const uint8_t *>(&documented::FviHob) + 16);
  data.insert(data.end(), {0xAA, 0xBB, 0xCC, 0xDD});
  sim::ScenarioBuilder b;
  b.RawHob(4, uint16_t(8 + data.size()), data).GuidHob(documented::FviHob, Block(0, {}, {0, 0}));
  const sim::BootResult r = sim::RunBoot(b.Build());
  ASSERT_EQ(FviRecords(r).size(), 1u);
  EXPECT_EQ(FviRecords(r)[0].Bytes, Record(0, 0, {}, {0, 0}));
}

// What stopped the walk is the start-up's status: the entry point still succeeds (its
// handlers live in the image) and reports it as an error code of a DXE boot-service driver
// whose operation names the status.
TEST(FviHobRecords, StartupErrorCodeSaysWhatStoppedTheWalk) {
  struct Case {
    const char *name;
    sim::ScenarioBuilder board;
    std::optional<uint32_t> value;  // the error code's value, none when no error
    size_t records;
  } cases[] = {
      {"every block published: no error code", sim::ScenarioBuilder(), std::nullopt, 3},
      {"no SMBIOS protocol: unsupported, no block examined", sim::ScenarioBuilder().WithoutSmbios(),
       0x03050003, 0},
      // The first pool allocation of the boot is the first block's record buffer.
      {"the second record buffer cannot be allocated: the first record stays",
       sim::ScenarioBuilder().FailAllocation(2), 0x03050005, 1},
      {"the first cannot: no record", sim::ScenarioBuilder().FailAllocation(1), 0x03050005, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.board.GuidHob(documented::FviHob, Block(1, kEntry, kLabel))
        .GuidHob(documented::FviHob, Block(0, {}, {0, 0}))
        .GuidHob(documented::FviHob, Block(0, {}, {0, 0}));
    const sim::BootResult r = sim::RunBoot(c.board.Build());
    EXPECT_EQ(r.EntryStatus, EFI_SUCCESS);
    std::optional<uint32_t> error;
    for (const auto &code : r.Log<sim::StatusCodeLog>().Reports)
      if (code.Type == 0x40000002) error = code.Value;
    EXPECT_EQ(error, c.value);
    EXPECT_EQ(FviRecords(r).size(), c.records);
    EXPECT_TRUE(r.Phases.back().HeldBlocks.empty()) << "a record buffer was left behind";
  }
}

}  // namespace
}  // namespace fvi_test
