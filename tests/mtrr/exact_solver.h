// The least number of variable registers that reproduce a memory map, found exhaustively.
// Registers are naturally aligned power-of-two blocks from 4 KiB up to half the address space,
// so any two are nested or disjoint and the registers that cover an address are the blocks on
// its path from the root of the binary tree of blocks. Only the set of their types matters,
// which makes the search a dynamic programme over the tree: at each block choose the types of
// the registers placed exactly there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "sim/mtrr/oracle.h"

namespace mtrr_test {

class ExactSolver {
 public:
  static constexpr int kImpossible = std::numeric_limits<int>::max() / 4;

  ExactSolver(std::vector<sim::mtrr::Range> map, uint8_t defaultType, unsigned width)
      : map_(std::move(map)), default_(defaultType), width_(width) {}

  int MinimumRegisters() { return Cost(0, width_, 0); }

 private:
  static constexpr uint8_t kTypes[] = {sim::mtrr::kUc, sim::mtrr::kWc, sim::mtrr::kWt,
                                       sim::mtrr::kWp, sim::mtrr::kWb};

  // Effective type of an address covered by registers of the types in `set`.
  int Effective(uint8_t set) const {
    if (set == 0) return default_;
    if (set & (1u << sim::mtrr::kUc)) return sim::mtrr::kUc;
    if (set == (1u << sim::mtrr::kWt | 1u << sim::mtrr::kWb)) return sim::mtrr::kWt;
    for (uint8_t t : kTypes)
      if (set == (1u << t)) return t;
    return -1;  // no architectural result
  }

  // The set of the types the map has in [base, base + size).
  uint8_t TypesIn(uint64_t base, uint64_t size) const {
    uint8_t set = 0;
    for (const auto &r : map_)
      if (r.Base < base + size && base < r.Base + r.Length) set |= uint8_t(1u << r.Type);
    return set;
  }

  int Cost(uint64_t base, unsigned bits, uint8_t inherited) {
    const uint64_t key = (base >> 12) | uint64_t(bits) << 44 | uint64_t(inherited) << 52;
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    const bool placeable = bits < width_;
    const uint8_t present = TypesIn(base, 1ull << bits);
    int best = kImpossible;
    if (__builtin_popcount(present) == 1) {
      // Every address of the block sees the same registers, so one register here does what
      // any set of smaller ones could.
      const int uniform = __builtin_ctz(present);
      if (Effective(inherited) == uniform) {
        best = 0;
      } else if (placeable) {
        for (uint8_t t : kTypes)
          if (Effective(uint8_t(inherited | 1u << t)) == uniform) best = 1;
      } else {
        best = std::min(kImpossible, Cost(base, bits - 1, inherited) +
                                         Cost(base + (1ull << (bits - 1)), bits - 1, inherited));
      }
    } else if (bits > 12 && (inherited & (1u << sim::mtrr::kUc)) == 0 &&
               Effective(inherited) >= 0) {
      // A mixed block under UC, or under types that do not combine, has no layout. A
      // register of a type the block does not have would only be overridden everywhere.
      const uint8_t useful = uint8_t(present & ~inherited);
      for (unsigned s = 0; s < 256; ++s) {
        if ((s & ~useful) != 0 || (s != 0 && !placeable)) continue;
        const int here = __builtin_popcount(s);
        if (here >= best) continue;
        const uint8_t set = uint8_t(inherited | s);
        const int low = Cost(base, bits - 1, set);
        if (low >= kImpossible) continue;
        const int high = Cost(base + (1ull << (bits - 1)), bits - 1, set);
        if (high >= kImpossible) continue;
        best = std::min(best, here + low + high);
      }
    }
    memo_[key] = best;
    return best;
  }

  std::vector<sim::mtrr::Range> map_;
  int default_;
  unsigned width_;
  std::unordered_map<uint64_t, int> memo_;
};

}  // namespace mtrr_test
