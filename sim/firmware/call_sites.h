// Which driver routine made a firmware call: the routine that called the driver's shared pool
// routines, so a block is named by the code that wanted it, not by the wrapper that asked
// AllocatePool for it. The walk steps from a wrapper to its caller by the wrapper's frame
// record (the driver's host build keeps frame pointers) and finds the routine holding a return
// address from the unwind tables, each address looked up once.
#pragma once

#include <span>

namespace sim {

// The start of the routine holding the call that returns to `returnAddress`. When that routine
// is one of `wrappers`, `frame` must be its frame record (saved frame pointer, then return
// address), and the walk goes on to its caller, and so on while the callers are wrappers.
// Null when a routine or frame record cannot be told. A routine that ends in a tail call of a
// wrapper has left the stack by then: its caller is found instead.
const void *CallingRoutine(const void *returnAddress, const void *frame,
                           std::span<const void *const> wrappers);

}  // namespace sim
