// MTRR register formats, each field named once: the register numbers, the fields
// of IA32_MTRRCAP and IA32_MTRR_DEF_TYPE, the type, address and valid fields of a variable
// pair (the address fields bounded by the physical address width), and the eight one-byte
// lanes of the fixed registers with the table of the spans they cover. Freestanding
// constexpr functions over raw 64-bit register values; everything that encodes or decodes
// the driver's registers goes through here.
//
// The simulated processor (sim/machine) keeps names of its own, written from the
// architecture manual, so that a wrong field here makes a test fail.
#pragma once

#include "uefi/base.h"

// ---- Register numbers ----------------------------------------------------------------

inline constexpr UINT32 IA32_MTRRCAP = 0xFE;
inline constexpr UINT32 IA32_MTRR_DEF_TYPE = 0x2FF;
inline constexpr UINT32 IA32_MTRR_PHYSBASE0 = 0x200;
inline constexpr UINT32 IA32_MTRR_PHYSMASK0 = 0x201;

// IA32_MTRR_PHYSBASEn and IA32_MTRR_PHYSMASKn: pair n takes two numbers from 0x200 up.
constexpr UINT32 PhysBaseMsr(UINT32 n) {
  return IA32_MTRR_PHYSBASE0 + 2 * n;
}
constexpr UINT32 PhysMaskMsr(UINT32 n) {
  return IA32_MTRR_PHYSMASK0 + 2 * n;
}

// ---- IA32_MTRRCAP --------------------------------------------------------------------

inline constexpr UINT64 kMtrrCapVcntMask = 0xFF;  // VCNT, bits 7:0: variable pairs
inline constexpr UINT64 kMtrrCapFix = 1ull << 8;  // FIX: the fixed registers exist

constexpr UINT32 CapVariableCount(UINT64 cap) {
  return UINT32(cap & kMtrrCapVcntMask);
}
constexpr bool CapHasFixed(UINT64 cap) {
  return (cap & kMtrrCapFix) != 0;
}

// ---- IA32_MTRR_DEF_TYPE --------------------------------------------------------------

inline constexpr UINT64 kMtrrDefTypeMask = 0x7;       // default memory type, bits 2:0
inline constexpr UINT64 kMtrrDefTypeFe = 1ull << 10;  // FE: fixed registers enabled
inline constexpr UINT64 kMtrrDefTypeE = 1ull << 11;   // E: MTRRs enabled
inline constexpr UINT64 kMtrrDefTypeEnables = kMtrrDefTypeFe | kMtrrDefTypeE;

constexpr UINT32 DefTypeDefault(UINT64 defType) {
  return UINT32(defType & kMtrrDefTypeMask);
}
constexpr bool DefTypeEnabled(UINT64 defType) {
  return (defType & kMtrrDefTypeE) != 0;
}
constexpr bool DefTypeFixedEnabled(UINT64 defType) {
  return (defType & kMtrrDefTypeFe) != 0;
}

// ---- Physical address width ----------------------------------------------------------

// Bits 11:0 of a base or mask register hold no address bits (4 KiB granules).
inline constexpr UINT64 kMtrrPageOffsetMask = 0xFFF;

// With w the physical address width: every address bit the processor implements, and those
// of them that a base or mask register compares.
struct AddressMasks {
  UINT64 WidthMask;  // 2^w - 1
  UINT64 FrameMask;  // WidthMask without bits 11:0
};

constexpr AddressMasks AddressMasksForWidth(UINT32 width) {
  const UINT64 widthMask = width >= 64 ? ~0ull : (1ull << width) - 1;
  return {widthMask, widthMask & ~kMtrrPageOffsetMask};
}

// Bits 63:12 of a base or mask register, not bounded by the width.
constexpr UINT64 RegisterAddressBits(UINT64 value) {
  return value & ~kMtrrPageOffsetMask;
}

// ---- IA32_MTRR_PHYSBASEn -------------------------------------------------------------

inline constexpr UINT64 kMtrrPhysBaseTypeMask = 0xFF;  // memory type, bits 7:0

constexpr UINT32 PhysBaseType(UINT64 physBase) {
  return UINT32(physBase & kMtrrPhysBaseTypeMask);
}
constexpr UINT64 PhysBaseAddress(UINT64 physBase, const AddressMasks &masks) {
  return physBase & masks.FrameMask;
}
constexpr UINT64 EncodePhysBase(UINT64 base, UINT32 type, const AddressMasks &masks) {
  return (base & masks.FrameMask) | (type & kMtrrPhysBaseTypeMask);
}

// ---- IA32_MTRR_PHYSMASKn -------------------------------------------------------------

