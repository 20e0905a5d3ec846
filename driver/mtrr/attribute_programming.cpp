#include "driver/mtrr/attribute_programming.h"

#include "driver/core/primitives.h"
#include "driver/cpu/cpu.h"
#include "driver/mtrr/layout_search.h"
#include "driver/mtrr/range_map.h"
#include "driver/mtrr/register_access.h"

namespace {

bool IsMemoryType(MemoryType type) {
  return type == kMemoryTypeUc || type == kMemoryTypeWc || type == kMemoryTypeWt ||
         type == kMemoryTypeWp || type == kMemoryTypeWb;
}

// Validates one request; sets *aboveFixed when it reaches above the fixed range.
EFI_STATUS ValidateRequest(const TypedRange &request, const AddressMasks &masks, bool *aboveFixed) {
  if (request.Length == 0) return EFI_INVALID_PARAMETER;
  if ((request.Base & ~masks.FrameMask) != 0) return EFI_UNSUPPORTED;
  const UINT64 top = masks.WidthMask + 1;
  // A length that would carry the limit past 2^w (or around 2^64) is outside the width.
  if (request.Length > top - request.Base) return EFI_UNSUPPORTED;
  const UINT64 limit = request.Base + request.Length;
  if ((limit & ~masks.FrameMask) != 0 && limit != top) return EFI_UNSUPPORTED;
  if (!IsMemoryType(request.Type)) return EFI_INVALID_PARAMETER;
  if (limit > kFixedMtrrLimit) *aboveFixed = true;
  return EFI_SUCCESS;
}

// New variable registers: slot ranges hold what each slot must describe afterwards, and
// `changed` which slots must be written.
struct VariablePlan {
  TypedRange Slots[kMtrrMaxVariablePairs];
  bool Changed[kMtrrMaxVariablePairs];
  UINT32 SlotCount;
};

// Removes the first planned register for [0, 1 MiB): the fixed registers describe that
// range, whatever type the plan gave it.
void DropFixedRangeRegister(TypedRange *planned, UINT32 *plannedCount) {
  for (UINT32 i = 0; i < *plannedCount; ++i) {
    if (planned[i].Base == 0 && planned[i].Length == kFixedMtrrLimit) {
      MoveBytes(&planned[i], &planned[i + 1], (*plannedCount - i - 1) * sizeof(TypedRange));
      --*plannedCount;
      return;
    }
  }
}

bool SameRange(const TypedRange &a, const TypedRange &b) {
  return a.Base == b.Base && a.Length == b.Length && a.Type == b.Type;
}

// Keeps the slots whose register survives and puts the new registers into free slots.
EFI_STATUS AssignSlots(VariablePlan *plan, TypedRange *planned, UINT32 plannedCount) {
  const UINT32 vcnt = plan->SlotCount;
  for (UINT32 i = 0; i < vcnt; ++i) {
    plan->Changed[i] = false;
    if (plan->Slots[i].Length == 0) continue;
    UINT32 j = 0;
    while (j < plannedCount && !(planned[j].Length != 0 && SameRange(planned[j], plan->Slots[i])))
      ++j;
    if (j < plannedCount) {
      planned[j].Length = 0;  // consumed: slot i keeps its register
    } else {
      plan->Slots[i].Length = 0;
      plan->Changed[i] = true;
    }
  }
  UINT32 cursor = 0;
  for (UINT32 j = 0; j < plannedCount; ++j) {
    if (planned[j].Length == 0) continue;
    while (cursor < vcnt && plan->Slots[cursor].Length != 0) ++cursor;
    // Unreachable once at most VCNT registers are planned; checked so no slot past VCNT
    // is ever taken.
    if (cursor == vcnt) return EFI_OUT_OF_RESOURCES;
    plan->Slots[cursor] = planned[j];
    plan->Changed[cursor] = true;
  }
  return EFI_SUCCESS;
}

// The current pairs (from the settings value, else from the registers), decoded into the
// slot ranges. Out of line so the raw pairs leave the stack before the layout search runs.
__attribute__((noinline)) void DecodeCurrentPairs(const MtrrSettings *settings, UINT32 vcnt,
                                                  const AddressMasks &masks,
                                                  TypedRange slots[kMtrrMaxVariablePairs]) {
  MtrrVariablePair pairs[kMtrrMaxVariablePairs];
  ReadVariablePairs(settings, vcnt, pairs);
  DecodeVariablePairs(pairs, vcnt, masks.WidthMask, masks.FrameMask, slots);
}

// Works out the variable registers for the requests on top of what the registers describe.
EFI_STATUS PlanVariablePart(const MtrrSettings *settings, void *scratch, UINT64 *scratchSize,
                            const TypedRange *requests, UINT32 requestCount,
                            const AddressMasks &masks, VariablePlan *plan) {
  const UINT32 vcnt = VariablePairCount();
  plan->SlotCount = vcnt;
  DecodeCurrentPairs(settings, vcnt, masks, plan->Slots);
  const UINT64 defType =
      settings != nullptr ? settings->DefaultType : cpu::ReadMsr(IA32_MTRR_DEF_TYPE);
  const MemoryType defaultType = DefTypeDefault(defType);

  TypedRange map[kWorkingMapCapacity];
  UINT64 mapCount = 1;
  map[0] = {0, masks.WidthMask + 1, defaultType};
  OverlayVariableRanges(plan->Slots, vcnt, map, kWorkingMapCapacity, &mapCount);
  SetRangeType(map, kWorkingMapCapacity, &mapCount, 0, kFixedMtrrLimit, kMemoryTypeUc);

  bool mapChanged = false;
  for (UINT32 r = 0; r < requestCount; ++r) {
    UINT64 base = requests[r].Base;
    UINT64 length = requests[r].Length;
    if (base < kFixedMtrrLimit) {
      if (base + length <= kFixedMtrrLimit) continue;
      length -= kFixedMtrrLimit - base;
      base = kFixedMtrrLimit;
    }
    const EFI_STATUS status =
        SetRangeType(map, kWorkingMapCapacity, &mapCount, base, length, requests[r].Type);
    if (status == EFI_OUT_OF_RESOURCES) return status;
    if (status == EFI_SUCCESS) mapChanged = true;
  }
  if (!mapChanged) return EFI_SUCCESS;  // no slot is marked changed

  TypedRange planned[kMtrrMaxVariablePairs + 1];
  UINT32 plannedCount = 0;
  const UINT64 zeroAlignment = 1ull << HighestSetBit(masks.WidthMask);
  EFI_STATUS status = PlanVariableRegisters(defaultType, zeroAlignment, map, mapCount, scratch,
                                            scratchSize, planned, vcnt + 1, &plannedCount);
  if (EFI_ERROR(status)) return status;
  DropFixedRangeRegister(planned, &plannedCount);
  if (plannedCount > vcnt) return EFI_OUT_OF_RESOURCES;
  return AssignSlots(plan, planned, plannedCount);
}

struct FixedPlan {
  UINT64 Clear[kFixedMtrrCount];
  UINT64 Set[kFixedMtrrCount];
};

// Byte changes in the fixed registers for the parts of the requests below 1 MiB.
EFI_STATUS PlanFixedPart(const TypedRange *requests, UINT32 requestCount, FixedPlan *plan) {
  ZeroBytes(plan, sizeof *plan);
  for (UINT32 r = 0; r < requestCount; ++r) {
    UINT64 b = requests[r].Base;
    UINT64 l = requests[r].Length;
    if (b >= kFixedMtrrLimit) continue;
    const UINT64 t = requests[r].Type;
    UINT32 k = 0;
    while (l != 0 && b < kFixedMtrrLimit) {
      while (k < kFixedMtrrCount && !FixedRowContains(kFixedMtrrTable[k], b)) ++k;
      if (k == kFixedMtrrCount) return EFI_UNSUPPORTED;  // the rows cover [0, 1 MiB)
      const FixedMtrrRow &row = kFixedMtrrTable[k];
      const UINT64 unit = row.Unit;
      if (FixedRowOffset(row, b) % unit != 0) return EFI_UNSUPPORTED;
      const UINT32 left = FixedLaneOf(row, b);
      UINT32 lanes = kFixedMtrrLanes - left;  // up to the end of the row
      UINT64 step = lanes * unit;
      if (l < step) {
        if (l % unit != 0) return EFI_UNSUPPORTED;
        lanes = UINT32(l / unit);
        step = l;
      }
      const UINT64 clear = FixedLanes(left, lanes);
      const UINT64 value = FixedAllLanes(t) & clear;
      plan->Clear[k] |= clear;
      plan->Set[k] = (plan->Set[k] & ~clear) | value;
      b += step;
      l -= step;
      ++k;  // the next span starts in a later row
    }
  }
  return EFI_SUCCESS;
}

// Writes the planned registers: into the settings value, or into this processor's
// registers inside the update sequences.
void WriteResult(MtrrSettings *settings, const FixedPlan &fixed, const VariablePlan &variable,
                 const AddressMasks &masks) {
  CacheControlState state;
  bool begun = false;
  auto begin = [&]() {
    if (!begun) BeginMtrrUpdate(&state);
    begun = true;
  };
  for (UINT32 k = 0; k < kFixedMtrrCount; ++k) {
    if (fixed.Clear[k] == 0) continue;
    if (settings != nullptr) {
      settings->Fixed[k] = (settings->Fixed[k] & ~fixed.Clear[k]) | fixed.Set[k];
    } else {
      begin();
      const UINT64 old = cpu::ReadMsr(kFixedMtrrTable[k].Msr);
      cpu::WriteMsr(kFixedMtrrTable[k].Msr, (old & ~fixed.Clear[k]) | fixed.Set[k]);
    }
  }
  for (UINT32 i = 0; i < variable.SlotCount; ++i) {
    if (!variable.Changed[i]) continue;
    MtrrVariablePair pair = {0, 0};
    if (variable.Slots[i].Length != 0) {
      pair.Base = EncodePhysBase(variable.Slots[i].Base, variable.Slots[i].Type, masks);
      pair.Mask = EncodePhysMask(variable.Slots[i].Length, masks);
    }
    if (settings != nullptr) {
      settings->Variable[i] = pair;
    } else {
      begin();
      cpu::WriteMsr(PhysBaseMsr(i), pair.Base);
      cpu::WriteMsr(PhysMaskMsr(i), pair.Mask);
    }
  }
  if (settings != nullptr) {
    settings->DefaultType |= kMtrrDefTypeEnables;
  } else if (begun) {
    EndMtrrUpdate(state);
  }
}

}  // namespace

