#include "driver/mtrr/layout_search.h"

#include "driver/mtrr/range_map.h"

namespace {

UINT64 LowestSetBit(UINT64 a) {
  return a & (0 - a);
}

// Alignment of an address as the search sees it: address 0 gets ZeroAlignment.
UINT64 AlignmentOf(UINT64 address, UINT64 zeroAlignment) {
  return address == 0 ? zeroAlignment : LowestSetBit(address);
}

UINT64 FloorPowerOfTwo(UINT64 value) {
  return value == 0 ? 0 : 1ull << HighestSetBit(value);
}

bool IsPowerOfTwo(UINT64 value) {
  return value != 0 && (value & (value - 1)) == 0;
}

UINT64 End(const TypedRange &r) {
  return r.Base + r.Length;
}

// The type every other member of the set overrides (the highest-numbered one); 7 for none.
MemoryType WeakestType(TypeSet set) {
  return set == 0 ? kMemoryTypeNone : MemoryType(HighestSetBit(set));
}

// The N x N edge-weight matrix that follows the vertex records.
class EdgeWeights {
 public:
  EdgeWeights(UINT8 *bytes, UINT16 n) : bytes_(bytes), n_(n) {}
  // Defined for x < y.
  UINT8 &Required(UINT16 x, UINT16 y) const { return bytes_[UINT64(x) * n_ + y]; }
  UINT8 &Optional(UINT16 x, UINT16 y) const { return bytes_[UINT64(y) * n_ + x]; }

 private:
  UINT8 *bytes_;
  UINT16 n_;
};

UINT8 *WeightsOf(void *scratch, UINT16 n) {
  return static_cast<UINT8 *>(scratch) + sizeof(LayoutVertex) * n;
}

// First vertex in [from, to] at `address`; to + 1 when there is none.
UINT16 FindVertex(const LayoutVertex *vertices, UINT16 from, UINT16 to, UINT64 address) {
  UINT16 v = from;
  while (v <= to && vertices[v].Address != address) ++v;
  return v;
}

}  // namespace

INT32 HighestSetBit(UINT64 value) {
  return value == 0 ? -1 : 63 - __builtin_clzll(value);
}

EFI_STATUS AppendRegisterRange(TypedRange *list, UINT32 capacity, UINT32 *count, UINT64 base,
                               UINT64 length, MemoryType type) {
  if (*count >= capacity) return EFI_OUT_OF_RESOURCES;
  list[*count] = {base, length, type};
  ++*count;
  return EFI_SUCCESS;
}

void FindLeastRegisterPath(UINT16 n, LayoutVertex *vertices, const UINT8 *weights, UINT16 start,
                           UINT16 stop, bool includeOptional) {
  const EdgeWeights w(const_cast<UINT8 *>(weights), n);
  for (UINT16 v = start; v <= stop; ++v) {
    vertices[v].Visited = 0;
    UINT8 weight = v == start ? 0 : w.Required(start, v);
    if (v != start && weight != kNoEdge && includeOptional) weight += w.Optional(start, v);
    vertices[v].Weight = weight;
    // Every vertex gets its link from a relaxation before it is settled; this only keeps
    // links from an earlier search out of the picture. The start keeps its own link, which
    // an enclosing search may still need.
    if (v != start) vertices[v].Previous = start;
  }
  UINT32 minWeight = 0;
  UINT16 minVertex = start;
  while (!vertices[stop].Visited) {
    // Edges run from lower to higher vertices only.
    for (UINT16 v = UINT16(minVertex + 1); v <= stop; ++v) {
      if (vertices[v].Visited) continue;
      const UINT8 required = w.Required(minVertex, v);
      if (required == kNoEdge) continue;
      const UINT32 cost = minWeight + required + (includeOptional ? w.Optional(minVertex, v) : 0);
      // Not-greater: on a tie the vertex settled later becomes the predecessor.
      if (cost <= vertices[v].Weight) {
        vertices[v].Previous = minVertex;
        vertices[v].Weight = UINT8(cost);
      }
    }
    minWeight = kNoEdge;
    minVertex = n;
    for (UINT16 v = UINT16(start + 1); v <= stop; ++v) {
      if (!vertices[v].Visited && vertices[v].Weight < minWeight) {
        minWeight = vertices[v].Weight;
        minVertex = v;
      }
    }
    if (minVertex == n) return;  // nothing reachable is left (never with neighbour edges)
    vertices[minVertex].Visited = 1;
  }
}

