// Boot performance health: the average in "MotherBoardHealth", the stamp in the board-health
// record and the slow-boot verdict at the exit from boot services, the listener's codes, and
// the FBPT found through the FPDT.
#include "driver/telemetry/boot_health.h"

#include "driver/core/context.h"
#include "driver/telemetry/acpi_table.h"
#include "sim/protocols/rsc_handler.h"
#include "sim/protocols/smbios.h"
#include "tests/telemetry/telemetry_fixture.h"

namespace telemetry_test {
namespace {

constexpr uint64_t kMax = ~uint64_t(0);

// A board with a healthy board-health adapter, "MotherBoardHealth" (unless none) and this
// boot's FBPT time.
sim::ScenarioBuilder HealthBoard(std::optional<Bytes> health, uint64_t bootNs,
                                 Bytes boardData = BoardHealthData()) {
  sim::ScenarioBuilder b;
  Bytes system = {1, 0x1B};
  system.resize(0x1B, 0x42);
  system.insert(system.end(), {0, 0});
  b.Section<sim::SmbiosSpec>().records = {system};
  AddAdapter(b, {DeviceBlock(documented::BoardHealthInfoType, true, boardData)});
  b.Section<sim::AcpiSpec>().osLoaderStartNs = {bootNs};
  if (health) b.Variable(u"MotherBoardHealth", documented::MotherBoardHealth, kNvBsRt, *health);
  return b;
}

TEST(BootHealth, AverageStampAndVerdict) {
  struct Case {
    const char *name;
    uint64_t average;
    uint16_t count;
    uint64_t t;
    bool counted;  // the variable and the record take the new figures
    uint64_t newAverage;
    uint16_t newCount;
    bool slow;
  } cases[] = {
      {"the first counted boot", 0, 0, 8000000000, true, 8000000000, 1, false},
      {"a slow boot: 20 s against 12 s (threshold 18 s)", 10000000000, 4, 20000000000, true,
       12000000000, 5, true},
      {"exactly at the threshold is in time", 6000000000, 1, 18000000000, true, 12000000000, 2,
       false},
      {"one past the threshold is slow", 6000000000, 1, 18000000002, true, 12000000001, 2, true},
      {"65535 boots: the count wraps to 0", 1000, 65535, 1000, true, 1000, 0, false},
      {"the overflow guard: not counted, not stamped", uint64_t(1) << 63, 2, 5, false, 0, 0, false},
      {"the time past the sum's room: not counted", 1000, 1, kMax - 999, false, 0, 0, false},
      // Above (2^64 - 1) / 50 the verdict is made without the overflowing product: by the time.
      {"an average too large for a x 50, in time", uint64_t(1) << 62, 1, uint64_t(1) << 62, true,
       uint64_t(1) << 62, 2, false},
      {"an average too large for a x 50, slow", uint64_t(1) << 61, 1, uint64_t(3) << 62, true,
       uint64_t(7) << 60, 2, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = HealthData(c.average, c.count, 0xA5);
    const Boot boot = RunTelemetry(HealthBoard(before, c.t).Build());
    ASSERT_TRUE(boot.Result.Passed()) << boot.Result.Faults.front();
    const auto health =
        FindVariable(boot.Result, u"MotherBoardHealth", documented::MotherBoardHealth);
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->Data, c.counted ? HealthData(c.newAverage, c.newCount, 0xA5) : before);
    ASSERT_EQ(boot.Table.Records.size(), 1u);
    const auto &r = boot.Table.Records[0];
    ASSERT_TRUE(r.BoardHealth.has_value());
    EXPECT_EQ(r.BoardHealth->AverageNs, c.counted ? c.newAverage : 0);
    EXPECT_EQ(r.BoardHealth->LastBootNs, c.counted ? c.t : 0);
    EXPECT_EQ(r.BoardHealth->BootCount, c.counted ? c.newCount : 0);
    EXPECT_EQ(r.Data[0], 0) << "D + 0 is not touched";
    EXPECT_EQ(r.HealthOk, c.slow ? 0 : 1);
    EXPECT_EQ(ByteSum(boot.Ptdt), 0) << "the stamped table's checksum";
    // A slow boot's record is stored at the exit from boot services.
    std::vector<std::string> writes;
    for (const auto &w : boot.Result.Log<sim::VariableLog>().Writes)
      if (GuidEqual(w.Guid, documented::HardwareErrorVariable))
        writes.push_back(w.Phase + " " + std::string(w.Name.begin(), w.Name.end()));
    EXPECT_EQ(writes, c.slow ? std::vector<std::string>{"exit-boot-services HwErrRec0000"}
                             : std::vector<std::string>{});
  }
}

TEST(BootHealth, NoUpdateWithoutItsInputs) {
  const Bytes health = HealthData(5000, 3);
  struct Case {
    const char *name;
    sim::ScenarioBuilder board;
    std::optional<Bytes> after;
  };
  sim::ScenarioBuilder noFpdt = HealthBoard(health, 7000);
  noFpdt.Section<sim::AcpiSpec>().fpdt = false;
  Case cases[] = {
      {"no MotherBoardHealth: nothing is created", HealthBoard(std::nullopt, 7000), std::nullopt},
      {"a MotherBoardHealth of 15 bytes", HealthBoard(Bytes(15, 1), 7000), Bytes(15, 1)},
      {"a MotherBoardHealth of 17 bytes", HealthBoard(Bytes(17, 1), 7000), Bytes(17, 1)},
      {"no FPDT", noFpdt, health},
      // A board-health block too short for the 19 stamped bytes: the average is kept, the
      // record is not written past its end.
      {"a board-health record without room for the stamp", HealthBoard(health, 7000, Bytes(18, 0)),
       HealthData((5000 * 3 + 7000) / 4, 4)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Boot boot = RunTelemetry(c.board.Build());
    ASSERT_TRUE(boot.Result.Passed());
    const auto after =
        FindVariable(boot.Result, u"MotherBoardHealth", documented::MotherBoardHealth);
    EXPECT_EQ(after.has_value(), c.after.has_value());
    if (after && c.after) EXPECT_EQ(after->Data, *c.after);
    ASSERT_EQ(boot.Table.Records.size(), 1u);
    for (size_t i = 0; i < 19 && i < boot.Table.Records[0].Data.size(); ++i)
      EXPECT_EQ(boot.Table.Records[0].Data[i], 0) << "byte " << i << " stamped";
    EXPECT_EQ(ByteSum(boot.Ptdt), 0);
  }
}

// Other codes leave the listener registered; the exit from boot services runs it once and it
// unregisters.
TEST(BootHealth, ListenerCodes) {
  DriverOnBoard board(HealthBoard(HealthData(0, 0), 1000).Build());
  auto &router = board.Model<sim::RscHandlerModel>();
  auto registered = [&] {
    for (const auto &l : router.Listeners())
      if (l.Callback == BootHealthStatusListener) return true;
    return false;
  };
  ASSERT_TRUE(registered());
  struct Case {
    const char *name;
    uint32_t type, value;
    EFI_STATUS status;
  } cases[] = {
      {"an error code with the exit's value", 2, documented::ExitBootServicesProgressCode,
       EFI_UNSUPPORTED},
      {"a debug code", 3, documented::ExitBootServicesProgressCode, EFI_UNSUPPORTED},
      {"the OS loader's load", 1, documented::OsLoaderLoadProgressCode, EFI_SUCCESS},
      {"another progress code", 1, 0x03101000, EFI_UNSUPPORTED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BootHealthStatusListener(c.type, c.value, 0, nullptr, nullptr), c.status);
    EXPECT_TRUE(registered());
  }
  EXPECT_TRUE(board.Firmware().VariableWrites().empty()) << "no other code does any work";
  board.Firmware().SignalEventGroup(documented::ReadyToBoot);
  ASSERT_TRUE(board.Firmware().VariableWrites().empty());
  router.ReportStatusCode(1, documented::ExitBootServicesProgressCode);
  EXPECT_FALSE(registered());
  ASSERT_FALSE(board.Firmware().VariableWrites().empty());
  EXPECT_EQ(board.Firmware().VariableWrites().front().Name, u"MotherBoardHealth");
}

// The basic boot performance pointer record is looked for among the FPDT's records, and the
// FBPT must hold the StartImage time.
TEST(BootHealth, FbptThroughTheFpdt) {
  DriverOnBoard board(sim::ScenarioBuilder().Build());
  Bytes fbpt(56, 0);
  std::memcpy(fbpt.data(), "FBPT", 4);
  PutLe(fbpt, 4, 56, 4);
  PutLe(fbpt, 32, 123456, 8);
  Bytes shortFbpt = fbpt;
  PutLe(shortFbpt, 4, 39, 4);
  Bytes wrongFbpt = fbpt;
  wrongFbpt[0] = 'X';
  auto pointer = [](const Bytes &table) {
    Bytes r = {0, 0, 16, 1, 0, 0, 0, 0};
    PutLe(r, 8, reinterpret_cast<uintptr_t>(table.data()), 8);
    return r;
  };
  const Bytes s3Pointer = {1, 0, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto fpdt = [](std::vector<Bytes> records, int cut = 0) {
    Bytes t(36, 0);
    std::memcpy(t.data(), "FPDT", 4);
    for (const Bytes &r : records) t.insert(t.end(), r.begin(), r.end());
    PutLe(t, 4, t.size() - cut, 4);
    return t;
  };
  struct Case {
    const char *name;
    Bytes table;
    bool found;
  } cases[] = {
      {"the pointer record first", fpdt({pointer(fbpt)}), true},
      {"behind the S3 pointer record", fpdt({s3Pointer, pointer(fbpt)}), true},
      {"no pointer record", fpdt({s3Pointer}), false},
      {"a pointer record cut by the FPDT's Length", fpdt({pointer(fbpt)}, 1), false},
      {"a record of length 0", fpdt({Bytes(16, 0)}), false},
      {"an FBPT too short for the StartImage time", fpdt({pointer(shortFbpt)}), false},
      {"no FBPT signature", fpdt({pointer(wrongFbpt)}), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const UINT8 *found =
        FindFbpt(reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(c.table.data()));
    EXPECT_EQ(found != nullptr, c.found);
  }
  MotherBoardHealthData data = {};
  EXPECT_EQ(UpdateBoardHealthAverage(&data, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UpdateBoardHealthAverage(&data, fbpt.data()), EFI_SUCCESS);
  EXPECT_EQ(data.AverageBootTime, 123456u);
  EXPECT_EQ(data.BootCount, 1);
}

// A stamp on a table whose Length leaves no whole record is no stamp at all.
TEST(BootHealth, StampOnShortTables) {
  DriverOnBoard board(sim::ScenarioBuilder().Build());
  Bytes fbpt(56, 0);
  std::memcpy(fbpt.data(), "FBPT", 4);
  PutLe(fbpt, 4, 56, 4);
  for (uint32_t length : {37u, 38u, 40u, 41u}) {
    SCOPED_TRACE(length);
    Bytes table(length, 0);
    std::memcpy(table.data(), "PTDT", 4);
    PutLe(table, 4, length, 4);
    table[36] = 1;  // a device record's type, its length cut off
    const Bytes before = table;
    MotherBoardHealthData data = {1, 1, {}};
    StampBoardHealthRecord(reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(table.data()),
                           fbpt.data(), data);
    EXPECT_EQ(table, before);
  }
}

}  // namespace
}  // namespace telemetry_test
