// The phases of a simulated boot, as a table the runner walks: each phase installs the
// protocols the scenario schedules for it, then does what firmware does at that point (calls
// the driver's entry point, installs a protocol, signals an event group). Models hook the
// beginning and the end of every phase (Model::PhaseBegins / PhaseEnds) to capture what
// they need.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim {

struct BootContext;

enum class PhaseId {
  Entry,
  AfterEntry,
  PciEnumerationComplete,
  EndOfDxe,
  ReadyToBoot,
  ReadyToBootAgain,
  ExitBootServices,
  VirtualAddressChange,
  S3Resume,
};

struct BootPhase {
  PhaseId Id;
  const char *Name;                   // stamped on every record made during the phase
  std::optional<BootPoint> Installs;  // scheduled installations made when the phase begins
  void (*Run)(BootContext &ctx);      // what is installed or signalled; null: nothing
  bool (*Happens)(const Scenario &) = nullptr;  // null: in every boot
};

// Scenario: "firmware": {"ready_to_boot_signals": N}. The boot manager signals the
// Ready-to-Boot group once per boot attempt; N attempts signal it N times (1 to 16), the
// later ones in the phase "ready-to-boot-again", after the models have captured the first.
struct ReadyToBootSpec {
  unsigned signals = 1;
};
constexpr unsigned kMaxReadyToBootSignals = 16;

// The dispatches each Ready-to-Boot signal caused, as [first, end) indices into
// BootResult::Dispatches, one pair per signal.
struct ReadyToBootLog {
  std::vector<std::pair<size_t, size_t>> Signals;
};

// The phases in order.
std::span<const BootPhase> BootPhases();

}  // namespace sim
