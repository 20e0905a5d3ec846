#include "sim/firmware/call_sites.h"

#include <unwind.h>

#include <algorithm>
#include <cstdint>

namespace sim {

namespace {

// The service's own frames, the driver's wrappers (at most three deep) and the caller: more
// than this means the address is not on the stack.
constexpr int kMaxFrames = 16;

struct Walk {
  const void *Target;
  std::span<const void *const> Wrappers;
  bool Found = false;
  int Frames = 0;
  const void *Routine = nullptr;
};

_Unwind_Reason_Code Step(_Unwind_Context *context, void *argument) {
  Walk &walk = *static_cast<Walk *>(argument);
  if (++walk.Frames > kMaxFrames) return _URC_END_OF_STACK;
  const uintptr_t ip = _Unwind_GetIP(context);
  if (!walk.Found) {
    if (ip != reinterpret_cast<uintptr_t>(walk.Target)) return _URC_NO_REASON;
    walk.Found = true;
  }
  // A return address may be the first byte after the function (a call that never returns):
  // the byte before it lies in the call.
  const void *start = _Unwind_FindEnclosingFunction(reinterpret_cast<void *>(ip - 1));
  if (start == nullptr) return _URC_END_OF_STACK;
  if (std::find(walk.Wrappers.begin(), walk.Wrappers.end(), start) != walk.Wrappers.end())
    return _URC_NO_REASON;
  walk.Routine = start;
  return _URC_END_OF_STACK;
}

}  // namespace

const void *CallingRoutine(const void *returnAddress, std::span<const void *const> wrappers) {
  if (returnAddress == nullptr) return nullptr;
  Walk walk{returnAddress, wrappers};
  _Unwind_Backtrace(Step, &walk);
  return walk.Routine;
}

}  // namespace sim
