// Which allocation attempts fail on purpose: the n-th one, every one after the n-th, or both,
// each counted from when it was armed. The firmware's pool and pages and the host pool keep
// one plan each, next to their own count of attempts.
#pragma once

#include <cstdint>

namespace sim {

struct FaultPlan {
  uint64_t NumberBase = 0, Number = 0;  // fail attempt NumberBase + Number; Number 0: none
  uint64_t AfterBase = 0, After = 0;    // fail every attempt past AfterBase + After
  bool AfterOn = false;

  // Both count from `attempts`, the attempts made so far; each replaces its own part of the
  // plan and leaves the other.
  void FailNumber(uint64_t attempts, uint64_t n) {
    NumberBase = attempts;
    Number = n;
  }
  void FailAfter(uint64_t attempts, uint64_t n) {
    AfterBase = attempts;
    After = n;
    AfterOn = true;
  }

  // `attempt` is the 1-based number of the attempt being made. Distances from the base are
  // compared, so a huge n never wraps round to an early failure.
  bool Fails(uint64_t attempt) const {
    if (Number != 0 && attempt > NumberBase && attempt - NumberBase == Number) return true;
    if (AfterOn && attempt > AfterBase && attempt - AfterBase > After) return true;
    return false;
  }
};

}  // namespace sim
