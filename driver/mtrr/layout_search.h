// Least-register layout search: finds naturally aligned power-of-two variable registers that
// reproduce a memory map under the processor's overlap rules (UC over everything, WT over
// WB) with as few registers as it can. Working memory is a caller-provided scratch buffer.
#pragma once

#include "driver/mtrr/mtrr.h"

// One piece boundary of a block: 32 bytes, at the start of the scratch buffer. Packed, so
// the scratch buffer needs no particular alignment.
struct __attribute__((packed)) LayoutVertex {
  UINT64 Address;    // start of the piece (the last vertex: end of the block)
  UINT64 Alignment;  // largest power of two dividing Address (ZeroAlignment for 0)
  UINT64 Length;     // length of the piece that starts here
  UINT8 Type;        // memory type of the piece
  UINT8 Visited;     // path search: settled
  UINT8 Weight;      // path search: least register count so far
  UINT8 Reserved0;
  UINT16 Previous;  // path search: predecessor on the best path
  UINT16 Reserved1;
};
static_assert(sizeof(LayoutVertex) == 32);

// An edge weight of this value means "no edge".
inline constexpr UINT8 kNoEdge = 255;
// Weights are single bytes: a path or edge over N vertices weighs at most N - 1, so blocks
// are limited to this many vertices and no weight ever reaches kNoEdge.
inline constexpr UINT64 kMaxLayoutVertices = 255;

// Scratch bytes one block of n vertices needs: the vertex records, then the n x n weights.
constexpr UINT64 LayoutScratchSize(UINT64 n) {
  return sizeof(LayoutVertex) * n + n * n;
}

INT32 HighestSetBit(UINT64 value);

EFI_STATUS AppendRegisterRange(TypedRange *list, UINT32 capacity, UINT32 *count, UINT64 base,
                               UINT64 length, MemoryType type);

// Row-major N x N byte matrix: (x, y) with x < y is the required count of edge x->y,
// (y, x) its optional count.
void FindLeastRegisterPath(UINT16 n, LayoutVertex *vertices, const UINT8 *weights, UINT16 start,
                           UINT16 stop, bool includeOptional);

// What every step of one block's search works on: the block's map elements, the default
// type, and the vertices with their edge weights in the scratch buffer.
struct LayoutSearch {
  MemoryType DefaultType;
  const TypedRange *Map;  // the block's elements
  UINT64 MapCount;
  UINT16 VertexCount;  // N
  LayoutVertex *Vertices;
  UINT8 *Weights;  // the N x N matrix after the vertex records
};

// The planned register list: capacity entries, *Count of them in use.
struct PlannedList {
  TypedRange *Ranges;
  UINT32 Capacity;
  UINT32 *Count;
};

// An edge that jumps over several pieces: one register of the weakest type of its span, the
// stronger-typed holes inside described by registers of their own.
struct SubtractiveEdge {
  UINT16 Start;
  UINT16 Stop;
  TypeSet Types;  // the types of the span
  UINT8 TypeCount;
};

// Weighing mode when `list` is null (fills the edge's counts; cannot fail), emitting mode
// otherwise (appends the registers that carve the holes out of the edge's register).
EFI_STATUS ExpandSubtractiveEdge(const LayoutSearch &search, const SubtractiveEdge &edge,
                                 const PlannedList *list);

// Solves one block of mutually compatible elements exactly. EFI_BUFFER_TOO_SMALL writes the
// size needed through `scratchSize` and leaves the list alone; EFI_OUT_OF_RESOURCES when the
// list fills or the block has more than kMaxLayoutVertices vertices.
EFI_STATUS PlanBlockRegisters(MemoryType defaultType, UINT64 zeroAlignment,
                              const TypedRange *elements, UINT64 elementCount, void *scratch,
                              UINT64 *scratchSize, TypedRange *list, UINT32 capacity,
                              UINT32 *count);

// Plans the whole map (which it trims in place). When some block needs more scratch than
// given, finishes the walk, writes the largest need through `scratchSize` and returns
// EFI_BUFFER_TOO_SMALL.
EFI_STATUS PlanVariableRegisters(MemoryType defaultType, UINT64 zeroAlignment, TypedRange *map,
                                 UINT64 mapCount, void *scratch, UINT64 *scratchSize,
                                 TypedRange *list, UINT32 capacity, UINT32 *count);
