// EFI_MP_SERVICES_PROTOCOL model over a simulated Machine. Processor 0 is the boot
// processor; every other processor is an application processor (AP), enabled and healthy
// until EnableDisableAP says otherwise.
//
// StartupAllAPs and StartupThisAP run the procedure on real threads, one per AP, each bound
// to its own Processor (so every instruction the procedure executes acts on that AP), and
// return when all are done. All APs of a StartupAllAPs call start together and run at the
// same time; with SingleThread they run one after another in processor order. Only the
// blocking mode exists: a WaitEvent gets EFI_UNSUPPORTED. A procedure cannot be stopped
// mid-way, so a timeout is judged on the virtual clock once the procedure has returned: an
// AP that finished after the deadline counts as timed out (EFI_TIMEOUT, listed in
// FailedCpuList).
//
// An exception leaving a procedure (the boot ending through ResetSystem on an AP) is
// carried over to the caller's thread once every AP has finished, and thrown there.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/firmware/known_guids.h"
#include "sim/machine/machine.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/mp_services.h"
#include "uefi/system_table.h"

namespace sim {

// One StartupAllAPs or StartupThisAP call, as the report lists it.
struct MpStartupRecord {
  bool AllAps = true;  // StartupAllAPs; false: StartupThisAP
  const void *Procedure = nullptr;
  void *Argument = nullptr;
  bool SingleThread = false;
  uint64_t TimeoutUs = 0;
  std::vector<unsigned> Processors;  // the APs the procedure ran on
  // Most procedures seen running at the same moment. The APs are released together, but a
  // short procedure may end before the host schedules the next thread, so this is what was
  // observed, not a promise.
  unsigned MostAtOnce = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t StartNs = 0, EndNs = 0;  // virtual clock
  bool FailedCpuListAsked = false;  // StartupAllAPs was given a FailedCpuList pointer
};

class MpServicesModel : public Model {
 public:
  explicit MpServicesModel(Machine &machine);
  ~MpServicesModel() override;
  MpServicesModel(const MpServicesModel &) = delete;
  MpServicesModel &operator=(const MpServicesModel &) = delete;

  static const EFI_GUID &Guid() { return KnownGuidOf("EFI_MP_SERVICES_PROTOCOL"); }
  // The interface to install in the protocol database; valid as long as the model lives.
  EFI_MP_SERVICES_PROTOCOL *Interface() { return &interface_; }
  Machine &Owner() { return machine_; }

  // Pool for the FailedCpuList buffers handed to the caller (AllocatePool of boot-services
  // data). Without it a failed-processor list is not returned (null).
  void SetBootServices(EFI_BOOT_SERVICES *bootServices) { boot_services_ = bootServices; }

  std::vector<MpStartupRecord> Startups() const;

  // Installs the protocol, with the firmware's pool for failed-processor lists.
  void Attach(BootContext &ctx) override;

  // The services, as the EFIAPI entry points call them.
  EFI_STATUS GetNumberOfProcessors(UINTN *number, UINTN *enabled);
  EFI_STATUS GetProcessorInfo(UINTN number, EFI_PROCESSOR_INFORMATION *info);
  EFI_STATUS StartupAllAps(EFI_AP_PROCEDURE procedure, bool singleThread, EFI_EVENT waitEvent,
                           UINTN timeoutUs, void *argument, UINTN **failedCpuList);
  EFI_STATUS StartupThisAp(EFI_AP_PROCEDURE procedure, UINTN number, EFI_EVENT waitEvent,
                           UINTN timeoutUs, void *argument, BOOLEAN *finished);
  EFI_STATUS EnableDisableAp(UINTN number, bool enable, const UINT32 *healthFlag);
  EFI_STATUS WhoAmI(UINTN *number);

  // The live model whose interface this is, or null when it is none of ours.
  static MpServicesModel *FromInterface(EFI_MP_SERVICES_PROTOCOL *protocol);

 private:
  struct ApState {
    bool Enabled = true;
    bool Healthy = true;
  };
  struct RunResult {
    std::vector<unsigned> TimedOut;
    unsigned MostAtOnce = 0;
  };

  bool CalledFromBsp() const;
  // Runs `procedure` on `aps`, all at once or one after another; rethrows what a procedure
  // threw. Returns the APs that finished after `deadlineNs` (0: none).
  RunResult RunOnAps(const std::vector<unsigned> &aps, bool oneAfterAnother,
                     EFI_AP_PROCEDURE procedure, void *argument, uint64_t deadlineNs);
  RunResult RunClaimed(MpStartupRecord &record, bool oneAfterAnother, EFI_AP_PROCEDURE procedure,
                       void *argument);
  // Marks the model busy; false when a startup is already running.
  bool Claim();
  void Release();
  void Log(MpStartupRecord record);
  UINTN *FailedList(const std::vector<unsigned> &processors);

  Machine &machine_;
  EFI_MP_SERVICES_PROTOCOL interface_{};
  EFI_BOOT_SERVICES *boot_services_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<ApState> aps_;  // indexed by processor number; entry 0 is the boot processor
  bool busy_ = false;
  std::vector<MpStartupRecord> startups_;
};

}  // namespace sim
