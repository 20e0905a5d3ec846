// Memory attribute programming: gives spans of physical memory a memory type, in a settings
// value or (when none is given) in the calling processor's registers. Every failure is found
// before anything is written; on any error the settings value or the registers are exactly as
// they were.
#pragma once

#include "driver/mtrr/mtrr.h"

// Scratch buffer ApplyMemoryType provides for the layout search.
inline constexpr UINT64 kMtrrScratchSize = 0x4000;
// Capacity of the working map.
inline constexpr UINT64 kWorkingMapCapacity = 66;

// Gives every request its type (a later request wins where two overlap), validating all of
// them first and planning the variable registers once. `scratch` holds *scratchSize bytes
// for the layout search (any alignment); EFI_BUFFER_TOO_SMALL writes the size it needs back
// (a null `scratchSize` counts as no scratch, and the need is then not reported). A null
// `settings` programs the calling processor inside the update sequences.
EFI_STATUS ApplyMemoryTypeRequests(MtrrSettings *settings, void *scratch, UINT64 *scratchSize,
                                   const TypedRange *requests, UINT32 requestCount);

// One request, with a 16 KiB scratch buffer on the stack; no retry with a larger one.
EFI_STATUS ApplyMemoryType(MtrrSettings *settings, UINT64 base, UINT64 length, MemoryType type);
