// The GCD memory space map as a unit: the ranges the scenario adds before the driver loads
// and the log of every SetMemorySpaceAttributes call. The services themselves are the
// firmware's (firmware_gcd.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/scenario/model.h"

namespace sim {

struct MemorySpaceSpec {
  uint64_t base = 0, length = 0;
  uint32_t gcdType = 0;  // EFI_GCD_MEMORY_TYPE
  uint64_t capabilities = 0;
  uint64_t attributes = 0;
};

// Scenario: the top-level "memory_space" list.
struct GcdSpec {
  std::vector<MemorySpaceSpec> ranges;
};

struct GcdLog {
  std::vector<GcdAttributeChange> Changes;
};

class GcdModel : public Model {
 public:
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;
};

}  // namespace sim
