// A simulated platform as the Ready-to-Boot MTRR handler sees it: MTRR processors with the
// registers the earlier boot phase left, PCI Express configuration space with the host
// bridge's upper memory limit and (optionally) the graphics device's aperture base, the HOB
// list with the aperture configuration HOB, and the few firmware services the handler calls
// (LocateProtocol, CloseEvent and EFI_MP_SERVICES_PROTOCOL.StartupAllAPs, which runs the
// procedure on every application processor at once, each on a thread of its own).
//
// One platform at a time: it points the driver's context at itself while it lives, bound to
// the constructing thread's boot processor.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/context.h"
#include "sim/machine/devices.h"
#include "sim/machine/machine.h"
#include "sim/machine/mtrr_model.h"
#include "uefi/protocols/mp_services.h"

namespace sim::mtrr {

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

class ReadyToBootPlatform {
 public:
  // Throws std::invalid_argument for registers no processor can hold.
  explicit ReadyToBootPlatform(const ReadyToBootScenario &scenario);
  ~ReadyToBootPlatform();
  ReadyToBootPlatform(const ReadyToBootPlatform &) = delete;
  ReadyToBootPlatform &operator=(const ReadyToBootPlatform &) = delete;

  Machine &Board() { return machine_; }
  MtrrRegisterImage Capture(unsigned processor) {
    return CaptureMtrrRegisters(machine_.Cpu(processor));
  }
  // Puts the scenario's registers back on every processor (without the update checker).
  void ResetRegisters();

  const std::vector<EFI_EVENT> &ClosedEvents() const { return closed_; }
  struct StartupCall {
    bool SingleThread;
    bool WaitEventGiven;
    uint64_t Timeout;
    bool FailedListAsked;
    bool LoadsTheImage;     // the procedure is ApplyMtrrSettingsOnAp
    bool BspHoldsArgument;  // the boot processor already holds the image handed to the others
  };
  const std::vector<StartupCall> &StartupCalls() const { return startups_; }

 private:
  static EFIAPI EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration,
                                          void **interface);
  static EFIAPI EFI_STATUS CloseEvent(EFI_EVENT event);
  static EFIAPI EFI_STATUS StartupAllAPs(EFI_MP_SERVICES_PROTOCOL *self, EFI_AP_PROCEDURE procedure,
                                         BOOLEAN singleThread, EFI_EVENT waitEvent, UINTN timeout,
                                         void *argument, UINTN **failedCpuList);

  static ReadyToBootPlatform *current_;
  Machine machine_;
  ReadyToBootScenario scenario_;
  std::vector<std::shared_ptr<MtrrUpdateChecker>> checkers_;
  std::shared_ptr<PcieConfigSpace> ecam_;
  std::vector<uint8_t> hobs_;
  EFI_BOOT_SERVICES boot_services_{};
  EFI_MP_SERVICES_PROTOCOL mp_{};
  DriverContext saved_{};
  std::vector<EFI_EVENT> closed_;
  std::vector<StartupCall> startups_;
  std::unique_ptr<ProcessorBinding> binding_;
};

}  // namespace sim::mtrr
