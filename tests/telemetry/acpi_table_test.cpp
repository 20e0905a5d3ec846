// The telemetry ACPI table: its header, the root-table look-ups through XSDT and RSDT, and
// its installation with the uninstall of an earlier one.
#include "driver/telemetry/acpi_table.h"

#include "tests/telemetry/telemetry_fixture.h"

namespace telemetry_test {
namespace {

const sim::AcpiTableImage *Root(const sim::BootResult &r, const char *signature) {
  return r.Log<sim::AcpiLog>().Find(signature);
}

TEST(TelemetryTable, HeaderAndPlace) {
  struct Case {
    const char *name;
    uint8_t rsdpRevision;
    const char *root;
  } cases[] = {
      {"an RSDP of revision 2: the XSDT", 2, "XSDT"},
      {"an RSDP of revision 0: the RSDT and its 32-bit entries", 0, "RSDT"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b;
    auto &acpi = b.Section<sim::AcpiSpec>();
    acpi.rsdpRevision = c.rsdpRevision;
    acpi.oemId = "OEMID6";
    acpi.oemTableId = "TABLEID8";
    const Boot boot = RunTelemetry(b.Build());
    ASSERT_TRUE(boot.Result.Passed());
    // No telemetry source at all: the header alone, with a valid checksum.
    ASSERT_EQ(boot.Ptdt.size(), 36u);
    EXPECT_EQ(Bytes(boot.Ptdt.begin(), boot.Ptdt.begin() + 4), (Bytes{'P', 'T', 'D', 'T'}));
    EXPECT_EQ(Le(boot.Ptdt, 4, 4), 36u);
    EXPECT_EQ(boot.Ptdt[8], 0) << "revision";
    EXPECT_EQ(ByteSum(boot.Ptdt), 0);
    const sim::AcpiTableImage *root = Root(boot.Result, c.root);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Bytes(boot.Ptdt.begin() + 10, boot.Ptdt.begin() + 24),
              Bytes(root->Bytes.begin() + 10, root->Bytes.begin() + 24))
        << "OEMID and OEM Table ID from the root table";
    EXPECT_EQ(Le(boot.Ptdt, 24, 4), 5u) << "OEM revision";
    EXPECT_EQ(Bytes(boot.Ptdt.begin() + 28, boot.Ptdt.begin() + 32), (Bytes{'M', 'S', 'F', 'T'}));
    EXPECT_EQ(Le(boot.Ptdt, 32, 4), 0x0100000Du);
    // The root lists it, and the OS finds it there.
    const size_t width = std::string(c.root) == "XSDT" ? 8 : 4;
    bool listed = false;
    for (size_t at = 36; at + width <= root->Bytes.size(); at += width)
      listed |= Le(root->Bytes, at, width) == boot.Result.Log<sim::AcpiLog>().Find("PTDT")->Address;
    EXPECT_TRUE(listed);
  }
}

// Without the protocol, or without ACPI at all, there is nothing to install into: no table and
// no hardware-error record, and the boot goes on.
TEST(TelemetryTable, NoAcpiNoTable) {
  for (bool protocol : {false, true}) {
    SCOPED_TRACE(protocol ? "no ACPI at all" : "no EFI_ACPI_TABLE_PROTOCOL");
    sim::ScenarioBuilder b;
    if (protocol)
      b.Section<sim::AcpiSpec>().present = false;
    else
      b.Section<sim::AcpiSpec>().protocol = false;
    AddAdapter(b, {DeviceBlock(documented::DeviceInfoType2, false, {1})});
    const Boot boot = RunTelemetry(b.Build());
    EXPECT_TRUE(boot.Result.Passed());
    EXPECT_TRUE(boot.Ptdt.empty());
    EXPECT_TRUE(HwErrRecNames(boot.Result).empty());
    EXPECT_TRUE(boot.Result.PoolHeldAtEnd().empty()) << "the record buffer is freed";
  }
}

// A second build uninstalls the first table with its key before installing the new one; a
// failed uninstall changes nothing.
TEST(TelemetryTable, SecondInstallationReplacesTheFirst) {
  for (bool failUninstall : {false, true}) {
    SCOPED_TRACE(failUninstall ? "the uninstall fails" : "the uninstall succeeds");
    sim::ScenarioBuilder b;
    b.Section<sim::AcpiSpec>().failUninstall = failUninstall;
    DriverOnBoard board(b.Build());
    const UINT8 first[] = {0, 0, 56, 0, 1};
    const UINT8 second[] = {1, 0, 6, 0, 1, 0};
    EXPECT_EQ(InstallTelemetryTable(first, 0), EFI_SUCCESS);
    EXPECT_EQ(InstallTelemetryTable(second, sizeof(second)),
              failUninstall ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    auto &acpi = board.Model<sim::AcpiTablesModel>();
    size_t ptdts = 0;
    uint32_t length = 0;
    for (const auto &t : acpi.Listed())
      if (t.Signature == "PTDT") {
        ++ptdts;
        length = uint32_t(Le(t.Bytes, 4, 4));
      }
    EXPECT_EQ(ptdts, 1u);
    EXPECT_EQ(length, failUninstall ? 36u : 42u);
    // A third call uses the key of the table now installed.
    EXPECT_EQ(InstallTelemetryTable(first, 0), failUninstall ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    sim::BootContext &ctx = board.Context();
    acpi.Capture(ctx);
    std::vector<std::string> calls;
    for (const auto &call : ctx.result.Log<sim::AcpiLog>().Calls)
      calls.push_back(std::string(call.Install ? "install " : "uninstall ") +
                      std::to_string(call.Key) + (EFI_ERROR(call.Status) ? " failed" : ""));
    if (failUninstall)
      EXPECT_EQ(calls, (std::vector<std::string>{"install 1", "uninstall 1 failed",
                                                 "uninstall 1 failed"}));
    else
      EXPECT_EQ(calls, (std::vector<std::string>{"install 1", "uninstall 1", "install 2",
                                                 "uninstall 2", "install 3"}));
  }
}

// The look-ups read the root's entries unaligned, by the root's own width, and only as many as
// its Length holds.
TEST(TelemetryTable, LookUpsByTheRootsEntries) {
  DriverOnBoard board(sim::ScenarioBuilder().Build());
  Bytes target(36, 0);
  std::memcpy(target.data(), "ABCD", 4);
  Bytes other(36, 0);
  std::memcpy(other.data(), "WXYZ", 4);
  const uint64_t a = reinterpret_cast<uintptr_t>(target.data());
  const uint64_t o = reinterpret_cast<uintptr_t>(other.data());
  struct Case {
    const char *name;
    const char *signature;
    std::vector<uint64_t> entries;
    uint32_t lengthCut;  // bytes taken off the root's Length
    bool found;
  } cases[] = {
      {"the second entry", "XSDT", {0, o, a}, 0, true},
      {"an entry past the Length is not read", "XSDT", {o, a}, 8, false},
      {"a root shorter than its header", "XSDT", {a}, 30, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // One byte of offset: the 64-bit entries are not 8-byte aligned.
    Bytes storage(1 + 36 + 8 * c.entries.size(), 0);
    UINT8 *root = storage.data() + 1;
    std::memcpy(root, c.signature, 4);
    const uint32_t length = uint32_t(36 + 8 * c.entries.size() - c.lengthCut);
    std::memcpy(root + 4, &length, 4);
    for (size_t i = 0; i < c.entries.size(); ++i) std::memcpy(root + 36 + 8 * i, &c.entries[i], 8);
    const auto *header = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(root);
    const EFI_ACPI_DESCRIPTION_HEADER *found =
        FindAcpiTableBySignature(header, AcpiSignature('A', 'B', 'C', 'D'));
    EXPECT_EQ(found != nullptr, c.found);
    if (c.found) EXPECT_EQ(reinterpret_cast<uintptr_t>(found), a);
  }
  EXPECT_EQ(FindAcpiTableBySignature(nullptr, kPtdtSignature), nullptr);
}

// The reference board: one installation per boot, handed in with a right checksum, and the
// header bytes 10-23 equal to the XSDT's.
TEST(TelemetryTable, ReferenceBoardTable) {
  const Boot boot = RunTelemetry(sim::ReferenceScenario());
  ASSERT_TRUE(boot.Result.Passed());
  const sim::AcpiTableImage *xsdt = Root(boot.Result, "XSDT");
  ASSERT_NE(xsdt, nullptr);
  EXPECT_EQ(Bytes(boot.Ptdt.begin() + 10, boot.Ptdt.begin() + 24),
            Bytes(xsdt->Bytes.begin() + 10, xsdt->Bytes.begin() + 24));
  EXPECT_EQ(boot.Table.WalkEnd, "");
  EXPECT_EQ(Le(boot.Ptdt, 4, 4), boot.Ptdt.size());
  const auto &calls = boot.Result.Log<sim::AcpiLog>().Calls;
  ASSERT_EQ(calls.size(), 1u) << "installed once per boot";
  EXPECT_TRUE(calls[0].ChecksumValid) << "the driver's own checksum was right";
}

}  // namespace
}  // namespace telemetry_test
