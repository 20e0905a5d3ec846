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

// Boot-services pool the driver keeps by design: what a block allocated by `Routine` is for.
// Such a block outlives ExitBootServices because the driver uses it inside it, where no pool
// may be allocated or freed; any other block held then is a leak.
struct KeptPool {
  const void *Routine = nullptr;
  std::string Name, Why;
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
  std::vector<KeptPool> KeptByDesign;  // the runner's table of the driver's kept pool
  // One log per model (its own type, filled by the model after the boot).
  SectionStore Logs;

  template <class T>
  const T &Log() const {
    return Logs.Get<T>();
  }
  std::string SymbolName(const void *address) const;
  // The entry of KeptByDesign for the routine that allocated `block`, or null.
  const KeptPool *KeptBecause(const PoolBlock &block) const {
    for (const KeptPool &kept : KeptByDesign)
      if (block.Caller != nullptr && block.Caller == kept.Routine) return &kept;
    return nullptr;
  }
  // The pool blocks still held after the last phase, but those the driver keeps by design.
  std::vector<PoolBlock> PoolHeldAtEnd() const {
    std::vector<PoolBlock> held;
    if (!Phases.empty())
      for (const PoolBlock &b : Phases.back().HeldBlocks)
        if (KeptBecause(b) == nullptr) held.push_back(b);
    return held;
  }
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
