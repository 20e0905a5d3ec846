// EFI_S3_SAVE_STATE_PROTOCOL model: records every boot-script operation the driver writes,
// checked as firmware checks it, and replays the script on a simulated resume from S3.
// Write (and Insert) are variadic ms_abi functions; their arguments are decoded per opcode.
//
// A Write is refused with EFI_INVALID_PARAMETER, and stays out of the script, for an unknown
// opcode, a width the opcode cannot take (beyond the width list; 64 bits on an I/O port), an
// I/O range past port 0xFFFF, a null buffer for data to copy, or more data than one entry
// holds. A null buffer is also a driver fault: firmware copies the data at once and would
// fault on the null pointer.
//
// The resume (scenario "s3_resume", `boot --s3-resume`) runs after the boot as the phase
// "s3-resume": the accepted entries, in order, go to the machine's I/O ports through the
// machine's own decoding (a port no device decodes, or a width the device refuses, is a
// driver fault and is not written); stalls advance the clock; other opcodes are listed as not
// replayed. Each port is read before and after its write where its device takes a read.
#pragma once

#include <cstdint>
#include <optional>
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
  std::string Why;  // why a refused entry was refused
};

// One step of the replay on resume: a port write of an I/O entry, a stall, or an entry of an
// opcode the simulator does not replay.
struct ResumeStep {
  enum class Kind { PortWrite, Stall, NotReplayed };
  Kind What = Kind::PortWrite;
  size_t Entry = 0;  // index into the script (accepted entries, from 0)
  UINTN OpCode = 0;
  uint16_t Port = 0;
  unsigned WidthBytes = 0;
  uint32_t Value = 0;                     // written
  std::optional<uint32_t> Before, After;  // read where the device takes a read
  std::string Refused;                    // why the machine did not take the write
  uint64_t StallUs = 0;
};

struct S3ResumeLog {
  bool Requested = false;  // the scenario or the command line asked for a resume
  bool Ran = false;        // the boot reached the resume (it did not end before)
  std::vector<ResumeStep> Steps;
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
  // Replays the script onto the machine's ports, as the resume path of firmware does.
  void Resume(Machine &machine);
  // Installs the protocol when the scenario has it.
  void Attach(BootContext &ctx) override;
  void PhaseBegins(BootContext &ctx, const BootPhase &phase) override;
  void Capture(BootContext &ctx) override;
  Firmware &Owner() { return firmware_; }
  const S3ResumeLog &ResumeLog() const { return resume_; }

 private:
  void ReplayIo(Machine &machine, size_t index, const BootScriptEntry &entry);

  Firmware &firmware_;
  EFI_S3_SAVE_STATE_PROTOCOL interface_{};
  std::vector<BootScriptEntry> entries_;
  S3ResumeLog resume_;
};

// Scenario: "firmware": {"s3_save_state": true or false}; top level "s3_resume": true replays
// the script on a resume after the boot (`boot --s3-resume`).
struct S3SaveStateSpec {
  bool present = true;
  bool resume = false;
};
// Whether the scenario has the boot end in a resume from S3 (the phase "s3-resume").
bool S3ResumeRequested(const Scenario &scenario);

struct BootScriptLog {
  bool Present = false;                  // the board has the protocol
  std::vector<BootScriptEntry> Entries;  // every Write and Insert, accepted or not
};

}  // namespace sim
