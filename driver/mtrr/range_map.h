// The memory type range map: a sorted array of TypedRange elements that covers [0, 2^w)
// exactly once, held by the caller with a capacity and an element count. Neighbouring
// elements may have the same type; SetRangeType merges only at the edges of the span it sets.
#pragma once

#include "driver/mtrr/mtrr.h"

// Gives [base, base + length) the type. EFI_SUCCESS; EFI_ALREADY_STARTED when the span
// already lies inside one element of that type; EFI_OUT_OF_RESOURCES when the result would
// not fit the capacity; EFI_INVALID_PARAMETER for a span of length 0 or one that does not
// lie inside the map. The map is unchanged on every status but EFI_SUCCESS.
EFI_STATUS SetRangeType(TypedRange *map, UINT64 capacity, UINT64 *count, UINT64 base, UINT64 length,
                        MemoryType type);

// Applies decoded variable ranges (index preserving, empty elements skipped) so the map
// holds the effective type of every address: WB first, then the other non-UC types in
// index order, then UC. Stops at the first EFI_OUT_OF_RESOURCES.
EFI_STATUS OverlayVariableRanges(const TypedRange *ranges, UINT32 n, TypedRange *map,
                                 UINT64 capacity, UINT64 *count);

// Number of different types in [base, base + length), and their set through `set`.
UINT8 CountTypesInSpan(const TypedRange *map, UINT64 count, UINT64 base, UINT64 length,
                       TypeSet *set);

// The types that may share one register layout with the first non-UC element of the list.
TypeSet CompatibleTypes(const TypedRange *elements, UINT64 count);
