// The scenario loader on arbitrary text: it either builds a scenario or reports a
// ScenarioError; nothing else escapes and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    sim::LoadScenarioJson(std::string(reinterpret_cast<const char *>(data), size));
  } catch (const sim::ScenarioError &) {
  }
  return 0;
}
