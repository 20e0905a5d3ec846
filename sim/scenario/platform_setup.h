// Builds the simulated platform (devices on the machine, firmware with its protocols) that a
// scenario describes.
#pragma once

#include <memory>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/firmware/mp_services.h"
#include "sim/machine/mtrr_model.h"
#include "sim/machine/devices.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"

namespace sim {

struct ScheduledProtocol {
  const ProtocolInstallSpec *Spec;
  void *Interface;
};

struct Platform {
  std::shared_ptr<PmIoBlock> PmIo;
  std::shared_ptr<PostCodePort> Post;
  std::shared_ptr<PmcMailbox> Pmc;
  std::shared_ptr<PcieConfigSpace> Pcie;
  std::vector<std::shared_ptr<MtrrUpdateChecker>> MtrrCheckers;
  std::unique_ptr<Firmware> Firmware;
  std::unique_ptr<MpServicesModel> MpServices;
  std::vector<ScheduledProtocol> Scheduled;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> InterfaceStorage;
};

// Attaches the devices, configures the processors and creates the firmware with every
// protocol the scenario has installed before the driver loads. The scenario must outlive
// the platform (scheduled protocols point into it).
Platform BuildPlatform(Machine &machine, const Scenario &scenario);


}  // namespace sim
