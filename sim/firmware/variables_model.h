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

// Where a variable present when the driver loaded came from.
enum class VariableSource { NvramFile, EarlierBoot, Scenario };

struct PresentVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0;
  size_t Size = 0;
  uint32_t Crc32 = 0;  // of the data: a later boot shows whether the content changed
  VariableSource Source = VariableSource::Scenario;
};

struct VariableLog {
  // The NVRAM the boot started from: a file (found or not), the earlier boot, or none.
  bool NvramFromFile = false, NvramFileFound = false, NvramFromEarlierBoot = false;
  std::vector<PresentVariable> AtLoad;  // the store when the driver loaded
  std::vector<VariableRead> Reads;
  std::vector<VariableWrite> Writes;
  std::vector<Variable> After;  // the store at the end of the boot
  // The hardware-error records when the driver loaded, whole, and the limits of their store.
  std::vector<Variable> HwErrAtLoad;
  VariableLimits HwErrLimits;
};

class VariableStoreModel : public Model {
 public:
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;

 private:
  VariableLog log_;
};

}  // namespace sim