EFI_STATUS ApplyMemoryTypeRequests(MtrrSettings *settings, void *scratch, UINT64 *scratchSize,
                                   const TypedRange *requests, UINT32 requestCount) {
  const AddressMasks masks = GetAddressMasks();
  VariablePlan variable;
  ZeroBytes(&variable, sizeof variable);
  if (!MtrrFeaturePresent()) return EFI_UNSUPPORTED;
  if (requestCount != 0 && requests == nullptr) return EFI_INVALID_PARAMETER;

  bool aboveFixed = false;
  for (UINT32 r = 0; r < requestCount; ++r) {
    const EFI_STATUS status = ValidateRequest(requests[r], masks, &aboveFixed);
    if (EFI_ERROR(status)) return status;
  }

  if (aboveFixed) {
    UINT64 noScratch = 0;
    const EFI_STATUS status =
        PlanVariablePart(settings, scratch, scratchSize != nullptr ? scratchSize : &noScratch,
                         requests, requestCount, masks, &variable);
    if (EFI_ERROR(status)) return status;
  }

  FixedPlan fixed;
  const EFI_STATUS status = PlanFixedPart(requests, requestCount, &fixed);
  if (EFI_ERROR(status)) return status;

  // Nothing can fail from here on.
  WriteResult(settings, fixed, variable, masks);
  return EFI_SUCCESS;
}

EFI_STATUS ApplyMemoryType(MtrrSettings *settings, UINT64 base, UINT64 length, MemoryType type) {
  const TypedRange request = {base, length, type};
  UINT8 scratch[kMtrrScratchSize];
  UINT64 scratchSize = sizeof scratch;
  return ApplyMemoryTypeRequests(settings, scratch, &scratchSize, &request, 1);
}
