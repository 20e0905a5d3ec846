// Hardware error records: the deletion of earlier boots' records, the lowest free number, the
// CPER layout of each record written, and the writer's walk over damaged tables.
#include "driver/telemetry/hw_err_records.h"

#include "driver/core/context.h"
#include "driver/telemetry/telemetry.h"
#include "sim/protocols/smbios.h"
#include "sim/report/boot_report.h"
#include "tests/telemetry/telemetry_fixture.h"

namespace telemetry_test {
namespace {

using documented::DeviceInfoType2;
using documented::DeviceInfoType3;

const EFI_GUID kSystemUuid = {
    0x01020304, 0x1011, 0x1213, {0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B}};
const EFI_GUID kPlatformMemory = {
    0xA5BC1114, 0x6F64, 0x4EDE, {0xB8, 0x63, 0x3E, 0x83, 0xED, 0x7C, 0x83, 0xB1}};

// An SMBIOS system information record (type 1, 27 bytes) with its UUID at offset 8.
Bytes SystemRecord() {
  Bytes r = {1, 0x1B, 0, 0, 0, 0, 0, 0};
  const Bytes uuid = GuidBytes(kSystemUuid);
  r.insert(r.end(), uuid.begin(), uuid.end());
  r.resize(0x1B, 0);
  r.insert(r.end(), {0, 0});
  return r;
}

// A board that can write records: the SMBIOS system record, a fixed clock, and the adapters.
sim::ScenarioBuilder Board() {
  sim::ScenarioBuilder b;
  b.Section<sim::SmbiosSpec>().records = {SystemRecord()};
  b.Edit().clock = EFI_TIME{2024, 3, 5, 14, 7, 9, 0, 0, 0, 0, 0};
  return b;
}

// A CPER record of 200 bytes whose first section type is `type`, as another boot or another
// producer left it.
Bytes EarlierRecord(const EFI_GUID &type, size_t size = 200) {
  Bytes r(size, 0);
  std::memcpy(r.data(), "CPER", 4);
  if (size >= 160) {
    const Bytes t = GuidBytes(type);
    std::copy(t.begin(), t.end(), r.begin() + 144);
  }
  return r;
}

TEST(HwErrRecords, DeletionWalkAndTheNextNumber) {
  struct Stored {
    std::u16string name;
    Bytes data;
  };
  struct Case {
    const char *name;
    std::vector<Stored> before;
    std::vector<std::u16string> after;  // in store order; the new record last
    std::u16string written;
  } cases[] = {
      {"ours at 0000, another producer's at 0001",
       {{u"HwErrRec0000", EarlierRecord(DeviceInfoType2)},
        {u"HwErrRec0001", EarlierRecord(kPlatformMemory)}},
       {u"HwErrRec0001", u"HwErrRec0000"},
       u"HwErrRec0000"},
      {"0000 missing, another producer's 0001",
       {{u"HwErrRec0001", EarlierRecord(kPlatformMemory)}},
       {u"HwErrRec0001", u"HwErrRec0000"},
       u"HwErrRec0000"},
      // The walk visits every record, not only those before the first gap.
      {"0000 missing, ours at 0001: deleted all the same",
       {{u"HwErrRec0001", EarlierRecord(DeviceInfoType3)}},
       {u"HwErrRec0000"},
       u"HwErrRec0000"},
      {"ours behind a gap",
       {{u"HwErrRec0000", EarlierRecord(kPlatformMemory)},
        {u"HwErrRec0002", EarlierRecord(DeviceInfoType2)}},
       {u"HwErrRec0000", u"HwErrRec0001"},
       u"HwErrRec0001"},
      // After each deletion the walk goes on from the record it kept last.
      {"two of ours in a row between another producer's",
       {{u"HwErrRec0000", EarlierRecord(kPlatformMemory)},
        {u"HwErrRec0001", EarlierRecord(DeviceInfoType2)},
        {u"HwErrRec0002", EarlierRecord(DeviceInfoType3)},
        {u"HwErrRec0003", EarlierRecord(kPlatformMemory)}},
       {u"HwErrRec0000", u"HwErrRec0003", u"HwErrRec0001"},
       u"HwErrRec0001"},
      {"a record too short to hold a section type stays",
       {{u"HwErrRec0000", EarlierRecord(DeviceInfoType2, 159)}},
       {u"HwErrRec0000", u"HwErrRec0001"},
       u"HwErrRec0001"},
      {"a name that is not HwErrRec and four upper-case digits stays",
       {{u"HwErrRec000a", EarlierRecord(DeviceInfoType2)},
        {u"HwErrRec00000", EarlierRecord(DeviceInfoType2)}},
       {u"HwErrRec000a", u"HwErrRec00000", u"HwErrRec0000"},
       u"HwErrRec0000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = Board();
    for (const Stored &v : c.before)
      b.Variable(v.name, documented::HardwareErrorVariable, kHwErr, v.data);
    AddAdapter(b, {DeviceBlock(DeviceInfoType3, false, {9})});
    const Boot boot = RunTelemetry(b.Build());
    ASSERT_TRUE(boot.Result.Passed()) << boot.Result.Faults.front();
    EXPECT_EQ(HwErrRecNames(boot.Result), c.after);
    const auto written = FindVariable(boot.Result, c.written, documented::HardwareErrorVariable);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(GuidBytes(documented::DeviceInfoType3),
              Bytes(written->Data.begin() + 144, written->Data.begin() + 160))
        << "the new record";
  }
}

// Runtime services of a firmware that misbehaves under the deletion walk, each member
// passing to the real one unless the case plants its fault.
struct Misbehaviour {
  EFI_RUNTIME_SERVICES *Real = nullptr;
  enum { KeepsDeleted, NeverEnds, SizeNotGrown, NameTooLong } Kind;
  uint64_t Deletions = 0, Calls = 0;
};
Misbehaviour gMisbehaviour;

EFIAPI EFI_STATUS PlantedGetNextVariableName(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
  Misbehaviour &m = gMisbehaviour;
  ++m.Calls;
  switch (m.Kind) {
    case Misbehaviour::NeverEnds:
      // The same variable of another vendor, for ever.
      name[0] = u'X';
      name[1] = 0;
      *guid = documented::SetupVariable;
      return EFI_SUCCESS;
    case Misbehaviour::SizeNotGrown:
      return EFI_BUFFER_TOO_SMALL;
    case Misbehaviour::NameTooLong:
      *size = 0x20000;
      return EFI_BUFFER_TOO_SMALL;
    default:
      return m.Real->GetNextVariableName(size, name, guid);
  }
}
EFIAPI EFI_STATUS PlantedSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                     UINTN size, const VOID *data) {
  Misbehaviour &m = gMisbehaviour;
  if (size == 0 && m.Kind == Misbehaviour::KeepsDeleted) {
    ++m.Deletions;
    return EFI_SUCCESS;  // and keeps the variable
  }
  return m.Real->SetVariable(name, guid, attributes, size, data);
}

// Whatever the firmware answers, the walk ends: after 65,536 deletions that did not delete,
// after 1,048,576 names of an enumeration that never ends, at a name size that does not grow
// or would pass 64 KiB; and it gives its buffers back.
TEST(HwErrRecords, TheDeletionWalkIsBounded) {
  const struct {
    const char *name;
    decltype(Misbehaviour::Kind) kind;
    EFI_STATUS status;
    uint64_t calls, deletions;
  } cases[] = {
      {"a deletion answered with success that keeps the variable", Misbehaviour::KeepsDeleted,
       EFI_ABORTED, 0x10001, 0x10000},
      {"an enumeration that never ends", Misbehaviour::NeverEnds, EFI_ABORTED, 0x100000, 0},
      {"too small a buffer for a size that does not grow", Misbehaviour::SizeNotGrown,
       EFI_DEVICE_ERROR, 1, 0},
      {"a name past 64 KiB", Misbehaviour::NameTooLong, EFI_DEVICE_ERROR, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = Board();
    b.Variable(u"HwErrRec0000", documented::HardwareErrorVariable, kHwErr,
               EarlierRecord(DeviceInfoType2));
    DriverOnBoard board(b.Build());
    EFI_RUNTIME_SERVICES planted = *gDriver.RuntimeServices;
    planted.GetNextVariableName = PlantedGetNextVariableName;
    planted.SetVariable = PlantedSetVariable;
    gMisbehaviour = {gDriver.RuntimeServices, c.kind};
    const size_t held = board.PoolBlocksHeld();
    gDriver.RuntimeServices = &planted;
    EXPECT_EQ(DeleteStaleHwErrRecs(), c.status);
    gDriver.RuntimeServices = gMisbehaviour.Real;
    EXPECT_EQ(gMisbehaviour.Calls, c.calls);
    EXPECT_EQ(gMisbehaviour.Deletions, c.deletions);
    EXPECT_EQ(board.PoolBlocksHeld(), held);
  }
}

TEST(HwErrRecords, RecordLayout) {
  sim::ScenarioBuilder b = Board();
  AddAdapter(b, {DeviceBlock(DeviceInfoType2, true, {1, 2, 3})});
  AddAdapter(b, {DeviceBlock(DeviceInfoType3, false, {4, 5, 6, 7})}, PciRootPath(0x1C, 0));
  const Boot boot = RunTelemetry(b.Build());
  ASSERT_EQ(HwErrRecNames(boot.Result), std::vector<std::u16string>{u"HwErrRec0000"})
      << "the healthy record gives none";
  const Bytes v =
      FindVariable(boot.Result, u"HwErrRec0000", documented::HardwareErrorVariable)->Data;
  const auto &faulty = boot.Table.Records.at(1);
  const uint32_t d = faulty.DataOffset;
  ASSERT_EQ(v.size(), 200u + d);
  EXPECT_EQ(Bytes(v.begin(), v.begin() + 4), (Bytes{'C', 'P', 'E', 'R'}));
  EXPECT_EQ(Le(v, 4, 2), 0x0101u);
  EXPECT_EQ(Le(v, 6, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Le(v, 10, 2), 1u) << "section count";
  EXPECT_EQ(Le(v, 12, 4), 3u) << "informational";
  EXPECT_EQ(Le(v, 16, 4), 1u) << "only the platform ID valid";
  EXPECT_EQ(Le(v, 20, 4), 200u + d);
  // 2024-03-05 14:07:09: plain numbers, the century as an ordinal (21).
  EXPECT_EQ(Bytes(v.begin() + 24, v.begin() + 32),
            (Bytes{0x09, 0x07, 0x0E, 0x00, 0x05, 0x03, 0x18, 0x15}));
  EXPECT_EQ(Bytes(v.begin() + 32, v.begin() + 48), GuidBytes(kSystemUuid)) << "platform ID";
  EXPECT_EQ(Bytes(v.begin() + 48, v.begin() + 64), Bytes(16, 0)) << "partition ID";
  EXPECT_EQ(Bytes(v.begin() + 64, v.begin() + 80), GuidBytes(kSystemUuid)) << "creator ID";
  EXPECT_EQ(Bytes(v.begin() + 80, v.begin() + 96), GuidBytes(documented::BootErrorNotification));
  EXPECT_EQ(Le(v, 96, 8), 0u) << "record ID: the number";
  EXPECT_EQ(Bytes(v.begin() + 104, v.begin() + 128), Bytes(24, 0));
  EXPECT_EQ(Le(v, 128, 4), 200u) << "section offset";
  EXPECT_EQ(Le(v, 132, 4), d) << "section length";
  EXPECT_EQ(Le(v, 136, 2), 0x0100u);
  EXPECT_EQ(Le(v, 138, 2), 0u);
  EXPECT_EQ(Le(v, 140, 4), 1u) << "primary";
  EXPECT_EQ(Bytes(v.begin() + 144, v.begin() + 160), GuidBytes(DeviceInfoType3));
  EXPECT_EQ(Bytes(v.begin() + 160, v.begin() + 176), Bytes(16, 0)) << "FRU ID";
  EXPECT_EQ(Le(v, 176, 4), 3u);
  EXPECT_EQ(Bytes(v.begin() + 180, v.begin() + 200), Bytes(20, 0)) << "FRU text";
  // The body: the record's header fields, then its text; its device data is not stored.
  EXPECT_EQ(Le(v, 200, 2), faulty.Length);
  EXPECT_EQ(v[202], 1);
  EXPECT_EQ(Bytes(v.begin() + 203, v.begin() + 207), Bytes(4, 0));
  EXPECT_EQ(v[207], 0) << "health";
  EXPECT_EQ(Bytes(v.begin() + 208, v.begin() + 224), GuidBytes(DeviceInfoType3));
  EXPECT_EQ(Le(v, 224, 4), d);
  EXPECT_EQ(Bytes(v.begin() + 228, v.end()), Ucs2(u"PciRoot(0x0)"));
  const auto &write = boot.Result.Log<sim::VariableLog>().Writes.back();
  EXPECT_EQ(write.Attributes, kHwErr);
  EXPECT_EQ(write.Phase, "ready-to-boot");
}

TEST(HwErrRecords, WhatGetsARecord) {
  const EFI_GUID foreign = {0x99999999, 0x8888, 0x7777, {6, 6, 6, 6, 6, 6, 6, 6}};
  struct Case {
    const char *name;
    std::vector<std::vector<sim::AdapterBlockSpec>> adapters;
    std::vector<std::string> phases;  // of the records written
  } cases[] = {
      {"only item records", {{ItemBlock({ItemElement(u"a")})}}, {}},
      {"two faulty devices",
       {{DeviceBlock(DeviceInfoType2, false, {})}, {DeviceBlock(DeviceInfoType3, false, {})}},
       {"ready-to-boot", "ready-to-boot"}},
      // A section type that is not ours would never be deleted again: no record for it.
      {"a faulty device whose block names another type",
       {{DeviceBlock(DeviceInfoType2, false, {}, foreign)}},
       {}},
      // The board-health record is judged at the exit from boot services (no average here:
      // "MotherBoardHealth" does not exist, so it is stored as it came).
      {"a faulty board-health record",
       {{DeviceBlock(documented::BoardHealthInfoType, false, BoardHealthData())}},
       {"exit-boot-services"}},
      {"a healthy board-health record",
       {{DeviceBlock(documented::BoardHealthInfoType, true, BoardHealthData())}},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = Board();
    for (const auto &blocks : c.adapters) AddAdapter(b, blocks);
    const Boot boot = RunTelemetry(b.Build());
    ASSERT_TRUE(boot.Result.Passed()) << boot.Result.Faults.front();
    std::vector<std::string> phases;
    for (const auto &w : boot.Result.Log<sim::VariableLog>().Writes)
      if (GuidEqual(w.Guid, documented::HardwareErrorVariable) && !w.Delete &&
          w.Status == EFI_SUCCESS)
        phases.push_back(w.Phase);
    EXPECT_EQ(phases, c.phases);
    // The board-health buffer stays (the OS takes it back); nothing else does.
    EXPECT_TRUE(boot.Result.PoolHeldAtEnd().empty());
  }
}

// The writer on tables the OS (or a damaged firmware) could hand back: it reads only inside
// the table and inside each record.
TEST(HwErrRecords, WriterWalksOnlyInsideTheTableAndItsRecords) {
  // A faulty device record: type 1, the given length, health 0, DeviceInfoType2, data offset.
  auto device = [](uint16_t length, uint32_t dataOffset) {
    Bytes r(length, 0);
    PutLe(r, 0, 1, 2);
    PutLe(r, 2, length, 2);
    r[4] = 1;
    const Bytes t = GuidBytes(DeviceInfoType2);
    if (length >= 24) std::copy(t.begin(), t.end(), r.begin() + 8);
    if (length >= 28) PutLe(r, 24, dataOffset, 4);
    return r;
  };
  auto table = [](std::vector<Bytes> records, std::optional<uint32_t> length = {}) {
    Bytes t(36, 0);
    std::memcpy(t.data(), "PTDT", 4);
    for (const Bytes &r : records) t.insert(t.end(), r.begin(), r.end());
    PutLe(t, 4, length.value_or(uint32_t(t.size())), 4);
    return t;
  };
  struct Case {
    const char *name;
    Bytes table;
    EFI_STATUS status;
    size_t written;
  } cases[] = {
      {"a good record", table({device(32, 30)}), EFI_SUCCESS, 1},
      {"Length 36", table({}), EFI_INVALID_PARAMETER, 0},
      {"Length 40: too short to examine a record", table({Bytes(4, 0)}), EFI_INVALID_PARAMETER, 0},
      {"a record too short for its fields is passed over", table({device(20, 0), device(32, 30)}),
       EFI_SUCCESS, 1},
      {"a data offset past the record is passed over", table({device(32, 40), device(32, 30)}),
       EFI_SUCCESS, 1},
      {"a data offset below 28 ends the run", table({device(32, 20), device(32, 30)}),
       EFI_INVALID_PARAMETER, 0},
      {"a record running past the table ends the walk", table({device(32, 30)}, 36 + 31),
       EFI_SUCCESS, 0},
      {"a zero record length ends the walk", table({Bytes(8, 0), device(32, 30)}), EFI_SUCCESS, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DriverOnBoard board(Board().Build());
    TelemetryModuleReset();  // the first run of the writer
    const size_t before = board.Firmware().VariableWrites().size();
    // The table in its own pool block, so that a read past it is an AddressSanitizer report.
    auto *copy = static_cast<uint8_t *>(std::malloc(c.table.size()));
    std::memcpy(copy, c.table.data(), c.table.size());
    EXPECT_EQ(WriteHwErrRecords(reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(copy)),
              c.status);
    std::free(copy);
    EXPECT_EQ(board.Firmware().VariableWrites().size() - before, c.written);
  }
  DriverOnBoard board(Board().Build());
  EXPECT_EQ(WriteHwErrRecords(nullptr), EFI_INVALID_PARAMETER);
}

// A record larger than the hardware-error store takes in one variable stops the run; one
// that just fits is written.
TEST(HwErrRecords, TooLargeForOneVariable) {
  const uint64_t record = 200 + 28 + 26;  // the template, the record's header and its text
  for (const auto &[limit, written] : {std::pair{record - 1, 0u}, std::pair{record, 1u}}) {
    SCOPED_TRACE(limit);
    sim::ScenarioBuilder b = Board();
    AddAdapter(b, {DeviceBlock(DeviceInfoType2, false, {})});
    DriverOnBoard board(b.Build());
    sim::VariableLimits limits = board.Firmware().Limits();
    limits.MaxHwErrVariableSize = limit;
    board.Firmware().SetVariableLimits(limits);
    board.Firmware().SignalEventGroup(documented::ReadyToBoot);
    unsigned writes = 0;
    for (const auto &w : board.Firmware().VariableWrites())
      writes += GuidEqual(w.Guid, documented::HardwareErrorVariable) && !w.Delete;
    EXPECT_EQ(writes, written);
  }
}

TEST(HwErrRecords, FreeNumberAndTemplate) {
  {
    sim::ScenarioBuilder b = Board();
    for (const char16_t *name : {u"HwErrRec0000", u"HwErrRec0001", u"HwErrRec0003"})
      b.Variable(name, documented::HardwareErrorVariable, kHwErr, EarlierRecord(kPlatformMemory));
    DriverOnBoard board(b.Build());
    UINT16 n = 0xFFFF;
    EXPECT_EQ(FindFreeHwErrRecIndex(&n), EFI_SUCCESS);
    EXPECT_EQ(n, 2);
    UINT8 record[kCperTemplateSize];
    EXPECT_EQ(BuildCperTemplate(record), EFI_SUCCESS);
    EXPECT_EQ(Bytes(record + 32, record + 48), GuidBytes(kSystemUuid));
  }
  // Without a system information record there is no platform ID: the template fails.
  DriverOnBoard board(sim::ScenarioBuilder().Build());
  UINT8 record[kCperTemplateSize];
  EXPECT_EQ(BuildCperTemplate(record), EFI_NOT_FOUND);
}

// The reference board's records, another producer's and the driver's (at Ready to Boot, and
// the board-health record inside ExitBootServices after a slow boot), read by the report's one
// CPER decoder: every one sound, its timestamp a date (plain numbers, ordinal century), and
// each of the driver's the CPER form of an unhealthy device record of the PTDT the OS finds.
TEST(HwErrRecords, TheReferenceBoardsRecordsDecodeCleanly) {
  const struct {
    const char *name;
    const char *scenario;  // a scenario file, or the reference board
    unsigned boots;        // the last one is read
    std::vector<std::pair<std::string, std::string>> records;  // name, what the boot did
  } cases[] = {
      {"the reference board", nullptr, 1, {{"HwErrRec0000", "kept"}, {"HwErrRec0001", "written"}}},
      // The network controller's record is deleted and written again with the same bytes
      // (the clock starts each boot at the same date), which the store shows as kept.
      {"a slow boot",
       "/scenarios/edge-slow-boots.json",
       2,
       {{"HwErrRec0000", "kept"}, {"HwErrRec0001", "kept"}, {"HwErrRec0002", "written"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const sim::Scenario scenario =
        c.scenario != nullptr ? sim::LoadScenarioFile(std::string(PLATINIT_SOURCE_DIR) + c.scenario)
                              : sim::ReferenceScenario();
    const sim::BootResult boot = sim::RunBoots(scenario, c.boots, "").back();
    ASSERT_TRUE(boot.Passed()) << boot.Faults.front();
    const nlohmann::json report = sim::report::BootReportJson(boot);
    const nlohmann::json &records = report["hardware_error_records"]["records"];
    ASSERT_EQ(records.size(), c.records.size()) << records.dump(1);
    for (size_t i = 0; i < records.size(); ++i) {
      const nlohmann::json &r = records[i];
      SCOPED_TRACE(r["name"].get<std::string>());
      EXPECT_EQ(r["name"], c.records[i].first);
      EXPECT_EQ(r["what"], c.records[i].second);
      const nlohmann::json &cper = r["cper"];
      EXPECT_TRUE(cper["problems"].empty()) << cper["problems"].dump();
      EXPECT_FALSE(cper["header"]["timestamp"]["date"].is_null());
      ASSERT_EQ(cper["sections"].size(), 1u);
      if (r["name"] == "HwErrRec0000") {
        EXPECT_EQ(cper["header"]["timestamp"]["date"], "2026-12-14 09:30:00");
        continue;
      }
      // The board's clock reads 2026-12-22 08:00:00 when the boot starts.
      EXPECT_EQ(
          cper["header"]["timestamp"]["date"].get<std::string>().rfind("2026-12-22 08:00:0", 0),
          0u);
      const nlohmann::json &body = cper["sections"][0]["body"]["telemetry"];
      ASSERT_FALSE(body.is_null());
      bool found = false;
      for (const auto &d : report["telemetry"]["ptdt"]["records"])
        found = found || (d["kind"] == "device" && d["health_ok"] == 0 &&
                          d["info_type"] == body["type"] && d["device_text"] == body["text"] &&
                          d["data_offset"] == body["data_offset"] && d["length"] == body["length"]);
      EXPECT_TRUE(found) << body.dump();
    }
  }
}

}  // namespace
}  // namespace telemetry_test