EFI_STATUS ExpandSubtractiveEdge(MemoryType defaultType, UINT64 zeroAlignment,
                                 const TypedRange *map, UINT64 mapCount, UINT16 n,
                                 LayoutVertex *vertices, UINT8 *weights, UINT16 start, UINT16 stop,
                                 TypeSet types, UINT8 typeCount, TypedRange *list, UINT32 capacity,
                                 UINT32 *count) {
  const EdgeWeights w(weights, n);
  const bool weighing = list == nullptr;
  UINT64 base = vertices[start].Address;
  UINT64 length = vertices[stop].Address - base;
  const MemoryType weakest = WeakestType(types);
  const TypeSet others = TypeSet(types & ~TypeBit(weakest));
  const MemoryType second = WeakestType(others);

  if (weighing) {
    w.Required(start, stop) = weakest != defaultType ? 1 : 0;
    w.Optional(start, stop) = weakest == defaultType ? 1 : 0;
  }

  bool haveHole = false;
  UINT64 holeBase = 0, holeLength = 0;
  for (UINT64 i = 0; i < mapCount && length != 0; ++i) {
    const UINT64 elementEnd = End(map[i]);
    if (!(map[i].Base <= base && base < elementEnd)) continue;
    const UINT64 piece = (elementEnd < base + length ? elementEnd : base + length) - base;
    if ((TypeBit(map[i].Type) & others) != 0) {
      if (!haveHole) holeBase = base;
      haveHole = true;
      holeLength += piece;
    }
    base += piece;
    length -= piece;
    if (holeLength == 0 || (map[i].Type != weakest && length != 0)) continue;

    const UINT16 hStart = FindVertex(vertices, start, stop, holeBase);
    const UINT16 hStop =
        hStart > stop ? hStart : FindVertex(vertices, hStart, stop, holeBase + holeLength);
    if (hStop > stop) {
      // Hole edges always fall on piece boundaries; an edge whose holes do not is unusable.
      if (weighing) w.Required(start, stop) = kNoEdge;
      return weighing ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    if (typeCount == 2 || hStop == hStart + 1) {
      // Every piece of the hole gets a register of its own.
      if (weighing) {
        w.Required(start, stop) = UINT8(w.Required(start, stop) + (hStop - hStart));
      } else {
        for (UINT16 v = hStart; v < hStop; ++v) {
          const EFI_STATUS status = AppendRegisterRange(list, capacity, count, vertices[v].Address,
                                                        vertices[v].Length, vertices[v].Type);
          if (EFI_ERROR(status)) return status;
        }
      }
    } else {
      // Three types and a hole of several pieces: the hole is itself a least-register path,
      // with registers of the default type counted as well, since the hole lies inside a
      // register of another type.
      FindLeastRegisterPath(n, vertices, weights, hStart, hStop, true);
      if (weighing) {
        w.Required(start, stop) = UINT8(w.Required(start, stop) + vertices[hStop].Weight);
      } else {
        for (UINT16 cur = hStop; cur != hStart;) {
          const UINT16 pre = vertices[cur].Previous;
          if (w.Required(pre, cur) + w.Optional(pre, cur) != 0) {
            const MemoryType type = pre + 1 == cur ? MemoryType(vertices[pre].Type) : second;
            const EFI_STATUS status =
                AppendRegisterRange(list, capacity, count, vertices[pre].Address,
                                    vertices[cur].Address - vertices[pre].Address, type);
            if (EFI_ERROR(status)) return status;
          }
          if (pre + 1 != cur) {
            const EFI_STATUS status =
                ExpandSubtractiveEdge(defaultType, zeroAlignment, map, mapCount, n, vertices,
                                      weights, pre, cur, others, 2, list, capacity, count);
            if (EFI_ERROR(status)) return status;
          }
          cur = pre;
        }
      }
    }
    haveHole = false;
    holeBase = 0;
    holeLength = 0;
  }
  return EFI_SUCCESS;
}

namespace {

// Splits the block into aligned power-of-two pieces; stores the vertices that fit in
// `room` records and returns how many there are.
UINT64 BuildVertices(UINT64 zeroAlignment, const TypedRange *elements, UINT64 elementCount,
                     LayoutVertex *vertices, UINT64 room) {
  UINT64 v = 0;
  for (UINT64 i = 0; i < elementCount; ++i) {
    UINT64 base = elements[i].Base;
    UINT64 length = elements[i].Length;
    while (length != 0) {
      const UINT64 align = AlignmentOf(base, zeroAlignment);
      const UINT64 piece = align <= length ? align : FloorPowerOfTwo(length);
      if (v < room) {
        vertices[v] = {};
        vertices[v].Address = base;
        vertices[v].Alignment = align;
        vertices[v].Length = piece;
        vertices[v].Type = UINT8(elements[i].Type);
      }
      ++v;
      base += piece;
      length -= piece;
    }
  }
  return v;
}

void InitialiseWeights(EdgeWeights w, UINT16 n, MemoryType defaultType,
                       const LayoutVertex *vertices) {
  for (UINT16 r = 0; r < n; ++r) {
    for (UINT16 c = 0; c < n; ++c) {
      if (c <= r) {
        w.Optional(c, r) = 0;  // the byte (r, c)
      } else {
        w.Required(r, c) = kNoEdge;
      }
    }
  }
  for (UINT16 i = 0; i + 1 < n; ++i) {
    const bool isDefault = vertices[i].Type == defaultType;
    w.Required(i, UINT16(i + 1)) = isDefault ? 0 : 1;
    w.Optional(i, UINT16(i + 1)) = isDefault ? 1 : 0;
  }
}

// Weighs every jump edge: first the spans of two types, then those of three.
void WeighJumpEdges(MemoryType defaultType, UINT64 zeroAlignment, const TypedRange *elements,
                    UINT64 elementCount, UINT16 n, LayoutVertex *vertices, UINT8 *weights) {
  const EdgeWeights w(weights, n);
  for (UINT8 typeCount = 2; typeCount <= 3; ++typeCount) {
    for (UINT16 start = 0; start < n; ++start) {
      for (UINT16 stop = UINT16(start + 2); stop < n; ++stop) {
        const UINT64 length = vertices[stop].Address - vertices[start].Address;
        if (length > vertices[start].Alignment) break;
        if (w.Required(start, stop) != kNoEdge || !IsPowerOfTwo(length)) continue;
        TypeSet set = 0;
        const UINT8 types =
            CountTypesInSpan(elements, elementCount, vertices[start].Address, length, &set);
        if (types == typeCount) {
          ExpandSubtractiveEdge(defaultType, zeroAlignment, elements, elementCount, n, vertices,
                                weights, start, stop, set, typeCount, nullptr, 0, nullptr);
        } else if (typeCount == 2) {
          break;
        }
      }
    }
  }
}

}  // namespace

EFI_STATUS PlanBlockRegisters(MemoryType defaultType, UINT64 zeroAlignment,
                              const TypedRange *elements, UINT64 elementCount, void *scratch,
                              UINT64 *scratchSize, TypedRange *list, UINT32 capacity,
                              UINT32 *count) {
  if (elementCount == 0) return EFI_SUCCESS;
  auto *vertices = static_cast<LayoutVertex *>(scratch);
  const UINT64 blockEnd = End(elements[elementCount - 1]);
  const UINT64 room = scratch == nullptr ? 0 : *scratchSize / sizeof(LayoutVertex);
  const UINT64 pieces = BuildVertices(zeroAlignment, elements, elementCount, vertices, room);
  const UINT64 vertexCount = pieces + 1;
  if (scratch == nullptr || *scratchSize < LayoutScratchSize(vertexCount)) {
    *scratchSize = LayoutScratchSize(vertexCount);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (vertexCount > kMaxLayoutVertices) return EFI_OUT_OF_RESOURCES;

  const UINT16 n = UINT16(vertexCount);
  vertices[n - 1] = {};
  vertices[n - 1].Address = blockEnd;
  UINT8 *weights = WeightsOf(scratch, n);
  const EdgeWeights w(weights, n);
  InitialiseWeights(w, n, defaultType, vertices);
  WeighJumpEdges(defaultType, zeroAlignment, elements, elementCount, n, vertices, weights);
  FindLeastRegisterPath(n, vertices, weights, 0, UINT16(n - 1), false);

  // Emit the path from the top of the block down.
  for (UINT16 stop = UINT16(n - 1); stop != 0;) {
    const UINT16 prev = vertices[stop].Previous;
    if (prev >= stop) return EFI_INVALID_PARAMETER;  // no path (never with neighbour edges)
    const UINT64 base = vertices[prev].Address;
    const UINT64 length = vertices[stop].Address - base;
    bool counted = false;
    TypeSet set = 0;
    UINT8 types = 0;
    if (w.Required(prev, stop) != 0) {
      types = CountTypesInSpan(elements, elementCount, base, length, &set);
      counted = true;
      const EFI_STATUS status =
          AppendRegisterRange(list, capacity, count, base, length, WeakestType(set));
      if (EFI_ERROR(status)) return status;
    }
    if (prev + 1 != stop) {
      if (!counted) types = CountTypesInSpan(elements, elementCount, base, length, &set);
      const EFI_STATUS status =
          ExpandSubtractiveEdge(defaultType, zeroAlignment, elements, elementCount, n, vertices,
                                weights, prev, stop, set, types, list, capacity, count);
      if (EFI_ERROR(status)) return status;
    }
    stop = prev;
  }
  return EFI_SUCCESS;
}

namespace {

// Joins neighbouring elements of one type. The search weighs a jump edge only over a span of
// two or three types, so a run of one type split over several elements would be paid piece
// by piece; joined, the map describes the same memory and every run is one element.
UINT64 JoinEqualNeighbours(TypedRange *map, UINT64 count) {
  UINT64 out = 0;
  for (UINT64 i = 1; i < count; ++i) {
    if (map[i].Type == map[out].Type && map[i].Base == End(map[out])) {
      map[out].Length += map[i].Length;
    } else {
      map[++out] = map[i];
    }
  }
  return out + 1;
}

}  // namespace

EFI_STATUS PlanVariableRegisters(MemoryType defaultType, UINT64 zeroAlignment, TypedRange *map,
                                 UINT64 mapCount, void *scratch, UINT64 *scratchSize,
                                 TypedRange *list, UINT32 capacity, UINT32 *count) {
  *count = 0;
  UINT64 needed = 0;
  if (mapCount == 0) return EFI_SUCCESS;
  // Address 0 must have a power-of-two alignment, or the walk from 0 would not advance.
  if (!IsPowerOfTwo(zeroAlignment)) return EFI_INVALID_PARAMETER;
  mapCount = JoinEqualNeighbours(map, mapCount);

  UINT64 index = 0;
  while (index < mapCount) {
    UINT64 base = map[index].Base;
    // Direct walk: every aligned block that fits inside one element is one register (none
    // when the element has the default type).
    while (index < mapCount) {
      const UINT64 elementEnd = End(map[index]);
      while (base + AlignmentOf(base, zeroAlignment) <= elementEnd) {
        const UINT64 align = AlignmentOf(base, zeroAlignment);
        if (map[index].Type != defaultType && needed <= *scratchSize) {
          const EFI_STATUS status =
              AppendRegisterRange(list, capacity, count, base, align, map[index].Type);
          if (EFI_ERROR(status)) return status;
        }
        base += align;
      }
      map[index].Length -= base - map[index].Base;
      map[index].Base = base;
      if (map[index].Length != 0) break;
      ++index;
    }
    if (index == mapCount) break;

    // The largest aligned block from here that spans only compatible types.
    const TypeSet compatible = CompatibleTypes(&map[index], mapCount - index);
    UINT64 end = index;
    while (end + 1 < mapCount && (TypeBit(map[end + 1].Type) & compatible) != 0) ++end;
    const UINT64 remaining = End(map[end]) - base;
    const UINT64 align = AlignmentOf(base, zeroAlignment);
    const UINT64 floor = FloorPowerOfTwo(remaining);
    const UINT64 blockLimit = base + (align < floor ? align : floor);
    UINT64 last = index;
    while (last + 1 < mapCount && map[last + 1].Base < blockLimit) ++last;

    const UINT64 rememberedLength = map[last].Length;
    map[last].Length = blockLimit - map[last].Base;
    UINT64 size = *scratchSize;
    const EFI_STATUS status =
        PlanBlockRegisters(defaultType, zeroAlignment, &map[index], last - index + 1, scratch,
                           &size, list, capacity, count);
    if (status == EFI_BUFFER_TOO_SMALL) {
      if (size > needed) needed = size;
    } else if (EFI_ERROR(status)) {
      return status;
    }
    if (map[last].Length != rememberedLength) {
      map[last] = {blockLimit, rememberedLength - map[last].Length, map[last].Type};
      index = last;
    } else {
      index = last + 1;
    }
  }
  if (*scratchSize < needed) {
    *scratchSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_SUCCESS;
}
