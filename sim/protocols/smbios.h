// EFI_SMBIOS_PROTOCOL model: Add checks the record as a table builder must (a Length of at
// least 4, a string set ending in two zero bytes within a bound, a handle free or 0xFFFE),
// copies it and assigns the lowest free handle for 0xFFFE; GetNext walks the records in
// handle order; Remove and UpdateString work on the copies. The records firmware added before
// the driver loaded come from the scenario; at ExitBootServices the firmware closes the table
// with its end-of-table record (type 127), which the OS then sees last.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/firmware/known_guids.h"
#include "sim/protocols/live_model.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/smbios.h"

namespace sim {

class Firmware;

struct SmbiosRecord {
  EFI_SMBIOS_HANDLE Handle = 0;
  EFI_HANDLE Producer = nullptr;
  std::vector<uint8_t> Bytes;  // the whole record, handle field set to Handle
  bool ByFirmware = false;     // added by the firmware itself, not through Add
  bool PassedThrough = false;  // added by the driver as a pass-through HOB of the board holds it
  uint8_t Type() const { return Bytes.empty() ? 0 : Bytes[0]; }
  uint8_t Length() const { return Bytes.size() < 2 ? 0 : Bytes[1]; }
  // String n (1-based) of the string set, empty when absent.
  std::string String(unsigned n) const;
};

// One Add call, accepted or rejected.
struct SmbiosAddRecord : LogStamp {
  EFI_SMBIOS_HANDLE RequestedHandle = 0;
  EFI_SMBIOS_HANDLE Handle = 0;  // assigned (valid when Status is EFI_SUCCESS)
  uint8_t Type = 0;
  size_t Size = 0;  // bytes copied (0 when rejected)
  EFI_STATUS Status = EFI_SUCCESS;
};

class SmbiosModel : public Model, public LiveInstance<SmbiosModel> {
 public:
  // A string set must end within this many bytes after the formatted area.
  static constexpr size_t kMaxStringSetSize = 64 * 1024;
  static constexpr size_t kMaxStringLength = 64;

  explicit SmbiosModel(Firmware &firmware);

  static const EFI_GUID &Guid() { return KnownGuidOf("EFI_SMBIOS_PROTOCOL"); }
  EFI_SMBIOS_PROTOCOL *Interface() { return &interface_; }

  void SetVersion(uint8_t major, uint8_t minor);
  // The N-th Add call from now on (from 1) fails with EFI_OUT_OF_RESOURCES.
  void FailAddNumber(uint64_t n) { failAdd_ = adds_.size() + n; }
  // Installs the protocol when the scenario has it, with the scenario's version.
  void Attach(BootContext &ctx) override;
  void PhaseEnds(BootContext &ctx, const BootPhase &phase) override;
  void Capture(BootContext &ctx) override;
  // Records in handle order (the end-of-table record is apart: EndOfTable()).
  std::vector<SmbiosRecord> Records() const;
  const std::optional<SmbiosRecord> &EndOfTable() const { return endOfTable_; }
  // The end-of-table record, given the handle after the highest in use: the table is closed.
  void CloseTable();
  const std::vector<SmbiosAddRecord> &Adds() const { return adds_; }
  // The firmware's own Add (records present before the driver runs): the same checks, not
  // logged as an Add call; the record is marked ByFirmware.
  EFI_STATUS AddRecord(const std::vector<uint8_t> &record, EFI_SMBIOS_HANDLE *handle);

  EFI_STATUS Add(const EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE producer, EFI_SMBIOS_HANDLE *handle,
                 const EFI_SMBIOS_TABLE_HEADER *record);
  EFI_STATUS UpdateString(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle,
                          UINTN *stringNumber, const CHAR8 *text);
  EFI_STATUS Remove(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE handle);
  EFI_STATUS GetNext(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle,
                     const EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                     EFI_HANDLE *producer);

 private:
  EFI_STATUS Insert(const uint8_t *bytes, size_t size, EFI_HANDLE producer, bool byFirmware,
                    EFI_SMBIOS_HANDLE *handle);

  Firmware &firmware_;
  EFI_SMBIOS_PROTOCOL interface_{};
  std::map<EFI_SMBIOS_HANDLE, SmbiosRecord> records_;
  std::optional<SmbiosRecord> endOfTable_;
  std::vector<SmbiosAddRecord> adds_;
  std::optional<uint64_t> failAdd_;
};

// Scenario: "firmware": {"smbios": {"major": M, "minor": N, "records": [...]}}, or false for
// no protocol. `records` are whole records the firmware added before the driver loaded.
struct SmbiosSpec {
  bool present = true;
  uint8_t major = 3, minor = 3;
  std::vector<std::vector<uint8_t>> records;
  // The handle a record of `records` (by its index) keeps; the others take the lowest free
  // handles, in order, once these are placed.
  std::map<size_t, EFI_SMBIOS_HANDLE> handles;
  // The N-th Add call (from 1) fails with EFI_OUT_OF_RESOURCES, as a full table would.
  std::optional<uint64_t> failAdd;
};

struct SmbiosLog {
  bool Present = false;               // the board has the protocol
  uint8_t Major = 0, Minor = 0;       // its version
  std::vector<SmbiosRecord> Records;  // the protocol's records after the boot, in handle order
  std::vector<SmbiosAddRecord> Adds;  // every Add call, in call order
  // The firmware's end-of-table record, once ExitBootServices closed the table.
  std::optional<SmbiosRecord> EndOfTable;
  // The table as the OS sees it: the records, then the end-of-table record.
  std::vector<SmbiosRecord> Table() const {
    std::vector<SmbiosRecord> table = Records;
    if (EndOfTable) table.push_back(*EndOfTable);
    return table;
  }
};

}  // namespace sim
