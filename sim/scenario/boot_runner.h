// Boots the driver on a simulated board through every boot phase and collects what it left
// behind. One boot at a time per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/boot_result.h"
#include "sim/scenario/scenario.h"

namespace sim {

class ConsoleTerminal;

struct BootOptions {
  // NVRAM file shared between boots; loaded before and saved after each boot when set.
  std::string NvramPath;
  // Variables carried from an earlier boot in the same process (used when NvramPath is empty).
  std::optional<std::vector<Variable>> Nvram;
  unsigned BootNumber = 1;
  // Called at the start of every phase, before the phase's own action: tests act there as
  // another driver would (register handlers, call services). Empty in normal boots.
  std::function<void(Firmware &, PhaseId)> AtPhaseStart;
  // A real terminal for the console (sim/protocols/console.h): it shows the console output
  // and gives the keys instead of the scenario's script. Null in normal boots.
  ConsoleTerminal *Terminal = nullptr;
  // The entry point the firmware starts instead of the driver's (tests of the firmware's
  // image rules); null: PlatformDriverEntry.
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
};

// Runs one boot. Throws ScenarioError for scenario input the simulator cannot build.
BootResult RunBoot(const Scenario &scenario, const BootOptions &options = {});

// The non-volatile variables the boot left in the store: what the next boot starts from.
std::vector<Variable> NvramAfter(const BootResult &boot);

// Runs `boots` boots sharing NVRAM (the file when given, else in memory), handing each
// boot's result to `each` as the boot ends, so that a long run holds one boot at a time.
void RunBoots(const Scenario &scenario, unsigned boots, const std::string &nvramPath,
              const std::function<void(const BootResult &)> &each,
              ConsoleTerminal *terminal = nullptr);
// The same, keeping every result.
std::vector<BootResult> RunBoots(const Scenario &scenario, unsigned boots,
                                 const std::string &nvramPath = {});

}  // namespace sim
