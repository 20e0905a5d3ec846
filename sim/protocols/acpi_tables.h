// ACPI as firmware keeps it: the RSDP in the configuration table (revision 0 with an RSDT
// only, or revision 2 with an XSDT and an RSDT), the board's tables (FACP with its DSDT and
// FACS, APIC, MCFG, an FPDT whose basic boot performance pointer record leads to the FBPT,
// and the scenario's own), and EFI_ACPI_TABLE_PROTOCOL: InstallAcpiTable copies a table,
// sets its checksum and lists it in the root tables; UninstallAcpiTable takes the key it
// returned, once. Every checksum stays right. Tables live below 4 GiB in firmware memory, so
// the RSDT's 32-bit entries reach them.
//
// The FBPT's OS-loader times are written when the OS loader starts (the exit-boot-services
// phase begins): the virtual clock then, or the scenario's time for the boot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/protocols/live_model.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/acpi_table.h"

namespace sim {

// A table of the scenario: signature, revision and the bytes after the 36-byte header; the
// model writes the header (the board's OEM fields) and the checksum.
struct AcpiTableSpec {
  std::string signature;
  uint8_t revision = 1;
  std::vector<uint8_t> body;
};

// Scenario: "firmware": {"acpi": {...}} or false for a board without ACPI (no RSDP, no
// protocol).
struct AcpiSpec {
  bool present = true;
  bool protocol = true;  // EFI_ACPI_TABLE_PROTOCOL installed
  uint8_t rsdpRevision = 2;
  std::string oemId = "PLATIN";         // 6 characters
  std::string oemTableId = "SIMBOARD";  // 8 characters
  bool fpdt = true;
  // The FBPT's OS-loader StartImage time of boot k (from 1) is entry (k - 1) mod size, in
  // nanoseconds; empty: the virtual clock when the OS loader starts.
  std::vector<uint64_t> osLoaderStartNs;
  std::vector<AcpiTableSpec> tables;
  // UninstallAcpiTable answers EFI_DEVICE_ERROR and removes nothing.
  bool failUninstall = false;
};

// One call of the protocol.
struct AcpiTableCall : LogStamp {
  bool Install = true;
  std::string Signature;       // of the table handed in, or of the table the key named
  uint32_t Length = 0;         // install: the Length field
  bool ChecksumValid = false;  // install: the caller's bytes add up to 0
  UINTN Key = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

// A table as the OS finds it: through the RSDP, the root table and the FACP's pointers.
struct AcpiTableImage {
  std::string Signature;
  uint64_t Address = 0;
  std::vector<uint8_t> Bytes;
  bool ByDriver = false;  // installed through the protocol
};

struct AcpiLog {
  bool Present = false;
  uint8_t RsdpRevision = 0;
  uint64_t RsdpAddress = 0;
  std::vector<uint8_t> Rsdp;
  // Root tables first (XSDT, RSDT), then the tables they list in order, then the DSDT and
  // FACS the FACP points to.
  std::vector<AcpiTableImage> Tables;
  std::vector<AcpiTableCall> Calls;
  // Root-table entries that lead to no table the firmware holds (the OS would find garbage).
  std::vector<uint64_t> DanglingEntries;
  std::optional<uint64_t> OsLoaderStartNs;  // the FBPT's value, once the OS loader started

  // The first table of `signature` the OS finds, or null.
  const AcpiTableImage *Find(const std::string &signature) const;
};

class AcpiTablesModel : public Model, public LiveInstance<AcpiTablesModel> {
 public:
  explicit AcpiTablesModel(Firmware &firmware);

  EFI_ACPI_TABLE_PROTOCOL *Interface() { return &interface_; }

  void Attach(BootContext &ctx) override;
  void PhaseBegins(BootContext &ctx, const BootPhase &phase) override;
  void PhaseEnds(BootContext &ctx, const BootPhase &phase) override;
  void Capture(BootContext &ctx) override;

  EFI_STATUS InstallAcpiTable(const EFI_ACPI_TABLE_PROTOCOL *self, const void *buffer, UINTN size,
                              UINTN *key);
  EFI_STATUS UninstallAcpiTable(const EFI_ACPI_TABLE_PROTOCOL *self, UINTN key);

  // The tables the root lists, in order (for tests).
  std::vector<AcpiTableImage> Listed() const;

  // The largest table InstallAcpiTable takes.
  static constexpr UINTN kMaxTableSize = 16u << 20;

 private:
  struct Table {
    std::string Signature;
    uint64_t Address = 0;
    bool ByDriver = false;
  };
  // Copies `bytes` into firmware memory, with a right checksum for a table with the ACPI
  // header; 0 when there is no room.
  uint64_t Place(const std::vector<uint8_t> &bytes, bool checksum = true);
  // The table at `address` as the memory holds it, at most `room` bytes.
  AcpiTableImage Image(const std::string &signature, uint64_t address, bool byDriver) const;
  void Release(uint64_t address);
  // Writes the XSDT and RSDT anew from listed_, and the RSDP's pointers and checksums.
  void RebuildRoots();
  std::vector<uint8_t> Header(const char *signature, uint32_t length, uint8_t revision) const;

  Firmware &firmware_;
  EFI_ACPI_TABLE_PROTOCOL interface_{};
  AcpiSpec spec_;
  unsigned bootNumber_ = 1;
  uint64_t rsdp_ = 0, xsdt_ = 0, rsdt_ = 0, fbpt_ = 0;
  uint64_t facp_ = 0, dsdt_ = 0, facs_ = 0;
  size_t rootCapacity_ = 0;  // entries the root tables have room for
  std::vector<Table> listed_;
  std::map<uint64_t, uint64_t> rooms_;    // firmware memory held: address -> bytes
  std::map<UINTN, uint64_t> keyAddress_;  // keys handed out, to the tables' addresses
  UINTN nextKey_ = 1;
  std::vector<AcpiTableCall> calls_;
  std::optional<uint64_t> osLoaderStart_;
};

}  // namespace sim
