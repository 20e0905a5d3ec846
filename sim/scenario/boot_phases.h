// The phases of a simulated boot, as a table the runner walks: each phase installs the
// protocols the scenario schedules for it, then does what firmware does at that point (calls
// the driver's entry point, installs a protocol, signals an event group). Models hook the
// beginning and the end of every phase (Model::PhaseBegins / PhaseEnds) to capture what
// they need.
#pragma once

#include <optional>
#include <span>

#include "sim/scenario/scenario.h"

namespace sim {

struct BootContext;

enum class PhaseId {
  Entry,
  AfterEntry,
  PciEnumerationComplete,
  EndOfDxe,
  ReadyToBoot,
  ExitBootServices,
  VirtualAddressChange,
};

struct BootPhase {
  PhaseId Id;
  const char *Name;                   // stamped on every record made during the phase
  std::optional<BootPoint> Installs;  // scheduled installations made when the phase begins
  void (*Run)(BootContext &ctx);      // what is installed or signalled; null: nothing
};

// The phases in order.
std::span<const BootPhase> BootPhases();

}  // namespace sim
