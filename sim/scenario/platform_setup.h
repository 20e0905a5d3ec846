// A simulated platform ready for the driver, built from a scenario: the machine with its
// processors, the firmware, every registered model attached as the scenario says, and the
// HOB list installed. The boot runner drives it through the boot phases; tools that run a
// single handler of the driver use it the same way, so there is one platform to keep
// faithful.
#pragma once

#include <memory>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/machine/machine.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/model.h"
#include "sim/scenario/scenario.h"

namespace sim {

class Platform {
 public:
  // The scenario and the options must outlive the platform (scheduled protocols point into
  // the scenario). Throws ScenarioError for a scenario the simulator cannot build.
  Platform(const Scenario &scenario, const BootOptions &options, BootResult &result);
  // A temporary would be gone before the platform is.
  Platform(const Scenario &scenario, BootOptions &&options, BootResult &result) = delete;
  Platform(Scenario &&scenario, const BootOptions &options, BootResult &result) = delete;
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  Machine &Board() { return machine_; }
  Firmware &Services() { return *firmware_; }
  BootContext &Context() { return *ctx_; }

  // Installs the protocols the scenario schedules at `when`.
  void InstallScheduled(BootPoint when);
  // Lets every model record what it keeps of the boot into the result.
  void Capture();

 private:
  struct Scheduled {
    const ProtocolInstallSpec *Spec;
    std::vector<uint8_t> Interface;
  };

  Machine machine_;
  std::unique_ptr<Firmware> firmware_;
  std::unique_ptr<BootContext> ctx_;
  std::vector<Scheduled> scheduled_;
};

}  // namespace sim
