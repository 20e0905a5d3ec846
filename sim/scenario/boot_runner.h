// Boots the driver on a simulated board through every boot phase and collects what it left
// behind. One boot at a time per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/machine/devices.h"
#include "sim/machine/mtrr_model.h"
#include "sim/scenario/scenario.h"

namespace sim {

// The phases of a simulated boot, in order.
inline constexpr const char *kBootPhases[] = {
    "entry", "after-entry", "pci-enumeration-complete", "end-of-dxe", "ready-to-boot",
    "exit-boot-services", "virtual-address-change"};

struct SettleWaitObservation {
  bool Waited = false;           // the timer was read before the first POST code
  uint64_t TimerReads = 0;
  uint32_t FirstTick = 0, LastTick = 0;
  uint32_t ElapsedTicks = 0;     // last - first, 24-bit
  bool InterruptsMaskedThroughout = false;
  bool InterruptsEnabledBefore = false, InterruptsEnabledAfter = false;
};

struct PhaseSnapshot {
  std::string Phase;
  std::vector<PoolBlock> HeldBlocks;
  std::vector<PageBlock> HeldPages;
};

struct PmcCaptureObservation {
  bool SharedDataArea = false;
  std::optional<uint64_t> PageAddress;     // the NVS page the driver allocated
  std::vector<uint32_t> Values;            // the 48 values of the page, as left
  uint32_t PublishedAddress = 0;           // bytes 2588..2591 of the data area
  bool Published = false;                  // non-zero and equal to the page address
  size_t MailboxCommands = 0;
  size_t FailedCommands = 0;
};

struct BootResult {
  std::string Scenario;
  unsigned BootNumber = 1;
  bool EntryReturned = false;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  std::optional<ResetRecord> Reset;            // the boot ended by ResetSystem
  std::string EndedInPhase;                    // the last phase that ran
  std::vector<PostCodePort::Code> PostCodes;
  SettleWaitObservation Settle;
  PmcCaptureObservation Pmc;
  std::vector<RegistrationRecord> Registrations;
  std::vector<DispatchRecord> Dispatches;
  std::vector<std::pair<const void *, std::string>> Symbols;
  std::vector<VariableWrite> VariableWrites;
  std::vector<Variable> VariablesAfter;
  std::vector<GcdAttributeChange> GcdChanges;
  std::vector<BootScriptEntry> BootScript;
  std::vector<SmbiosRecord> SmbiosRecords;
  std::vector<StatusCodeReport> StatusCodes;
  std::vector<PointerConversion> PointerConversions;
  std::vector<PhaseSnapshot> Phases;
  std::vector<MtrrRegisterImage> MtrrsBeforeReadyToBoot, MtrrsAfterReadyToBoot;
  std::vector<std::string> Faults;             // driver faults: the run fails with any
  std::vector<std::string> UnknownPcdReads;
  PoolStats Pool;

  std::string SymbolName(const void *address) const;
  bool Passed() const { return Faults.empty(); }
};

struct BootOptions {
  // NVRAM file shared between boots; loaded before and saved after each boot when set.
  std::string NvramPath;
  // Variables carried from an earlier boot in the same process (used when NvramPath is empty).
  std::optional<std::vector<Variable>> Nvram;
  unsigned BootNumber = 1;
};

// Runs one boot. Throws ScenarioError for scenario input the simulator cannot build.
BootResult RunBoot(const Scenario &scenario, const BootOptions &options = {});

// Runs `boots` boots sharing NVRAM (the file when given, else in memory).
std::vector<BootResult> RunBoots(const Scenario &scenario, unsigned boots,
                                 const std::string &nvramPath = {});

}  // namespace sim
