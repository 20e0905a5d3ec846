#include "sim/firmware/call_sites.h"

#include <unwind.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace sim {

namespace {

// Wrappers calling wrappers: the driver's go two deep (PoolResize calls PoolAlloc).
constexpr int kMaxWrapperDepth = 8;
// A wrapper's frame lies a little above the one before it on the stack; anything else is no
// frame record.
constexpr uintptr_t kMaxFrameStep = 0x4000;

// The start of the routine holding `returnAddress`. A return address may be the first byte
// after its routine (a call that never returns): the byte before it lies in the call.
const void *EnclosingRoutine(const void *returnAddress) {
  thread_local std::unordered_map<const void *, const void *> known;
  auto [it, added] = known.try_emplace(returnAddress, nullptr);
  if (added)
    it->second = _Unwind_FindEnclosingFunction(
        const_cast<char *>(static_cast<const char *>(returnAddress) - 1));
  return it->second;
}

}  // namespace

const void *CallingRoutine(const void *returnAddress, const void *frame,
                           std::span<const void *const> wrappers) {
  auto below = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  for (int depth = 0; depth < kMaxWrapperDepth && returnAddress != nullptr; ++depth) {
    const void *routine = EnclosingRoutine(returnAddress);
    if (routine == nullptr ||
        std::find(wrappers.begin(), wrappers.end(), routine) == wrappers.end())
      return routine;
    const auto at = reinterpret_cast<uintptr_t>(frame);
    if (at <= below || at - below > kMaxFrameStep || at % sizeof(void *) != 0) return nullptr;
    const auto *record = static_cast<const void *const *>(frame);
    frame = record[0];
    returnAddress = record[1];
    below = at;
  }
  return nullptr;
}

}  // namespace sim
