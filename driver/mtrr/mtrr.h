// Memory type range registers: the records and register facts every layer of the MTRR code
// shares (memory types, one processor's register image, typed address ranges).
#pragma once

#include "uefi/base.h"

// Architectural memory-type encodings.
using MemoryType = UINT32;
inline constexpr MemoryType kMemoryTypeUc = 0;
inline constexpr MemoryType kMemoryTypeWc = 1;
inline constexpr MemoryType kMemoryTypeWt = 4;
inline constexpr MemoryType kMemoryTypeWp = 5;
inline constexpr MemoryType kMemoryTypeWb = 6;
// "No type yet": used only inside calculations, never stored in a register.
inline constexpr MemoryType kMemoryTypeNone = 7;

// Register numbers and fields.
inline constexpr UINT32 IA32_MTRRCAP = 0xFE;
inline constexpr UINT32 IA32_MTRR_DEF_TYPE = 0x2FF;
inline constexpr UINT32 IA32_MTRR_PHYSBASE0 = 0x200;
inline constexpr UINT32 IA32_MTRR_PHYSMASK0 = 0x201;
inline constexpr UINT64 kMtrrCapVcntMask = 0xFF;
inline constexpr UINT64 kMtrrCapFix = 1ull << 8;
inline constexpr UINT64 kMtrrDefTypeMask = 0x7;
inline constexpr UINT64 kMtrrDefTypeFe = 1ull << 10;
inline constexpr UINT64 kMtrrDefTypeE = 1ull << 11;
inline constexpr UINT64 kMtrrPhysMaskValid = 1ull << 11;
inline constexpr UINT32 kCpuidMtrrFeature = 1u << 12;  // CPUID 01H EDX
inline constexpr UINT64 kCr4Pge = 1ull << 7;

// MtrrSettings holds this many variable pairs; processors reporting more are outside the
// model, and the pairs beyond this count are never read or written.
inline constexpr UINT32 kMtrrMaxVariablePairs = 32;
inline constexpr UINT32 kFixedMtrrCount = 11;
// The fixed registers cover [0, 1 MiB).
inline constexpr UINT64 kFixedMtrrLimit = 0x100000;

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

struct MtrrVariablePair {
  UINT64 Base;  // raw IA32_MTRR_PHYSBASEn
  UINT64 Mask;  // raw IA32_MTRR_PHYSMASKn
};

// The complete MTRR state of one processor. Only the first VCNT pairs mean anything.
struct MtrrSettings {
  UINT64 Fixed[kFixedMtrrCount];
  MtrrVariablePair Variable[kMtrrMaxVariablePairs];
  UINT64 DefaultType;  // raw IA32_MTRR_DEF_TYPE, E and FE included
};

// What the cache-disable sequence saves for the cache-enable sequence.
struct CacheControlState {
  UINT64 SavedCr4;
  BOOLEAN InterruptsWereEnabled;
};

// A span of physical addresses with one memory type; Length 0 marks an empty element.
struct TypedRange {
  UINT64 Base;
  UINT64 Length;
  MemoryType Type;
};

// A set of memory types, bit t for type t.
using TypeSet = UINT8;
inline constexpr TypeSet kTypeSetUcWtWb = 0x51;
inline constexpr TypeSet kTypeSetWcUc = 0x03;
inline constexpr TypeSet kTypeSetWpUc = 0x21;

// Types above 7 have no bit; they never come from a valid register and join no set.
constexpr TypeSet TypeBit(MemoryType type) {
  return type < 8 ? TypeSet(1u << type) : 0;
}
