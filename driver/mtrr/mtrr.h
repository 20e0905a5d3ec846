// Memory type range registers: the records and register facts every layer of the MTRR code
// shares (memory types, one processor's register image, typed address ranges).
#pragma once

#include "driver/mtrr/mtrr_codec.h"  // register numbers, fields, the fixed-register table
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

inline constexpr UINT32 kCpuidMtrrFeature = 1u << 12;  // CPUID 01H EDX
inline constexpr UINT64 kCr4Pge = 1ull << 7;

// MtrrSettings holds this many variable pairs; processors reporting more are outside the
// model, and the pairs beyond this count are never read or written.
inline constexpr UINT32 kMtrrMaxVariablePairs = 32;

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
