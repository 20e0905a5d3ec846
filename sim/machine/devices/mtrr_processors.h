// The processors' memory type range registers as a unit: what the earlier boot phase left
// in them (the scenario), every write checked against the update sequence the architecture
// requires, and the registers of every processor before and after Ready to Boot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/machine/mtrr_model.h"
#include "sim/report/mtrr_changes.h"

namespace sim {

// Scenario: "machine": {"mtrr": {...}}.
struct MtrrSpec {
  unsigned variableCount = 10;  // VCNT
  bool fixedSupported = true;
  bool writeCombiningSupported = true;
  unsigned physicalAddressBits = 39;
  bool cpuidMtrrFeature = true;           // CPUID 01H EDX bit 12
  uint32_t maxExtendedLeaf = 0x80000008;  // CPUID 80000000H EAX
  // Initial registers on every processor (as the earlier boot phase left them).
  uint64_t defType = 0xC06;                             // E | FE | WB
  std::vector<uint64_t> fixed;                          // 11 values, or empty for all zero
  std::vector<std::pair<uint64_t, uint64_t>> variable;  // base/mask pairs, slot order
  // Per-processor overrides of the variable pairs (processor index -> pairs), to model
  // processors that disagree before Ready to Boot.
  std::map<unsigned, std::vector<std::pair<uint64_t, uint64_t>>> variableByProcessor;
};

struct MtrrLog {
  std::vector<MtrrRegisterImage> BeforeReadyToBoot, AfterReadyToBoot;
  // What the board gives the Ready-to-Boot computation besides the registers (taken from the
  // scenario when Ready to Boot begins), and the MTRR writes of each processor during the
  // phase; the report names its reasons from them.
  std::optional<report::MtrrReadyToBootFacts> ReadyToBoot;
};

// Configures every processor of `machine` as `spec` says; returns their update checkers.
// Throws ScenarioError for registers no processor can hold.
std::vector<std::shared_ptr<MtrrUpdateChecker>> ConfigureMtrrProcessors(Machine &machine,
                                                                        const MtrrSpec &spec);

}  // namespace sim
