// A simulated board standing at Ready to Boot, for the MTRR handler: MTRR processors with the
// registers the earlier boot phase left, the host bridge with its upper memory limit, the
// graphics device with its aperture base (when there is one) and the aperture configuration
// HOB (when asked for).
//
// It is the simulator's one platform, not a second model of it: ReadyToBootBoard states the
// board as a scenario with the ScenarioBuilder, the platform builds it as sim::Platform (the
// devices, the firmware core with every model and the HOB list, as the boot runner does), and
// then calls the driver's entry point
// with the firmware's system table, so the driver caches its firmware pointers and registers
// OnReadyToBootMtrrs itself, exactly as in a boot. From then on the driver's Ready-to-Boot
// routines can be called directly, or the Ready-to-Boot group signalled through the firmware.
//
// One platform at a time (the firmware core is one live instance per process); it binds the
// constructing thread to the boot processor while it lives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/machine/machine.h"
#include "sim/machine/mtrr_model.h"
#include "sim/protocols/mp_services.h"
#include "sim/scenario/platform_setup.h"
#include "sim/scenario/scenario.h"

namespace sim::mtrr {

// What the Ready-to-Boot handler reads of a board (the input of platinit-sim mtrr
// --ready-to-boot, docs/mtrr.md).
struct ReadyToBootScenario {
  unsigned AddressWidth = 39;
  unsigned Vcnt = 10;
  unsigned Processors = 1;
  bool CpuidMtrr = true;
  uint64_t DefType = 0;
  std::array<uint64_t, 11> Fixed{};
  std::vector<MtrrPair> Variable;
  std::optional<uint64_t> GraphicsAperture;  // base address register value; none: no device
  uint64_t UpperMemoryLimit = 0;             // the 64 bits at host bridge offset 0xA8
  uint8_t ApertureConfig = 0;                // payload byte 0 of the HOB; 0: no HOB
  bool MpServices = true;
};

// The board as a simulator scenario: a minimal board (ScenarioBuilder) with these processors,
// the host bridge and graphics functions' configuration bytes and the aperture configuration
// GUID HOB.
Scenario ReadyToBootBoard(const ReadyToBootScenario &scenario);

class ReadyToBootPlatform {
 public:
  // Throws std::invalid_argument for registers no processor can hold (the message is the
  // processor model's).
  explicit ReadyToBootPlatform(const ReadyToBootScenario &scenario);
  ~ReadyToBootPlatform();
  ReadyToBootPlatform(const ReadyToBootPlatform &) = delete;
  ReadyToBootPlatform &operator=(const ReadyToBootPlatform &) = delete;

  Machine &Board() { return platform_->Board(); }
  sim::Firmware &Firmware() { return platform_->Services(); }
  // The MP services model (its log of StartupAllAPs calls). Without MP services in the
  // scenario it is there but not installed, so the driver cannot find it.
  MpServicesModel &MpServices() { return *platform_->Context().Find<MpServicesModel>(); }
  MtrrRegisterImage Capture(unsigned processor) {
    return CaptureMtrrRegisters(Board().Cpu(processor));
  }

  // What the driver's entry point returned.
  EFI_STATUS EntryStatus() const { return entry_status_; }
  // The event the start-up created for OnReadyToBootMtrrs on the Ready-to-Boot group, as the
  // firmware's registration log has it (null when it created none).
  EFI_EVENT MtrrEvent() const;
  // Signals the Ready-to-Boot event group as the boot runner does: every member's notify
  // function runs at its TPL. Returns the number of members.
  size_t SignalReadyToBoot();

 private:
  Scenario scenario_;  // the platform points into it
  BootOptions options_;
  BootResult result_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<ProcessorBinding> binding_;
  EFI_STATUS entry_status_ = EFI_SUCCESS;
};

}  // namespace sim::mtrr