inline constexpr UINT64 kMtrrPhysMaskValid = 1ull << 11;  // V: the pair is in use

constexpr bool PhysMaskValid(UINT64 physMask) {
  return (physMask & kMtrrPhysMaskValid) != 0;
}
// The length the mask selects: the address bits it leaves out, plus one.
constexpr UINT64 PhysMaskLength(UINT64 physMask, const AddressMasks &masks) {
  return (~(physMask & masks.FrameMask) & masks.WidthMask) + 1;
}
// A valid mask for a naturally aligned power-of-two length.
constexpr UINT64 EncodePhysMask(UINT64 length, const AddressMasks &masks) {
  return (~(length - 1) & masks.FrameMask) | kMtrrPhysMaskValid;
}

// ---- Fixed registers -----------------------------------------------------------------

inline constexpr UINT32 kFixedMtrrCount = 11;
// The fixed registers cover [0, 1 MiB).
inline constexpr UINT64 kFixedMtrrLimit = 0x100000;
// Each holds eight one-byte memory types, lane 0 (bits 7:0) for the lowest unit.
inline constexpr UINT32 kFixedMtrrLanes = 8;
inline constexpr UINT64 kFixedMtrrLaneMask = 0xFF;

// One fixed register: eight one-byte types for eight consecutive units from FirstAddress.
struct FixedMtrrRow {
  UINT32 Msr;
  UINT32 FirstAddress;
  UINT32 Unit;
};

inline constexpr FixedMtrrRow kFixedMtrrTable[kFixedMtrrCount] = {
    {0x250, 0x00000, 0x10000},  // IA32_MTRR_FIX64K_00000
    {0x258, 0x80000, 0x4000},   // IA32_MTRR_FIX16K_80000
    {0x259, 0xA0000, 0x4000},   // IA32_MTRR_FIX16K_A0000
    {0x268, 0xC0000, 0x1000},   // IA32_MTRR_FIX4K_C0000
    {0x269, 0xC8000, 0x1000},   // IA32_MTRR_FIX4K_C8000
    {0x26A, 0xD0000, 0x1000},   // IA32_MTRR_FIX4K_D0000
    {0x26B, 0xD8000, 0x1000},   // IA32_MTRR_FIX4K_D8000
    {0x26C, 0xE0000, 0x1000},   // IA32_MTRR_FIX4K_E0000
    {0x26D, 0xE8000, 0x1000},   // IA32_MTRR_FIX4K_E8000
    {0x26E, 0xF0000, 0x1000},   // IA32_MTRR_FIX4K_F0000
    {0x26F, 0xF8000, 0x1000},   // IA32_MTRR_FIX4K_F8000
};

// The end of the span a row covers (exclusive).
constexpr UINT64 FixedRowEnd(const FixedMtrrRow &row) {
  return row.FirstAddress + UINT64(kFixedMtrrLanes) * row.Unit;
}
constexpr bool FixedRowContains(const FixedMtrrRow &row, UINT64 address) {
  return row.FirstAddress <= address && address < FixedRowEnd(row);
}
// Offset of an address into the row's span, in bytes; the lane when divided by the unit.
constexpr UINT64 FixedRowOffset(const FixedMtrrRow &row, UINT64 address) {
  return address - row.FirstAddress;
}
// The lane of an address inside the row's span.
constexpr UINT32 FixedLaneOf(const FixedMtrrRow &row, UINT64 address) {
  return UINT32(FixedRowOffset(row, address) / row.Unit);
}
// The memory type lane `lane` of a fixed register holds.
constexpr UINT32 FixedLaneType(UINT64 value, UINT32 lane) {
  return UINT32((value >> (8 * lane)) & kFixedMtrrLaneMask);
}
// The bits of lanes first .. first + count - 1 (count 0: none; first + count at most 8).
constexpr UINT64 FixedLanes(UINT32 first, UINT32 count) {
  return count == 0 ? 0 : (~0ull >> (8 * (kFixedMtrrLanes - count))) << (8 * first);
}
// One type in every lane.
constexpr UINT64 FixedAllLanes(UINT64 type) {
  return type * 0x0101010101010101ull;
}

static_assert(FixedLanes(0, 8) == ~0ull);
static_assert(FixedLanes(2, 3) == 0x000000FFFFFF0000ull);
static_assert(FixedLaneType(0x0001020304050607ull, 1) == 0x06);
static_assert(FixedLaneOf(kFixedMtrrTable[1], 0x84000) == 1);
static_assert(FixedRowEnd(kFixedMtrrTable[kFixedMtrrCount - 1]) == kFixedMtrrLimit);
