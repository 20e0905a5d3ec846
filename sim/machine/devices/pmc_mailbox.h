// PMC mailbox: command at +0, status at +4 (bit 0 busy, bit 1 error), write buffer at
// +0x80..+0x8C, read buffer at +0x90..+0x9C, each a 32-bit register reached by 32-bit
// accesses only; the rest of its 4 KiB block holds no register. A command stays busy for
// `LatencyNs` of virtual time, then answers through `Answers`.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

class PmcMailbox : public MmioDevice {
 public:
  struct Behaviour {
    uint64_t LatencyNs = 20000;
    bool NeverReady = false;
    // Zero-based index of the command that sets the error bit (none when negative).
    int64_t ErrorAtCommand = -1;
    // Map from request word 0 to the reply's word 0; offsets not listed answer
    // 0x50000000 | offset so every value is recognisable.
    std::map<uint32_t, uint32_t> Answers;
  };

  PmcMailbox(Machine &machine, uint64_t base, Behaviour behaviour);
  std::string AccessError(uint64_t address, int width, bool write) const override;
  uint64_t Load(uint64_t address, int width) override;
  void Store(uint64_t address, int width, uint64_t value) override;

  struct Command {
    uint32_t Command;
    std::array<uint32_t, 4> Request;
    bool Failed;
    uint64_t TimeNs;  // when the command register was written
  };
  const std::vector<Command> &Commands() const { return commands_; }

 private:
  uint32_t Status();
  Machine &machine_;
  uint64_t base_;
  Behaviour behaviour_;
  std::array<uint32_t, 4> write_{};
  std::array<uint32_t, 4> read_{};
  uint64_t busy_until_ = 0;
  bool pending_ = false;
  bool error_ = false;
  std::vector<Command> commands_;
};

// Scenario: "machine": {"pmc": {...}}.
struct PmcSpec {
  bool present = true;  // false: "pmc": false, a board without the mailbox
  uint64_t base = 0xFE000000;
  uint64_t latencyNs = 20000;
  bool neverReady = false;
  std::optional<uint32_t> errorAtValue;  // index k (0..47) of the capture value that fails
  std::map<uint32_t, uint32_t> answers;  // offset -> reply word 0
};

// The start-up's capture of 48 PMC registers into an ACPI NVS page, whose address it
// publishes in the shared data area.
struct PmcCaptureObservation {
  bool Mailbox = true;  // the board has the mailbox
  bool SharedDataArea = false;
  std::optional<uint64_t> PageAddress;  // the NVS page the driver allocated
  std::vector<uint32_t> Values;         // the 48 values of the page, as left
  uint32_t PublishedAddress = 0;        // bytes 2588..2591 of the data area
  bool Published = false;               // non-zero and equal to the page address
  size_t MailboxCommands = 0;
  size_t FailedCommands = 0;
  std::vector<uint64_t> CommandTimesNs;  // virtual time of each command, in order
};

}  // namespace sim
