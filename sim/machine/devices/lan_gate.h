// The LAN gate of the board: a 32-bit register at 0xFE001E44 whose bit 0 set means LAN
// disabled, and the register block that BAR0 of bus 0 device 31 function 5 decodes (BAR0 at
// configuration offset 0x10, low 12 bits cleared), whose 32-bit register at +0x60 reads 0x7FFF
// when the board has no LAN. Both take aligned 32-bit reads only and are read-only; the block
// has no other register. Every read is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

struct LanGateRead {
  uint64_t Address = 0;
  uint32_t Value = 0;
  uint64_t TimeNs = 0;
};

class LanGateRegister : public MmioDevice {
 public:
  LanGateRegister(Machine &machine, uint64_t address, uint32_t value, std::vector<LanGateRead> &log)
      : machine_(machine), address_(address), value_(value), log_(log) {}
  std::string AccessError(uint64_t address, int width, bool write) const override;
  uint64_t Load(uint64_t address, int width) override;
  void Store(uint64_t, int, uint64_t) override {}

 private:
  Machine &machine_;
  uint64_t address_;
  uint32_t value_;
  std::vector<LanGateRead> &log_;
};

// Scenario: "machine": {"lan_gate": {"register": V, "block_register": W}}, or false for a
// board without the gate. The block sits where 00:1F.5's BAR0 points.
struct LanGateSpec {
  bool present = true;
  uint64_t registerAddress = 0xFE001E44;
  uint32_t registerValue = 1;  // the minimal board: LAN disabled
  uint32_t blockValue = 0;     // at BAR0 + 0x60
};

struct LanGateLog {
  bool Present = false;
  uint32_t RegisterValue = 0;
  std::optional<uint64_t> BlockBase;  // where the block decodes (none without BAR0)
  uint32_t BlockValue = 0;
  std::vector<LanGateRead> Reads;
};

}  // namespace sim
