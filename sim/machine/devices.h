// Device models of the board: the power-management I/O block with its ACPI PM timer, the
// POST code port, the PMC mailbox and PCI Express configuration space.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

// Power-management I/O block (0x1800..0x18FF on the reference board). The ACPI PM timer at
// offset 8 counts 24 bits at 3579545 Hz from the virtual clock; every other register is a
// plain 32-bit register the scenario may preset, and writes are logged.
class PmIoBlock : public IoDevice {
 public:
  PmIoBlock(Machine &machine, uint16_t timerPort, uint32_t timerHz);

  uint32_t In(uint16_t port, int width) override;
  void Out(uint16_t port, int width, uint32_t value) override;

  // The timer reads `ticks` at the current virtual time.
  void SetTimerNow(uint32_t ticks);
  uint32_t TimerNow() const;
  uint64_t TimerReads() const { return timer_reads_; }
  // The first reads of the timer, with the reading processor's interrupt flag (the log
  // keeps the first kTimerLogLimit reads; TimerReads() counts them all).
  struct TimerRead {
    uint32_t Ticks;
    bool InterruptsEnabled;
    uint64_t TimeNs;
  };
  static constexpr size_t kTimerLogLimit = 1 << 16;
  const std::vector<TimerRead> &TimerLog() const { return timer_log_; }
  void SetRegister(uint16_t port, uint32_t value) { regs_[port] = value; }
  uint32_t Register(uint16_t port) const;

  struct Write {
    uint16_t Port;
    int Width;
    uint32_t Value;
  };
  const std::vector<Write> &Writes() const { return writes_; }

 private:
  Machine &machine_;
  uint16_t timer_port_;
  uint32_t timer_hz_;
  int64_t timer_offset_ = 0;
  uint64_t timer_reads_ = 0;
  std::vector<TimerRead> timer_log_;
  std::map<uint16_t, uint32_t> regs_;
  std::vector<Write> writes_;
};

// POST code port: every byte written is logged with the virtual time.
class PostCodePort : public IoDevice {
 public:
  explicit PostCodePort(Machine &machine) : machine_(machine) {}
  uint32_t In(uint16_t, int width) override { return width == 1 ? 0xFF : 0xFFFFFFFF; }
  void Out(uint16_t, int, uint32_t value) override {
    codes_.push_back({uint8_t(value), machine_.NowNs()});
  }
  struct Code {
    uint8_t Value;
    uint64_t TimeNs;
  };
  const std::vector<Code> &Codes() const { return codes_; }

 private:
  Machine &machine_;
  std::vector<Code> codes_;
};

// PMC mailbox: command at +0, status at +4 (bit 0 busy, bit 1 error), write buffer at
// +0x80..+0x8C, read buffer at +0x90..+0x9C. A command stays busy for `LatencyNs` of
// virtual time, then answers through `Answer`.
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
  uint64_t Load(uint64_t address, int width) override;
  void Store(uint64_t address, int width, uint64_t value) override;

  struct Command {
    uint32_t Command;
    std::array<uint32_t, 4> Request;
    bool Failed;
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

// PCI Express configuration space (ECAM). Functions present in the scenario have 4 KiB of
// configuration space each; every other function reads all ones. Accesses are logged.
class PcieConfigSpace : public MmioDevice {
 public:
  explicit PcieConfigSpace(uint64_t base) : base_(base) {}

  // Address in the driver's encoding: bus << 20 | device << 15 | function << 12, bit 32
  // for the second window. `config` is the function's configuration space.
  void AddFunction(uint8_t bus, uint8_t device, uint8_t function, std::vector<uint8_t> config,
                   bool secondWindow = false);
  std::vector<uint8_t> *Function(uint8_t bus, uint8_t device, uint8_t function,
                                 bool secondWindow = false);

  uint64_t Load(uint64_t address, int width) override;
  void Store(uint64_t address, int width, uint64_t value) override;

  struct Access {
    uint64_t Address;
    int Width;
    bool Write;
  };
  const std::vector<Access> &Accesses() const { return accesses_; }

  // Called on a configuration write to a present function (offset, width, value).
  std::function<void(uint64_t offset, int width, uint64_t value)> OnWrite;

 private:
  uint64_t base_;
  std::map<uint64_t, std::vector<uint8_t>> functions_;  // key: window offset of the function
  std::vector<Access> accesses_;
};

}  // namespace sim
