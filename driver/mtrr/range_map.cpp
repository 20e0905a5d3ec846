/*
 * Edits and queries a sorted, gap-free array of typed address ranges. SetRangeType is the one
 * routine that writes the array: it finds the elements holding the two ends of a span, then
 * splits, merges or replaces them in place. OverlayVariableRanges calls it once per decoded
 * register range, so later calls overwrite earlier ones where they overlap. The two query
 * functions walk an element list in order and change nothing in it.
 */
#include "driver/mtrr/range_map.h"

#include "driver/core/primitives.h"

namespace {

UINT64 End(const TypedRange &r) {
  return r.Base + r.Length;
}

}  // namespace

EFI_STATUS SetRangeType(TypedRange *map, UINT64 capacity, UINT64 *count, UINT64 base, UINT64 length,
                        MemoryType type) {
  const UINT64 n = *count;
  const UINT64 limit = base + length;
  // A span that is empty, wraps, or leaves the map has no start or end element; refusing it
  // keeps every access inside the elements in use.
  if (length == 0 || limit < base) return EFI_INVALID_PARAMETER;

  // The value n means "not found" for both indexes. sl is what remains of element s before the
  // span, el what remains of element e after it.
  UINT64 s = n, e = n, sl = 0, el = 0;
  for (UINT64 i = 0; i < n; ++i) {
    const UINT64 elementEnd = End(map[i]);
    if (s == n && map[i].Base <= base && base < elementEnd) {
      s = i;
      sl = base - map[i].Base;
    }
    // A limit equal to an element's end belongs to that element, so a span ending on a boundary
    // gives el == 0 and splits nothing there.
    if (map[i].Base < limit && limit <= elementEnd) {
      e = i;
      el = elementEnd - limit;
      break;
    }
  }
  if (s == n || e == n || e < s) return EFI_INVALID_PARAMETER;

  if (s == e && map[s].Type == type) return EFI_ALREADY_STARTED;

  // Absorbing a neighbour is possible only when the span starts exactly at the element boundary;
  // limit stays valid because only the start moves.
  if (s > 0 && sl == 0 && map[s - 1].Type == type) {
    --s;
    base -= map[s].Length;
    length += map[s].Length;
  }
  if (e != n - 1 && el == 0 && map[e + 1].Type == type) {
    ++e;
    length += map[e].Length;
  }

  // Elements that disappear; negative when the span splits elements and adds some.
  const INT64 d = INT64(e - s) - (sl != 0 ? 1 : 0) - (el != 0 ? 1 : 0);
  // Setting [20, 50) inside a lone element [0, 100) gives s = e = 0, sl = 20, el = 50 and d = -2,
  // so one element becomes three.
  const UINT64 newCount = UINT64(INT64(n) - d);
  if (newCount > capacity) return EFI_OUT_OF_RESOURCES;

  // Read before the move, which can overwrite map[e] when elements disappear.
  const MemoryType tailType = map[e].Type;
  if (e + 1 < n) {
    MoveBytes(&map[UINT64(INT64(e) + 1 - d)], &map[e + 1], (n - e - 1) * sizeof(TypedRange));
  }
  *count = newCount;

  if (sl != 0) {
    map[s].Length = sl;
    ++s;
  }
  if (el != 0) map[UINT64(INT64(e) - d)] = {limit, el, tailType};
  map[s] = {base, length, type};
  return EFI_SUCCESS;
}

namespace {

enum class OverlayPass { WriteBack, Other, Uncacheable };

bool InPass(MemoryType type, OverlayPass pass) {
  switch (pass) {
    case OverlayPass::WriteBack:
      return type == kMemoryTypeWb;
    case OverlayPass::Uncacheable:
      return type == kMemoryTypeUc;
    case OverlayPass::Other:
      break;
  }
  return type != kMemoryTypeWb && type != kMemoryTypeUc;
}

}  // namespace

EFI_STATUS OverlayVariableRanges(const TypedRange *ranges, UINT32 n, TypedRange *map,
                                 UINT64 capacity, UINT64 *count) {
  // The last writer wins, so UC ends on top of any overlap, even when its register has a lower
  // index than the WB one.
  constexpr OverlayPass kPasses[] = {OverlayPass::WriteBack, OverlayPass::Other,
                                     OverlayPass::Uncacheable};
  for (OverlayPass pass : kPasses) {
    for (UINT32 i = 0; i < n; ++i) {
      if (ranges[i].Length == 0 || !InPass(ranges[i].Type, pass)) continue;
      // A range that leaves the map (a malformed register) is refused by SetRangeType and
      // contributes nothing.
      const EFI_STATUS status =
          SetRangeType(map, capacity, count, ranges[i].Base, ranges[i].Length, ranges[i].Type);
      if (status == EFI_OUT_OF_RESOURCES) return status;
    }
  }
  return EFI_SUCCESS;
}

UINT8 CountTypesInSpan(const TypedRange *map, UINT64 count, UINT64 base, UINT64 length,
                       TypeSet *set) {
  TypeSet found = 0;
  UINT8 types = 0;
  for (UINT64 i = 0; i < count; ++i) {
    const UINT64 elementEnd = End(map[i]);
    if (!(map[i].Base <= base && base < elementEnd)) continue;
    const TypeSet bit = TypeBit(map[i].Type);
    // A type without a bit cannot be remembered in the set, so each element that has it counts
    // again.
    if (bit == 0 || (found & bit) == 0) {
      found |= bit;
      ++types;
    }
    if (base + length <= elementEnd) break;
    // Drop the part already examined; the next element then has to contain the new base, which
    // relies on ascending order.
    length -= elementEnd - base;
    base = elementEnd;
  }
  if (set != nullptr) *set = found;
  return types;
}

TypeSet CompatibleTypes(const TypedRange *elements, UINT64 count) {
  UINT64 i = 0;
  // Leading UC elements do not decide the layout; a list of nothing but UC yields UC alone.
  while (i < count && elements[i].Type == kMemoryTypeUc) {
    if (i + 1 == count) return TypeBit(kMemoryTypeUc);
    ++i;
  }
  if (i == count) return 0;  // an empty list
  switch (elements[i].Type) {
    case kMemoryTypeWb:
    case kMemoryTypeWt:
      return kTypeSetUcWtWb;
    case kMemoryTypeWc:
      return kTypeSetWcUc;
    case kMemoryTypeWp:
      return kTypeSetWpUc;
    default:
      return 0;
  }
}
