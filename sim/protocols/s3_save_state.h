// EFI_S3_SAVE_STATE_PROTOCOL model: records every boot-script operation the driver writes.
// Write (and Insert) are variadic ms_abi functions; their arguments are decoded per opcode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/firmware/known_guids.h"
#include "sim/protocols/live_model.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/s3_save_state.h"

namespace sim {

class Firmware;

constexpr UINTN EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE = 0x09;
constexpr UINTN EFI_BOOT_SCRIPT_INFORMATION_OPCODE = 0x0A;
constexpr UINTN EFI_BOOT_SCRIPT_PCI_CONFIG2_WRITE_OPCODE = 0x0B;
constexpr UINTN EFI_BOOT_SCRIPT_PCI_CONFIG2_READ_WRITE_OPCODE = 0x0C;
constexpr UINTN EFI_BOOT_SCRIPT_IO_POLL_OPCODE = 0x0D;
constexpr UINTN EFI_BOOT_SCRIPT_MEM_POLL_OPCODE = 0x0E;
constexpr UINTN EFI_BOOT_SCRIPT_PCI_CONFIG_POLL_OPCODE = 0x0F;
constexpr UINTN EFI_BOOT_SCRIPT_PCI_CONFIG2_POLL_OPCODE = 0x10;

// One recorded boot-script operation.
struct BootScriptEntry : LogStamp {
  UINTN OpCode = 0;
  bool Inserted = false;  // came through Insert rather than Write
  // IO / MEM / PCI_CONFIG writes and read-writes:
  uint32_t Width = 0;  // EFI_BOOT_SCRIPT_WIDTH
  uint64_t Address = 0;
  uint64_t Count = 0;             // writes: element count; read-writes: 1
  std::vector<uint8_t> Data;      // writes: Count elements; read-writes: one element
  std::vector<uint8_t> DataMask;  // read-writes: one element
  // STALL: duration in microseconds; DISPATCH / DISPATCH_2: entry point (and context).
  uint64_t Duration = 0;
  uint64_t EntryPoint = 0;
  uint64_t Context = 0;
  uint16_t Segment = 0;  // PCI_CONFIG2 operations
  bool Decoded = false;  // false for opcodes recorded by number only
  EFI_STATUS Status = EFI_SUCCESS;
};

// Bytes of one element of a boot-script width (1, 2, 4 or 8).
unsigned BootScriptWidthBytes(uint32_t width);
const char *BootScriptOpcodeName(UINTN opcode);

class S3SaveStateModel : public Model, public LiveInstance<S3SaveStateModel> {
 public:
  explicit S3SaveStateModel(Firmware &firmware);

  static const EFI_GUID &Guid() { return KnownGuidOf("EFI_S3_SAVE_STATE_PROTOCOL"); }
  EFI_S3_SAVE_STATE_PROTOCOL *Interface() { return &interface_; }

  const std::vector<BootScriptEntry> &Entries() const { return entries_; }
  // Successful entries only.
  std::vector<BootScriptEntry> Script() const;

  void Record(BootScriptEntry entry);
  // Installs the protocol when the scenario has it.
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;
  Firmware &Owner() { return firmware_; }

 private:
  Firmware &firmware_;
  EFI_S3_SAVE_STATE_PROTOCOL interface_{};
  std::vector<BootScriptEntry> entries_;
};

// Scenario: "firmware": {"s3_save_state": true or false}.
struct S3SaveStateSpec {
  bool present = true;
};

struct BootScriptLog {
  std::vector<BootScriptEntry> Entries;  // every Write and Insert, accepted or not
};

}  // namespace sim
