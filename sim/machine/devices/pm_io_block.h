// Power-management I/O block (0x1800..0x18FF on the reference board). The ACPI PM timer
// counts 24 bits at 3579545 Hz from the virtual clock, or stands still when stuck, and takes
// 32-bit reads only; every other port is a byte of plain registers the scenario may preset (32
// bits from the port it names), reached by naturally aligned 8-, 16- or 32-bit accesses that
// read and keep exactly the bytes they span, and writes are logged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

class PmIoBlock : public IoDevice {
 public:
  // The ACPI PM timer's frequency.
  static constexpr uint32_t kTimerHz = 3579545;

  PmIoBlock(Machine &machine, uint16_t timerPort, uint32_t timerHz = kTimerHz);

  std::string AccessError(uint16_t port, int width, bool write) const override;
  uint32_t In(uint16_t port, int width) override;
  void Out(uint16_t port, int width, uint32_t value) override;

  // The timer reads `ticks` at the current virtual time.
  void SetTimerNow(uint32_t ticks);
  uint32_t TimerNow() const;
  // A stuck timer reads the value it has now on every later read.
  void SetTimerStuck(bool stuck);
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
  // The 32 bits from `port` on, little-endian.
  void SetRegister(uint16_t port, uint32_t value) { Put(port, 4, value); }
  uint32_t Register(uint16_t port) const { return Get(port, 4); }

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
  std::optional<uint32_t> stuck_at_;
  uint64_t timer_reads_ = 0;
  std::vector<TimerRead> timer_log_;
  uint32_t Get(uint16_t port, int width) const;
  void Put(uint16_t port, int width, uint32_t value);

  std::map<uint16_t, uint8_t> bytes_;  // by port; a byte never written reads 0
  std::vector<Write> writes_;
};

// Scenario: "machine": {"pm_io_base", "pm_timer_port", "pm_timer_start", "pm_timer_stuck",
// "pm_registers"}.
struct PmIoSpec {
  uint16_t base = 0x1800;
  uint16_t timerPort = 0x1808;
  uint32_t timerStart = 0;
  bool timerStuck = false;                 // the timer reads timerStart for the whole boot
  std::map<uint16_t, uint32_t> registers;  // preset registers by port
};

// The writes the block took, in order (the S3 resume's among them: the driver itself writes
// none), and each written register as it ended, 32 bits from the port written.
struct PmRegisterLog {
  std::vector<PmIoBlock::Write> Writes;
  std::map<uint16_t, uint32_t> Final;
};

// The settle wait of the start-up, as the PM timer saw it: the reads between the driver's
// entry and its first POST code.
struct SettleWaitObservation {
  bool Waited = false;  // the timer was read before the first POST code
  uint64_t TimerReads = 0;
  uint32_t FirstTick = 0, LastTick = 0;
  uint32_t ElapsedTicks = 0;  // last - first, 24-bit
  uint64_t FirstReadNs = 0, LastReadNs = 0;
  bool InterruptsMaskedThroughout = false;
  bool InterruptsEnabledBefore = false, InterruptsEnabledAfter = false;
};

}  // namespace sim
