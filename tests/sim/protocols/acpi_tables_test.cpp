// The ACPI tables model as the OS and the driver rely on it: the RSDP's checksums, the root
// tables listing every table, InstallAcpiTable copying a table and making its checksum right,
// UninstallAcpiTable taking a key once, and the FBPT's OS-loader time.
#include "sim/protocols/acpi_tables.h"

#include <gtest/gtest.h>

#include "tests/telemetry/telemetry_fixture.h"

namespace {

using telemetry_test::Bytes;
using telemetry_test::ByteSum;
using telemetry_test::DriverOnBoard;
using telemetry_test::Le;

// Checks ACPI tables from two sides: the log that a finished boot leaves, and the live protocol of
// a board that is still up. The first and last tests run whole boots and read sim::AcpiLog. The
// middle one installs and uninstalls through the interface that Protocol finds by GUID, then reads
// the model's own list. Sum adds bytes modulo 256, so a range whose checksum byte is right gives
// 0.
uint8_t Sum(const uint8_t *p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
  return s;
}

// The cast is unchecked, so the GUID alone vouches for the type; the caller asserts a non-null
// result before calling through it.
const EFI_ACPI_TABLE_PROTOCOL *Protocol(DriverOnBoard &board) {
  return static_cast<const EFI_ACPI_TABLE_PROTOCOL *>(
      board.Firmware().FindProtocol(documented::EfiAcpiTableProtocol));
}

TEST(AcpiTablesModel, RsdpAndRootsAsTheOsReadsThem) {
  for (uint8_t revision : {uint8_t(0), uint8_t(2)}) {
    SCOPED_TRACE(revision);
    sim::ScenarioBuilder b;
    b.Section<sim::AcpiSpec>().rsdpRevision = revision;
    const sim::BootResult r = sim::RunBoot(b.Build());
    const sim::AcpiLog &log = r.Log<sim::AcpiLog>();
    // Fatal on mismatch, because the sums below read 20 or 36 bytes through a raw pointer and
    // would run past a shorter log.
    ASSERT_EQ(log.Rsdp.size(), revision == 2 ? 36u : 20u);
    EXPECT_EQ(Bytes(log.Rsdp.begin(), log.Rsdp.begin() + 8),
              Bytes({'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '}));
    EXPECT_EQ(Sum(log.Rsdp.data(), 20), 0) << "checksum of the first 20 bytes";
    if (revision == 2) EXPECT_EQ(Sum(log.Rsdp.data(), 36), 0) << "extended checksum";
    EXPECT_EQ(log.Find("XSDT") != nullptr, revision == 2);
    ASSERT_NE(log.Find("RSDT"), nullptr);
    EXPECT_EQ(Le(log.Rsdp, 16, 4), log.Find("RSDT")->Address);
    for (const auto &t : log.Tables) {
      SCOPED_TRACE(t.Signature);
      // The FACS has no checksum field, so its bytes need not sum to 0.
      if (t.Signature != "FACS") EXPECT_EQ(ByteSum(t.Bytes), 0);
      EXPECT_LT(t.Address, 1ull << 32) << "32-bit entries reach it";
    }
    EXPECT_TRUE(log.DanglingEntries.empty());
  }
}

TEST(AcpiTablesModel, InstallCopiesAndUninstallTakesTheKeyOnce) {
  DriverOnBoard board(sim::ScenarioBuilder().Build());
  const EFI_ACPI_TABLE_PROTOCOL *acpi = Protocol(board);
  ASSERT_NE(acpi, nullptr);
  Bytes table(40, 0);
  std::memcpy(table.data(), "TEST", 4);
  // Length is little-endian at offset 4, and 40 fits its low byte: a 36-byte header plus 4 bytes
  // of body.
  table[4] = 40;
  table[9] = 0x55;  // a wrong checksum: the protocol makes it right
  UINTN key = 0;
  EXPECT_EQ(acpi->InstallAcpiTable(acpi, table.data(), table.size(), &key), EFI_SUCCESS);
  EXPECT_NE(key, 0u);
  table[36] = 0xEE;  // the caller's buffer is not the table
  auto &model = board.Model<sim::AcpiTablesModel>();
  const auto listed = model.Listed();
  const auto it = std::find_if(listed.begin(), listed.end(),
                               [](const sim::AcpiTableImage &t) { return t.Signature == "TEST"; });
  ASSERT_NE(it, listed.end());
  // Byte 36 was zero at the install and became 0xEE in the caller's buffer afterwards, so 0 here
  // proves a copy.
  EXPECT_EQ(it->Bytes[36], 0);
  EXPECT_EQ(ByteSum(it->Bytes), 0);
  struct Case {
    const char *name;
    Bytes bytes;
    UINTN size;
    EFI_STATUS status;
  } refused[] = {
      {"a size the Length does not say", table, 39, EFI_INVALID_PARAMETER},
      {"shorter than a header", Bytes(20, 0), 20, EFI_INVALID_PARAMETER},
  };
  // The first row passes 39 against a Length of 40; the second passes 20, less than the 36-byte
  // header.
  for (const auto &c : refused) {
    UINTN k = 0;
    EXPECT_EQ(acpi->InstallAcpiTable(acpi, c.bytes.data(), c.size, &k), c.status) << c.name;
  }
  EXPECT_EQ(acpi->UninstallAcpiTable(acpi, key), EFI_SUCCESS);
  EXPECT_EQ(acpi->UninstallAcpiTable(acpi, key), EFI_NOT_FOUND) << "a key is taken once";
  EXPECT_EQ(acpi->UninstallAcpiTable(acpi, 12345), EFI_NOT_FOUND);
  for (const auto &t : model.Listed()) EXPECT_NE(t.Signature, "TEST");
}

// The OS loader's StartImage time: the scenario's for the boot (cycled), else the clock.
TEST(AcpiTablesModel, FbptTimeOfEachBoot) {
  sim::ScenarioBuilder b;
  b.Section<sim::AcpiSpec>().osLoaderStartNs = {7, 11, 13};
  // Four boots over three values make the index wrap, so the fourth gets 7 again.
  const auto boots = sim::RunBoots(b.Build(), 4);
  std::vector<uint64_t> times;
  for (const auto &r : boots) times.push_back(r.Log<sim::AcpiLog>().OsLoaderStartNs.value_or(0));
  EXPECT_EQ(times, (std::vector<uint64_t>{7, 11, 13, 7}));
  const sim::BootResult clock = sim::RunBoot(sim::ScenarioBuilder().Build());
  ASSERT_TRUE(clock.Log<sim::AcpiLog>().OsLoaderStartNs.has_value());
  EXPECT_GT(*clock.Log<sim::AcpiLog>().OsLoaderStartNs, 0u);
  EXPECT_LE(*clock.Log<sim::AcpiLog>().OsLoaderStartNs, clock.EndNs);
}

}  // namespace
