// An independent model of how a processor resolves its MTRRs: from a register image it
// gives the effective memory type of any physical address and the effective map as a list of
// ranges. Written from the architecture's rules, not from the driver, so tests can check the
// driver against it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::mtrr {

inline constexpr uint8_t kUc = 0;
inline constexpr uint8_t kWc = 1;
inline constexpr uint8_t kWt = 4;
inline constexpr uint8_t kWp = 5;
inline constexpr uint8_t kWb = 6;
// The architecture gives no type: overlapping registers of types that do not combine, or a
// reserved type encoding.
inline constexpr uint8_t kUndefined = 0xFF;

struct VariablePair {
  uint64_t Base = 0;  // raw IA32_MTRR_PHYSBASEn
  uint64_t Mask = 0;  // raw IA32_MTRR_PHYSMASKn
};

// The MTRR registers of one processor.
struct RegisterImage {
  unsigned AddressWidth = 36;
  uint64_t DefType = 0;                // raw IA32_MTRR_DEF_TYPE
  std::array<uint64_t, 11> Fixed{};    // 64K_00000, 16K_80000, 16K_A0000, 4K_C0000 .. 4K_F8000
  std::vector<VariablePair> Variable;  // pairs 0 .. VCNT-1
};

struct Range {
  uint64_t Base = 0;
  uint64_t Length = 0;
  uint8_t Type = kUc;
  bool operator==(const Range &) const = default;
};

// MSR number of fixed register i (table order).
uint32_t FixedMsr(unsigned index);

// Effective type of one address (below 2^AddressWidth).
uint8_t EffectiveType(const RegisterImage &image, uint64_t address);

// The effective map over [0, 2^AddressWidth): ascending, gapless, neighbours of the same
// type merged. Throws std::length_error when the map would exceed `maxRanges` ranges (masks
// with holes can describe very fragmented maps).
std::vector<Range> EffectiveMap(const RegisterImage &image, size_t maxRanges = 1u << 20);

// Merges neighbours of the same type in an ascending gapless list.
std::vector<Range> Normalise(std::vector<Range> ranges);

// "UC", "WC", "WT", "WP", "WB"; other values as "type N"; kUndefined as "undefined".
std::string TypeName(uint8_t type);
std::optional<uint8_t> ParseType(const std::string &name);

}  // namespace sim::mtrr
