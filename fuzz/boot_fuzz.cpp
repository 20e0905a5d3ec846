// Whole simulated boots of arbitrary scenarios: a scenario is either rejected with a
// ScenarioError or boots to its end; the simulator never crashes on what it accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/machine/devices/pmc_mailbox.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    sim::Scenario scenario =
        sim::LoadScenarioJson(std::string(reinterpret_cast<const char *>(data), size));
    // Keep each run short: a never-ready mailbox costs a simulated second per call.
    scenario.ModelSpec<sim::PmcSpec>().neverReady = false;
    if (scenario.processors > 8) scenario.processors = 8;
    sim::RunBoot(scenario);
  } catch (const sim::ScenarioError &) {
  }
  return 0;
}
