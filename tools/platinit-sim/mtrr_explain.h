// Why platinit-sim mtrr got the status it got: the rule that refused the request, what it
// would take instead, and, where changed options make the driver succeed, those options.
// Worked out from the request and the driver's public MTRR functions; every suggested retry
// has been run through the driver and succeeded before it is offered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/mtrr/attribute_programming.h"
#include "sim/mtrr/ready_to_boot_platform.h"

namespace tool::mtrr {

struct PlanRequest {
  std::string Text;  // as the user typed it
  TypedRange Range;
};

// One planning run: a processor and the requests applied to an empty settings value.
struct PlanInput {
  unsigned Width = 36;
  unsigned Vcnt = 10;
  MemoryType DefaultType = kMemoryTypeUc;
  uint64_t Scratch = kMtrrScratchSize;
  std::vector<PlanRequest> Requests;
};

// What a run through the driver answered.
struct RunResult {
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t DefType = 0;  // IA32_MTRR_DEF_TYPE afterwards
};

struct Explanation {
  std::string Reason;  // the rule that refused, and what it would take
  std::string Retry;   // what to change so that the driver succeeds; empty when nothing does
};

using PlanRun = std::function<RunResult(const PlanInput &)>;
using ReadyToBootRun = std::function<RunResult(const sim::mtrr::ReadyToBootScenario &)>;

// `status` is what the driver answered `in`; `run` runs a changed input through it.
Explanation ExplainPlan(const PlanInput &in, EFI_STATUS status, const PlanRun &run);
Explanation ExplainReadyToBoot(const sim::mtrr::ReadyToBootScenario &board, EFI_STATUS status,
                               const ReadyToBootRun &run);

}  // namespace tool::mtrr
