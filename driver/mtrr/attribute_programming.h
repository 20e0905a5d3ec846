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

EFI_STATUS ApplyMemoryTypeRequests(MtrrSettings *settings, void *scratch, UINT64 *scratchSize,
                                   const TypedRange *requests, UINT32 requestCount);

EFI_STATUS ApplyMemoryType(MtrrSettings *settings, UINT64 base, UINT64 length, MemoryType type);
