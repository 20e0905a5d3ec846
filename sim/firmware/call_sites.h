// Which driver routine made a firmware call: the routine that called the driver's shared pool
// routines, found by walking the host stack with the unwinder (the driver's host build keeps
// unwind tables), so a block is named by the code that wanted it, not by the wrapper that
// asked AllocatePool for it.
#pragma once

#include <span>

namespace sim {

// The start of the routine that holds the call returning to `returnAddress`; when that routine
// is one of `wrappers`, the start of the first routine above it on the stack that is not.
// Null when `returnAddress` is not on the caller's stack within a few frames. A routine that
// ends in a tail call of a wrapper has left the stack by then: its caller is found instead.
const void *CallingRoutine(const void *returnAddress, std::span<const void *const> wrappers);

}  // namespace sim
