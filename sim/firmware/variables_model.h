// The variable store as a unit: the store's limits and the variables the earlier boot phase
// and setup left (the scenario), NVRAM carried from earlier boots, and the log of every
// SetVariable call. The services themselves are the firmware's (firmware_runtime.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/scenario/model.h"

namespace sim {

struct VariableSpec {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// Scenario: "firmware": {"variable_store": {"max_variable_size", "size"}} and the top-level
// "variables" list.
struct VariableStoreSpec {
  uint64_t maxVariableSize = 0x10000;
  uint64_t storeSize = 0x40000;
  std::vector<VariableSpec> variables;
};

struct VariableLog {
  std::vector<VariableWrite> Writes;
  std::vector<Variable> After;  // the store at the end of the boot
};

class VariableStoreModel : public Model {
 public:
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;
};

}  // namespace sim
