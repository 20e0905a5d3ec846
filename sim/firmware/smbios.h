// EFI_SMBIOS_PROTOCOL model: Add copies the record (formatted area plus string set up to
// and including its double zero) and assigns the lowest free handle for 0xFFFE; GetNext
// walks the records in handle order; Remove and UpdateString work on the copies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/firmware/known_guids.h"
#include "sim/firmware/live_model.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/smbios.h"

namespace sim {

class Firmware;

struct SmbiosRecord {
  EFI_SMBIOS_HANDLE Handle = 0;
  EFI_HANDLE Producer = nullptr;
  std::vector<uint8_t> Bytes;  // the whole record, handle field set to Handle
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
  // Installs the protocol when the scenario has it, with the scenario's version.
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;
  // Records in handle order.
  std::vector<SmbiosRecord> Records() const;
  const std::vector<SmbiosAddRecord> &Adds() const { return adds_; }
  // Host-side Add (scenario records present before the driver runs).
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
  Firmware &firmware_;
  EFI_SMBIOS_PROTOCOL interface_{};
  std::map<EFI_SMBIOS_HANDLE, SmbiosRecord> records_;
  std::vector<SmbiosAddRecord> adds_;
};

// Scenario: "firmware": {"smbios": {"major": M, "minor": N}}, or false for no protocol.
struct SmbiosSpec {
  bool present = true;
  uint8_t major = 3, minor = 3;
};

struct SmbiosLog {
  std::vector<SmbiosRecord> Records;  // the table after the boot, in handle order
  std::vector<SmbiosAddRecord> Adds;  // every Add call, in call order
};

}  // namespace sim
