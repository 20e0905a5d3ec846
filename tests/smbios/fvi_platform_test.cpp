// The platform firmware-version record: its string numbering, and each version source with
// the order in which the sources appear.
#include <functional>

#include "driver/board/board.h"
#include "sim/machine/devices/gbe_function.h"
#include "tests/smbios/fvi_fixture.h"

namespace fvi_test {
namespace {

using sim::BootPoint;

// Boots a scenario whose platform-ready protocol is installed, then reads the published record
// back byte by byte. Every other test here takes the same path: a scenario builder sets the
// version sources, RunBoot runs the driver against them, and helpers pick the record, one entry of
// it or the variable writes out of the result. This one pins the layout those helpers rely on, so
// a change to the entry count, the entry size or the string order shows here first.
TEST(FviPlatformRecord, FifteenStringsNumberedInTableOrder) {
  const sim::BootResult r = sim::RunBoot(PlatformReadyBoard().Build());
  // ASSERT rather than EXPECT, since everything below dereferences a record that a failed boot may
  // not have published. The streamed operand is evaluated only on failure, so a passing run does
  // not call front().
  ASSERT_TRUE(r.Passed()) << r.Faults.front();
  const auto rec = PlatformRecord(r);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Bytes[4], 12) << "count";
  const char *strings[] = {"Lan Phy Version",
                           "Sensor Firmware Version",
                           "Debug Mode Status",
                           "Disabled",
                           "Performance Mode Status",
                           "Disabled",
                           "Debug Use USB(Disabled:Serial)",
                           "Disabled",
                           "ICC Overclocking Version",
                           "UNDI Version",
                           "EC FW Version",
                           "GOP Version",
                           "Fernmoss Version",
                           "Platform Version",
                           "Client Silicon Version"};
  // The fixed part is 5 bytes up to and including the count, plus 12 entries of 7 bytes: 5 + 84 =
  // 89. The extra 1 is the zero byte that closes the string set; the loop adds each text with its
  // own terminator.
  size_t size = 89 + 1;
  for (unsigned n = 1; n <= 15; ++n) {
    // SMBIOS string numbers start at 1, because 0 in a record means "no string"; hence the n - 1
    // into the array.
    EXPECT_EQ(rec->String(n), strings[n - 1]) << "string " << n;
    size += std::strlen(strings[n - 1]) + 1;
  }
  EXPECT_EQ(rec->String(16), "");
  EXPECT_EQ(rec->Bytes.size(), size) << "the three \"Disabled\" texts are separate strings";
  // Label and text number of each entry, 0 meaning no text. Only entries 2, 3 and 4 carry a text,
  // so 12 labels and 3 texts use up the numbers 1 to 15.
  const uint8_t numbers[12][2] = {{1, 0},  {2, 0},  {3, 4},  {5, 6},  {7, 8},  {9, 0},
                                  {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}};
  // Entry e starts at byte 5 + 7 * e with its label number, then its text number, which leaves
  // five bytes for the version. Entry 2, for example, has 3 at byte 19 and 4 at byte 20.
  for (size_t e = 0; e < 12; ++e) {
    EXPECT_EQ(rec->Bytes[5 + 7 * e], numbers[e][0]) << "label of entry " << e;
    EXPECT_EQ(rec->Bytes[6 + 7 * e], numbers[e][1]) << "text of entry " << e;
  }
  // The sensor firmware, the three entries with a "Disabled" text and entry 9 keep their initial
  // version in this boot.
  for (size_t e : {1, 2, 3, 4, 9}) EXPECT_EQ(EntryVersion(*rec, e), kUncaptured) << e;
  EXPECT_EQ(EntryVersion(*rec, kPlatform), (Version{0, 7, 0, 0}));
  EXPECT_EQ(EntryVersion(*rec, kSilicon), (Version{0, 2, 0, 15}));
  // 0xFFFE is the reserved handle with which a caller of the SMBIOS protocol asks for a free
  // handle to be assigned. The check looks at the last Add of the boot.
  EXPECT_EQ(r.Log<sim::SmbiosLog>().Adds.back().RequestedHandle, 0xFFFE);
}

TEST(FviPlatformRecord, PublishedOnceWhenPlatformReadyAppears) {
  struct Case {
    const char *name;
    // Empty means the protocol does not appear at all in that row.
    std::optional<BootPoint> when;
    size_t records;
    bool nullInterface = false;
  } cases[] = {
      {"already installed at the driver's entry", BootPoint::BeforeEntry, 1},
      {"installed before End of DXE", BootPoint::BeforeEndOfDxe, 1},
      // A protocol that is only a sign is often installed without an interface.
      {"installed with a null interface", BootPoint::BeforeEndOfDxe, 1, true},
      {"never installed", std::nullopt, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a bare builder instead of PlatformReadyBoard, because the moment the protocol
    // appears is what the rows vary.
    sim::ScenarioBuilder b;
    b.Section<sim::PlatformReadySpec>().when = c.when;
    b.Section<sim::PlatformReadySpec>().nullInterface = c.nullInterface;
    // A second instance later must not publish again: the event is closed.
    if (c.when) b.Install("again", documented::PlatformReadyProtocol, BootPoint::BeforeReadyToBoot);
    const sim::BootResult r = sim::RunBoot(b.Build());
    EXPECT_TRUE(r.Passed());
    // The row that expects 0 depends on the second install being skipped when `when` is empty;
    // that install would otherwise be the first one and could trigger the publication.
    EXPECT_EQ(FviRecords(r).size(), c.records);
  }
}

// An SMBIOS pass-through record of `type` whose bytes 0x16/0x17 hold the EC release.
std::vector<uint8_t> BiosRecord(uint8_t type, uint8_t length, uint8_t major, uint8_t minor) {
  // The vector starts as the formatted area alone, zero filled. `length` must be at least 2 for
  // the two header bytes written next.
  std::vector<uint8_t> rec(length, 0);
  rec[0] = type;
  rec[1] = length;
  // Both release bytes must lie inside the formatted area, so 0x18 is the shortest length that
  // takes them. With 0x12, `major` and `minor` are dropped and the record ends before offset 0x16
  // even with its terminator.
  if (length > 0x17) {
    rec[0x16] = major;
    rec[0x17] = minor;
  }
  // Two zero bytes form the empty string set that ends an SMBIOS record. They are not counted in
  // the length byte, so the vector is length + 2 bytes long.
  rec.insert(rec.end(), {0, 0});
  return rec;
}

// A type-1 record with plausible bytes at the same offsets stands in front, so a reader that
// ignores the type would report 0x44.0x55, and one that takes the last type-0 record would report
// 9.9 instead of 3.7.
TEST(FviPlatformRecord, EcVersionFromTheFirstBiosInformationRecord) {
  struct Case {
    const char *name;
    std::vector<std::vector<uint8_t>> records;
    Version ec;
  } cases[] = {
      {"the first of two type-0 records",
       {BiosRecord(1, 0x1B, 0x44, 0x55), BiosRecord(0, 0x18, 3, 7), BiosRecord(0, 0x18, 9, 9)},
       {3, 7, 0, 0}},
      {"no type-0 record: unchanged", {BiosRecord(1, 0x1B, 3, 7)}, kUncaptured},
      {"a type-0 record ending before the release bytes: unchanged",
       {BiosRecord(0, 0x12, 0, 0)},
       kUncaptured},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = PlatformReadyBoard();
    // The HOBs are added in row order, and that order decides which type-0 record is the first.
    for (const auto &rec : c.records) b.GuidHob(documented::SmbiosRecordHob, rec);
    const sim::BootResult r = sim::RunBoot(b.Build());
    EXPECT_EQ(PlatformEntry(r, kEc), c.ec);
  }
}

// The binding's 32-bit version is split into one byte per field, so 0x01020304 becomes 1, 2, 3, 4.
// A search that runs and finds nothing splits all ones the same way and gives build 0x00FF,
// whereas without PXE in time the entry stays as it was.
TEST(FviPlatformRecord, UndiVersionFromTheNetworkDriversBinding) {
  const std::vector<uint8_t> network = sim::FirmwareFilePath(documented::NetworkDriverFile);
  const EFI_GUID other = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  // A firmware-volume node (type 4 subtype 7) in front of the file node.
  std::vector<uint8_t> inVolume = {4, 7, 20, 0};
  // The 16 filler bytes stand for the volume's GUID and complete the node length of 20 given in
  // its header.
  inVolume.insert(inVolume.end(), 16, 0x5A);
  inVolume.insert(inVolume.end(), network.begin(), network.end());
  // The file node followed by another node: it is not the last one.
  std::vector<uint8_t> notLast(network.begin(), network.end() - 4);
  // Replaces the 4-byte end node cut off above: a file-path node (type 4, subtype 4) of 6 bytes, 4
  // of header and one UTF-16 character, and then a new end node.
  notLast.insert(notLast.end(), {4, 4, 6, 0, 'a', 0, 0x7F, 0xFF, 4, 0});
  struct Case {
    const char *name;
    // Device path and binding version of each image; an empty version means a handle without a
    // binding.
    std::vector<std::pair<std::vector<uint8_t>, std::optional<uint32_t>>> images;
    std::optional<BootPoint> pxe;
    Version undi;
    bool nullInterface = false;
  } cases[] = {
      {"Version 0x01020304", {{network, 0x01020304}}, BootPoint::AfterEntry, {1, 2, 3, 4}},
      {"PXE and image before entry",
       {{network, 0xA1B2C3D4}},
       BootPoint::BeforeEntry,
       {0xA1, 0xB2, 0xC3, 0xD4}},
      {"no PXE before publication",
       {{network, 0x01020304}},
       BootPoint::BeforeReadyToBoot,
       kUncaptured},
      {"no PXE at all", {{network, 0x01020304}}, std::nullopt, kUncaptured},
      {"PXE installed with a null interface: its installation is what counts",
       {{network, 0x01020304}},
       BootPoint::AfterEntry,
       {1, 2, 3, 4},
       true},
      {"no matching image: build holds the low byte of all ones",
       {{sim::FirmwareFilePath(other), 7}},
       BootPoint::AfterEntry,
       {0xFF, 0xFF, 0xFF, 0x00FF}},
      {"no image at all", {}, BootPoint::AfterEntry, {0xFF, 0xFF, 0xFF, 0x00FF}},
      {"a path of only the end node",
       {{{0x7F, 0xFF, 4, 0}, 5}},
       BootPoint::AfterEntry,
       {0xFF, 0xFF, 0xFF, 0x00FF}},
      {"the file node behind a volume node",
       {{inVolume, 0x01020304}},
       BootPoint::AfterEntry,
       {1, 2, 3, 4}},
      {"the file node not last",
       {{notLast, 0x01020304}},
       BootPoint::AfterEntry,
       {0xFF, 0xFF, 0xFF, 0x00FF}},
      {"a matching handle without a binding: the search goes on",
       {{network, std::nullopt}, {network, 0x05060708}},
       BootPoint::AfterEntry,
       {5, 6, 7, 8}},
      {"the first matching image wins",
       {{network, 0x01000000}, {network, 0x02000000}},
       BootPoint::AfterEntry,
       {1, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Publication is fixed before End of DXE, so PXE at BeforeEntry or AfterEntry comes in time
    // and PXE at BeforeReadyToBoot comes too late.
    sim::ScenarioBuilder b = PlatformReadyBoard(BootPoint::BeforeEndOfDxe);
    for (const auto &[path, version] : c.images) AddImage(b, path, version);
    b.Section<sim::PxeBaseCodeSpec>().when = c.pxe;
    b.Section<sim::PxeBaseCodeSpec>().nullInterface = c.nullInterface;
    const sim::BootResult r = sim::RunBoot(b.Build());
    EXPECT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_EQ(PlatformEntry(r, kUndi), c.undi);
    EXPECT_TRUE(r.Phases.back().HeldBlocks.empty()) << "the handle buffer was not freed";
  }
}

// Decimal digits are taken as hex nibbles, so "1080" becomes 0x1080 and "10" becomes 0x10. Letters
// are skipped even when they are hex digits, as the "a" and "b" of the second row show. The three
// fields fill the last three parts of the version and the first stays 0. Long fields keep their
// low bits: "4567" gives 0x67 and "123456" gives 0x3456.
TEST(FviPlatformRecord, GopVersionParsedFromTheProtocolsText) {
  struct Case {
    const char *name;
    std::u16string text;
    EFI_STATUS status;
    BootPoint when;
    Version gop;
  } cases[] = {
      {"9.0.1080", u"9.0.1080", EFI_SUCCESS, BootPoint::AfterEntry, {0, 0x09, 0, 0x1080}},
      {"letters skipped",
       u"v9.a0.1b0x8z0",
       EFI_SUCCESS,
       BootPoint::AfterEntry,
       {0, 0x09, 0, 0x1080}},
      {"installed before entry",
       u"10.1.2",
       EFI_SUCCESS,
       BootPoint::BeforeEntry,
       {0, 0x10, 0x01, 0x0002}},
      {"fields keep their low bits",
       u"123.4567.123456",
       EFI_SUCCESS,
       BootPoint::AfterEntry,
       {0, 0x23, 0x67, 0x3456}},
      {"more than three dots: the rest is ignored",
       u"1.2.3.4.5.6.7",
       EFI_SUCCESS,
       BootPoint::AfterEntry,
       {0, 1, 2, 3}},
      {"empty dots", u"..7", EFI_SUCCESS, BootPoint::AfterEntry, {0, 0, 0, 7}},
      {"an empty text", u"", EFI_SUCCESS, BootPoint::AfterEntry, {0, 0, 0, 0}},
      {"an error status leaves the entry unchanged", u"", EFI_DEVICE_ERROR, BootPoint::AfterEntry,
       kUncaptured},
      {"installed after the platform record", u"9.0.1080", EFI_SUCCESS,
       BootPoint::BeforeReadyToBoot, kUncaptured},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = PlatformReadyBoard(BootPoint::BeforeEndOfDxe);
    sim::GopVersionSpec &gop = b.Section<sim::GopVersionSpec>();
    gop.when = c.when;
    gop.text = c.text;
    gop.status = c.status;
    const sim::BootResult r = sim::RunBoot(b.Build());
    EXPECT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_EQ(PlatformEntry(r, kGop), c.gop);
    const auto &calls = r.Log<sim::GopVersionLog>().Calls;
    // This holds for the failing and the late row too: the text is still asked for once after
    // publication, but the record already out does not change.
    ASSERT_EQ(calls.size(), 1u) << "the version is asked for once";
    EXPECT_EQ(calls[0].Language, "en-US");
  }
}

// The variable is 9 bytes: one byte for the LAN PHY and four 16-bit ICC values. A zero major makes
// the whole version zero, whatever the other values are.
TEST(FviPlatformRecord, IccVersionFromTheVariable) {
  struct Case {
    const char *name;
    std::optional<std::vector<uint8_t>> variable;
    Version icc;
  } cases[] = {
      {"no variable: zeros, not all ones", std::nullopt, {0, 0, 0, 0}},
      {"IccMajor 0: zeros", FviSetupData(0, 0, 0x0304, 0x0506, 0x0708), {0, 0, 0, 0}},
      {"IccMajor nonzero: low bytes and the whole build",
       FviSetupData(0, 0x0102, 0x0304, 0x0506, 0x0708),
       {0x02, 0x04, 0x06, 0x0708}},
      {"a variable larger than 9 bytes is not read: zeros",
       [] {
         // Contents that would give 1, 2, 3, 4 at the right size, so the expected zeros can only
         // come from the tenth byte.
         auto d = FviSetupData(0, 1, 2, 3, 4);
         d.push_back(0);
         return d;
       }(),
       {0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = PlatformReadyBoard();
    if (c.variable)
      b.Variable(u"PlatformFviSetupDataVar", documented::PlatformFviSetupDataGuid, 3, *c.variable);
    const sim::BootResult r = sim::RunBoot(b.Build());
    EXPECT_EQ(PlatformEntry(r, kIcc), c.icc);
  }
}

// The gate is decided in two steps. Bit 0 of the gate register set means closed, and the block
// register is then not read, hence one read. With bit 0 clear the block register decides, hence
// two; 0xFFFFFFFE shows that the other gate bits do not count.
TEST(FviPlatformRecord, OnBoardsWithLanGateAClosedGateLeavesTheEntryAndTheVariableAlone) {
  if (!board::kHasLanPhy)
    GTEST_SKIP() << "skipped: the board this driver is built for has no LAN gate";
  struct Case {
    const char *name;
    uint32_t gate, block;
    size_t reads;
  } cases[] = {
      {"bit 0 of the gate register set", 0xFFFFFFFF, 1, 1},
      {"bit 0 set alone", 1, 1, 1},
      {"the block register reads 0x7FFF", 0xFFFFFFFE, 0x7FFF, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = PlatformReadyBoard();
    OpenLanGate(b, 0xFE400000, c.block);
    // Set after OpenLanGate, so that the row's gate value is the one that stands.
    b.Section<sim::LanGateSpec>().registerValue = c.gate;
    const sim::BootResult r = sim::RunBoot(b.Build());
    EXPECT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_EQ(PlatformEntry(r, kLanPhy), kUncaptured);
    EXPECT_TRUE(FviWrites(r).empty());
    const auto &reads = r.Log<sim::LanGateLog>().Reads;
    ASSERT_EQ(reads.size(), c.reads);
    EXPECT_EQ(reads[0].Address, documented::LanGateRegister);
    if (c.reads == 2) EXPECT_EQ(reads[1].Address, 0xFE400060u);
  }
}

// Only the whole 32-bit value 0x7FFF says "no LAN": a block register with 0x7FFF in its low
// half and any bit above it set leaves the gate open, and the PHY is read.
TEST(FviPlatformRecord, LanGateBlockRegisterIsComparedWhole) {
  if (!board::kHasLanPhy) GTEST_SKIP() << "this board has no LAN gate";
  // The first three values would look closed to a 16-bit comparison. 0x7FFE and 0xFFFF each differ
  // from 0x7FFF by one bit within the low half.
  for (uint32_t block : {0x00017FFFu, 0x80007FFFu, 0xFFFF7FFFu, 0x7FFEu, 0xFFFFu}) {
    SCOPED_TRACE(block);
    sim::ScenarioBuilder b = PlatformReadyBoard();
    OpenLanGate(b, 0xFE400000, block);
    // With a PHY to answer, an open gate is visible as an identifier in the entry and a stored
    // variable; a closed one would leave both untouched.
    b.Section<sim::GbeSpec>().present = true;
    const sim::BootResult r = sim::RunBoot(b.Build());
    EXPECT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_EQ(r.Log<sim::LanGateLog>().Reads.size(), 2u);
    EXPECT_EQ(PlatformEntry(r, kLanPhy), (Version{0, 0, 0, 0x15A3}));
    EXPECT_EQ(FviWrites(r).size(), 1u);
  }
}

// The q35 board's own scenario: no LAN gate on the machine, so any read would be a fault.
TEST(FviPlatformRecord, OnBoardsWithoutLanGateNothingIsRead) {
  if (board::kHasLanPhy)
    GTEST_SKIP() << "skipped: the board this driver is built for has a LAN gate";
  const sim::Scenario q35 = sim::LoadScenarioFile(PLATINIT_SOURCE_DIR "/scenarios/q35.json");
  // Guards the premise of the test: if the scenario file gained a gate, a stray read would be
  // answered instead of faulting.
  ASSERT_FALSE(q35.ModelSpec<sim::LanGateSpec>().present);
  const sim::BootResult r = sim::RunBoot(q35);
  EXPECT_TRUE(r.Passed()) << r.Faults.front();
  EXPECT_EQ(PlatformEntry(r, kLanPhy), kUncaptured);
  EXPECT_TRUE(FviWrites(r).empty());
  EXPECT_TRUE(r.Log<sim::LanGateLog>().Reads.empty());
}

// The LAN entry and the variable, with the PHY answering what the gigabit function gives (none
// on the minimal board: the query fails and gives 0).
TEST(FviPlatformRecord, OnBoardsWithLanGateLanPhyVersionAndTheVariableAcrossBoots) {
  if (!board::kHasLanPhy)
    GTEST_SKIP() << "skipped: the board this driver is built for has no LAN gate";
  struct Case {
    const char *name;
    std::optional<std::vector<uint8_t>> variable;
    // The build expected in the first boot. An answer fresh from the PHY keeps all 16 bits, while
    // one taken from the variable is a single byte.
    uint16_t build;
    bool written;
    // An empty function leaves the gigabit function absent. A lambda that does nothing still
    // counts as set, and so gives a function with its default answers.
    std::function<void(sim::GbeSpec &)> gbe = {};  // the function, when there is one
  } cases[] = {
      {"missing, no function: 0, stored", std::nullopt, 0, true},
      {"present with LanPhyVersion 0xA3: that byte, no write", FviSetupData(0xA3), 0x00A3, false},
      {"present with 0: build 0, never replaced", FviSetupData(0, 0x0102), 0, false},
      {"missing: the PHY's answer, stored", std::nullopt, 0x15A3, true, [](sim::GbeSpec &) {}},
      // The power cycle after the timed-out read gets the identifier: it is not lost for
      // every later boot.
      {"missing, the first identifier read times out: the answer after the power cycle",
       std::nullopt, 0x15A3, true, [](sim::GbeSpec &s) { s.mdiStuckCommands = {3}; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = PlatformReadyBoard();
    OpenLanGate(b, 0xFE400ABC);  // the low 12 bits of BAR0 are not address bits
    if (c.gbe) {
      sim::GbeSpec &gbe = b.Section<sim::GbeSpec>();
      gbe.present = true;
      c.gbe(gbe);
    }
    if (c.variable)
      b.Variable(u"PlatformFviSetupDataVar", documented::PlatformFviSetupDataGuid, 3, *c.variable);
    // The variable store must carry over from the first boot to the second, which is what the last
    // two checks rely on.
    const std::vector<sim::BootResult> boots = sim::RunBoots(b.Build(), 2);
    ASSERT_EQ(boots.size(), 2u);
    EXPECT_TRUE(boots[0].Passed()) << boots[0].Faults.front();
    EXPECT_EQ(PlatformEntry(boots[0], kLanPhy), (Version{0, 0, 0, c.build}));
    const auto writes = FviWrites(boots[0]);
    // ASSERT, because writes[0] is indexed next.
    ASSERT_EQ(writes.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(writes[0]->Attributes, 3u);
      EXPECT_EQ(writes[0]->Size, 9u);
      EXPECT_TRUE(GuidEqual(writes[0]->Guid, documented::PlatformFviSetupDataGuid));
    }
    // The second boot takes the variable the first left: no write, the low byte.
    EXPECT_TRUE(FviWrites(boots[1]).empty());
    // The variable has only one byte for the PHY version, so 0x15A3 in the first boot comes back
    // as 0x00A3. A stored 0 also counts as present and is not queried again.
    EXPECT_EQ(PlatformEntry(boots[1], kLanPhy), (Version{0, 0, 0, uint16_t(c.build & 0xFF)}));
  }
}

}  // namespace
}  // namespace fvi_test
