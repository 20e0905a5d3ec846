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

namespace {

EFI_STATUS Append(const PlannedList &list, UINT64 base, UINT64 length, MemoryType type) {
  return AppendRegisterRange(list.Ranges, list.Capacity, list.Count, base, length, type);
}

// The types of the span other than its weakest: the types of the holes.
TypeSet HoleTypes(TypeSet types) {
  return TypeSet(types & ~TypeBit(WeakestType(types)));
}

// Whether every piece of the hole [holeStart, holeStop) gets a register of its own: with two
// types, or a hole of one piece.
bool PieceByPiece(const SubtractiveEdge &edge, UINT16 holeStart, UINT16 holeStop) {
  return edge.TypeCount == 2 || holeStop == holeStart + 1;
}

// Three types and a hole of several pieces: the hole is itself a least-register path, with
// registers of the default type counted as well, since the hole lies inside a register of
// another type.
void FindHolePath(const LayoutSearch &s, UINT16 holeStart, UINT16 holeStop) {
  FindLeastRegisterPath(s.VertexCount, s.Vertices, s.Weights, holeStart, holeStop, true);
}

// Adds what the hole between vertices holeStart and holeStop costs to the edge's count.
void WeighHole(const LayoutSearch &s, const SubtractiveEdge &edge, UINT16 holeStart,
               UINT16 holeStop) {
  const EdgeWeights w(s.Weights, s.VertexCount);
  UINT8 cost = UINT8(holeStop - holeStart);
  if (!PieceByPiece(edge, holeStart, holeStop)) {
    FindHolePath(s, holeStart, holeStop);
    cost = s.Vertices[holeStop].Weight;
  }
  w.Required(edge.Start, edge.Stop) = UINT8(w.Required(edge.Start, edge.Stop) + cost);
}

// Appends the registers of the hole between vertices holeStart and holeStop.
EFI_STATUS EmitHole(const LayoutSearch &s, const SubtractiveEdge &edge, UINT16 holeStart,
                    UINT16 holeStop, const PlannedList &list) {
  const LayoutVertex *v = s.Vertices;
  if (PieceByPiece(edge, holeStart, holeStop)) {
    for (UINT16 i = holeStart; i < holeStop; ++i) {
      const EFI_STATUS status = Append(list, v[i].Address, v[i].Length, v[i].Type);
      if (EFI_ERROR(status)) return status;
    }
    return EFI_SUCCESS;
  }
  FindHolePath(s, holeStart, holeStop);
  // The path from its top down; a jump edge on it is one register of the weaker of the
  // hole's two types, carved in turn.
  const EdgeWeights w(s.Weights, s.VertexCount);
  const TypeSet holeTypes = HoleTypes(edge.Types);
  for (UINT16 cur = holeStop; cur != holeStart;) {
    const UINT16 pre = v[cur].Previous;
    if (w.Required(pre, cur) + w.Optional(pre, cur) != 0) {
      const MemoryType type = pre + 1 == cur ? MemoryType(v[pre].Type) : WeakestType(holeTypes);
      const EFI_STATUS status = Append(list, v[pre].Address, v[cur].Address - v[pre].Address, type);
      if (EFI_ERROR(status)) return status;
    }
    if (pre + 1 != cur) {
      const EFI_STATUS status = ExpandSubtractiveEdge(s, {pre, cur, holeTypes, 2}, &list);
      if (EFI_ERROR(status)) return status;
    }
    cur = pre;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ExpandSubtractiveEdge(const LayoutSearch &s, const SubtractiveEdge &edge,
                                 const PlannedList *list) {
  const EdgeWeights w(s.Weights, s.VertexCount);
  const LayoutVertex *vertices = s.Vertices;
  UINT64 base = vertices[edge.Start].Address;
  UINT64 length = vertices[edge.Stop].Address - base;
  const MemoryType weakest = WeakestType(edge.Types);
  const TypeSet holeTypes = HoleTypes(edge.Types);

  if (list == nullptr) {
    w.Required(edge.Start, edge.Stop) = weakest != s.DefaultType ? 1 : 0;
    w.Optional(edge.Start, edge.Stop) = weakest == s.DefaultType ? 1 : 0;
  }

  // Holes: maximal runs of pieces whose type is not the weakest.
  UINT64 holeBase = 0, holeLength = 0;
  for (UINT64 i = 0; i < s.MapCount && length != 0; ++i) {
    const TypedRange &element = s.Map[i];
    const UINT64 elementEnd = End(element);
    if (!(element.Base <= base && base < elementEnd)) continue;
    const UINT64 piece = (elementEnd < base + length ? elementEnd : base + length) - base;
    if ((TypeBit(element.Type) & holeTypes) != 0) {
      if (holeLength == 0) holeBase = base;
      holeLength += piece;
    }
    base += piece;
    length -= piece;
    if (holeLength == 0 || (element.Type != weakest && length != 0)) continue;

    const UINT16 holeStart = FindVertex(vertices, edge.Start, edge.Stop, holeBase);
    const UINT16 holeStop = holeStart > edge.Stop
                                ? holeStart
                                : FindVertex(vertices, holeStart, edge.Stop, holeBase + holeLength);
    if (holeStop > edge.Stop) {
      // Hole edges always fall on piece boundaries; an edge whose holes do not is unusable.
      if (list == nullptr) w.Required(edge.Start, edge.Stop) = kNoEdge;
      return list == nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    if (list == nullptr) {
      WeighHole(s, edge, holeStart, holeStop);
    } else {
      const EFI_STATUS status = EmitHole(s, edge, holeStart, holeStop, *list);
      if (EFI_ERROR(status)) return status;
    }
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

void InitialiseWeights(const LayoutSearch &s) {
  const EdgeWeights w(s.Weights, s.VertexCount);
  const UINT16 n = s.VertexCount;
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
    const bool isDefault = s.Vertices[i].Type == s.DefaultType;
    w.Required(i, UINT16(i + 1)) = isDefault ? 0 : 1;
    w.Optional(i, UINT16(i + 1)) = isDefault ? 1 : 0;
  }
}

// Weighs every jump edge: first the spans of two types, then those of three.
void WeighJumpEdges(const LayoutSearch &s) {
  const EdgeWeights w(s.Weights, s.VertexCount);
  const LayoutVertex *vertices = s.Vertices;
  for (UINT8 typeCount = 2; typeCount <= 3; ++typeCount) {
    for (UINT16 start = 0; start < s.VertexCount; ++start) {
      for (UINT16 stop = UINT16(start + 2); stop < s.VertexCount; ++stop) {
        const UINT64 length = vertices[stop].Address - vertices[start].Address;
        if (length > vertices[start].Alignment) break;
        if (w.Required(start, stop) != kNoEdge || !IsPowerOfTwo(length)) continue;
        TypeSet set = 0;
        const UINT8 types =
            CountTypesInSpan(s.Map, s.MapCount, vertices[start].Address, length, &set);
        if (types == typeCount) {
          ExpandSubtractiveEdge(s, {start, stop, set, typeCount}, nullptr);
        } else if (typeCount == 2) {
          break;
        }
      }
    }
  }
}

// Appends the registers along the least path through the block, from its top down.
EFI_STATUS EmitBlockPath(const LayoutSearch &s, const PlannedList &list) {
  const EdgeWeights w(s.Weights, s.VertexCount);
  const LayoutVertex *vertices = s.Vertices;
  for (UINT16 stop = UINT16(s.VertexCount - 1); stop != 0;) {
    const UINT16 prev = vertices[stop].Previous;
    if (prev >= stop) return EFI_INVALID_PARAMETER;  // no path (never with neighbour edges)
    const UINT64 base = vertices[prev].Address;
    const UINT64 length = vertices[stop].Address - base;
    bool counted = false;
    TypeSet set = 0;
    UINT8 types = 0;
    if (w.Required(prev, stop) != 0) {
      types = CountTypesInSpan(s.Map, s.MapCount, base, length, &set);
      counted = true;
      const EFI_STATUS status = Append(list, base, length, WeakestType(set));
      if (EFI_ERROR(status)) return status;
    }
    if (prev + 1 != stop) {
      if (!counted) types = CountTypesInSpan(s.Map, s.MapCount, base, length, &set);
      const EFI_STATUS status = ExpandSubtractiveEdge(s, {prev, stop, set, types}, &list);
      if (EFI_ERROR(status)) return status;
    }
    stop = prev;
  }
  return EFI_SUCCESS;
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
  const LayoutSearch search = {defaultType, elements, elementCount,
                               n,           vertices, WeightsOf(scratch, n)};
  InitialiseWeights(search);
  WeighJumpEdges(search);
  FindLeastRegisterPath(n, vertices, search.Weights, 0, UINT16(n - 1), false);
  return EmitBlockPath(search, {list, capacity, count});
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
