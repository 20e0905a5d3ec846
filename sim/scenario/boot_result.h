// What one simulated boot left behind: the runner's own facts (entry status, phases, event
// and pool logs, faults) and one log per platform model, stored by the model's log type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/scenario/sections.h"

namespace sim {

struct PhaseSnapshot {
  std::string Phase;
  std::vector<PoolBlock> HeldBlocks;
  std::vector<PageBlock> HeldPages;
};

// The driver's entry call as the runner saw it.
struct EntryObservation {
  uint64_t StartNs = 0;
  bool InterruptsEnabledBefore = false, InterruptsEnabledAfter = false;
  EFI_TPL TplAfter = 0;  // the TPL it returned at (it is called at TPL_APPLICATION)
};

struct BootResult {
  std::string Scenario;
  unsigned BootNumber = 1;
  bool EntryReturned = false;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  EntryObservation Entry;
  std::optional<ResetRecord> Reset;  // the boot ended by ResetSystem
  std::optional<HoldRecord> Held;    // the boot was stopped waiting for ever
  std::string EndedInPhase;          // the last phase that ran
  uint64_t EndNs = 0;                // virtual time when the boot ended
  std::vector<RegistrationRecord> Registrations;
  std::vector<DispatchRecord> Dispatches;
  std::vector<std::pair<const void *, std::string>> Symbols;
  std::vector<PointerConversion> PointerConversions;
  std::vector<PhaseSnapshot> Phases;
  std::vector<std::string> Faults;  // each distinct driver fault once: the run fails with any
  FaultTally FaultCounts;           // how often each of Faults occurred, and those not listed
  PoolStats Pool;
  // One log per model (its own type, filled by the model after the boot).
  SectionStore Logs;

  template <class T>
  const T &Log() const {
    return Logs.Get<T>();
  }
  std::string SymbolName(const void *address) const;
  bool Passed() const { return Faults.empty() && FaultCounts.Unlisted == 0; }
  // How often the i-th fault occurred (once when no count was kept for it), and all faults.
  uint64_t FaultTimes(size_t i) const {
    return i < FaultCounts.Times.size() ? FaultCounts.Times[i] : 1;
  }
  uint64_t FaultTotal() const {
    uint64_t total = FaultCounts.Unlisted;
    for (size_t i = 0; i < Faults.size(); ++i) total += FaultTimes(i);
    return total;
  }
};

}  // namespace sim
