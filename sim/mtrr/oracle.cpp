/*
 * Resolves a register image into effective memory types, either for one address or as a map of the
 * whole physical address space. Both routes test E first, let the fixed registers decide below 1
 * MiB when they are active, and otherwise feed the types of matching valid pairs into a
 * Combination, which applies the overlap rules. The address route compares bits directly; the map
 * route works on aligned power-of-two blocks and halves a block only when a pair covers part of
 * it. Blocks must come out in ascending order, because Append merges a range only with the one
 * before it.
 */
#include "sim/mtrr/oracle.h"

#include <stdexcept>

#include "sim/machine/mtrr_model.h"

namespace sim::mtrr {

namespace {

// The register fields are the processor model's (sim/machine), written from the
// architecture manual and not taken from the driver.
constexpr uint64_t kOneMiB = 1 << 20;
// IA32_MTRR_DEF_TYPE bits 7:0, the default type as the manual draws the field (the processor
// model refuses writes of bits 7:3, so only images built by hand carry them).
constexpr uint64_t kDefTypeTypeField = 0xFF;

bool IsArchitecturalType(uint64_t t) {
  return t == kUc || t == kWc || t == kWt || t == kWp || t == kWb;
}

// The comparison is made on the full 64 bits before narrowing, so 0x106 is not mistaken for 6. The
// encodings 2, 3 and 7 and everything above give kUndefined.
uint8_t Checked(uint64_t t) {
  return IsArchitecturalType(t) ? uint8_t(t) : kUndefined;
}

uint64_t PhysicalMask(const RegisterImage &image) {
  // A shift by 64 is undefined in C++, hence the separate case.
  const uint64_t all = image.AddressWidth >= 64 ? ~0ull : (1ull << image.AddressWidth) - 1;
  // Bits 11:0 of a pair hold the type and the valid flag, not address bits, so they must not take
  // part in a match. A width of 36 gives 0xFFFFFF000.
  return all & ~0xFFFull;
}

// Combines the types of every register that matches one address.
class Combination {
 public:
  void Add(uint8_t type) {
    if (!IsArchitecturalType(type)) reserved_ = true;
    // seen_ has one bit for each type 0 to 7; larger values are recorded through reserved_ alone.
    if (type < 8) seen_ |= uint8_t(1u << type);
    any_ = true;
  }
  // The order of the tests is the precedence: no match gives the default type, a reserved encoding
  // spoils the result even beside UC, and UC then beats the rest. WT with WB (seen_ 0x50) gives
  // WT, while WC with WB (0x42) matches no single type and ends as kUndefined.
  uint8_t Result(uint8_t defaultType) const {
    if (!any_) return Checked(defaultType);
    if (reserved_) return kUndefined;
    if (seen_ & (1u << kUc)) return kUc;
    if (seen_ == (1u << kWt | 1u << kWb)) return kWt;
    for (uint8_t t : {kWc, kWt, kWp, kWb})
      if (seen_ == (1u << t)) return t;
    return kUndefined;
  }

 private:
  uint8_t seen_ = 0;
  bool any_ = false;
  bool reserved_ = false;
};

bool FixedActive(const RegisterImage &image) {
  return (image.DefType & kMtrrDefTypeE) && (image.DefType & kMtrrDefTypeFe);
}

// Finds the register whose eight units contain the address, then the lane within it. For 0xA5000
// the row starts at 0xA0000 with units of 0x4000, so 0x5000 / 0x4000 selects lane 1, bits 15:8.
uint8_t FixedType(const RegisterImage &image, uint64_t address) {
  for (unsigned i = 0; i < kMtrrFixedRegisters.size(); ++i) {
    const MtrrFixedRegister &row = kMtrrFixedRegisters[i];
    if (address >= row.First && address < row.First + kMtrrFixedLanes * row.Unit)
      return Checked((image.Fixed[i] >> (8 * ((address - row.First) / row.Unit))) &
                     kMtrrTypeFieldMask);
  }
  // The rows cover [0, 1 MiB) without a gap, so only an address at or above 1 MiB gets here.
  return kUndefined;
}

// How a register matches the addresses of the aligned block [base, base + 2^bits).
enum class Match { None, All, Some };

// The block must be aligned to its size. With a pair at 2 GiB whose mask covers 2 GiB, the block
// [0, 4 GiB) gives Some because mask bit 31 lies inside it; its lower half then gives None and its
// upper half All.
Match Classify(const VariablePair &pair, uint64_t physMask, uint64_t base, unsigned bits) {
  const uint64_t mask = pair.Mask & physMask;
  const uint64_t low = bits >= 64 ? ~0ull : (1ull << bits) - 1;
  // Bits above the block size are the same for every address in it, so one mismatch there rules
  // out the whole block.
  if (((base ^ pair.Base) & mask & ~low) != 0) return Match::None;
  return (mask & low) == 0 ? Match::All : Match::Some;
}

void Append(std::vector<Range> &out, uint64_t base, uint64_t length, uint8_t type,
            size_t maxRanges) {
  // Merging is tried before the limit is tested, so a range that extends its neighbour is accepted
  // even when the list is full.
  if (!out.empty() && out.back().Type == type && out.back().Base + out.back().Length == base) {
    out.back().Length += length;
    return;
  }
  if (out.size() >= maxRanges) throw std::length_error("effective MTRR map too fragmented");
  out.push_back({base, length, type});
}

// Resolves the variable registers over the aligned block [base, base + 2^bits), splitting
// only where some register matches part of it.
void Resolve(const RegisterImage &image, uint64_t physMask, uint64_t base, unsigned bits,
             std::vector<Range> &out, size_t maxRanges) {
  Combination combination;
  for (const VariablePair &pair : image.Variable) {
    if (!(pair.Mask & kMtrrPhysMaskValid)) continue;
    const Match m = Classify(pair, physMask, base, bits);
    // A partial match drops the types gathered so far, and each half starts again with all pairs.
    // The recursion ends at 4 KiB at the latest, since physMask has no bits below bit 12 and no
    // smaller block can match in part.
    if (m == Match::Some) {
      // The lower half goes first to keep the output ascending.
      Resolve(image, physMask, base, bits - 1, out, maxRanges);
      Resolve(image, physMask, base + (1ull << (bits - 1)), bits - 1, out, maxRanges);
      return;
    }
    if (m == Match::All) combination.Add(uint8_t(pair.Base & kMtrrTypeFieldMask));
  }
  Append(out, base, 1ull << bits, combination.Result(uint8_t(image.DefType & kDefTypeTypeField)),
         maxRanges);
}

}  // namespace

// The index is not checked and must be below 11.
uint32_t FixedMsr(unsigned index) {
  return kMtrrFixedRegisters[index].Msr;
}

uint8_t EffectiveType(const RegisterImage &image, uint64_t address) {
  if (!(image.DefType & kMtrrDefTypeE)) return kUc;
  // While the fixed registers are active, variable pairs have no say below 1 MiB, even where they
  // match.
  if (address < kOneMiB && FixedActive(image)) return FixedType(image, address);
  const uint64_t physMask = PhysicalMask(image);
  Combination combination;
  for (const VariablePair &pair : image.Variable) {
    // Only the address bits set in the mask are compared, so masks with holes work without special
    // treatment.
    if ((pair.Mask & kMtrrPhysMaskValid) && ((address ^ pair.Base) & pair.Mask & physMask) == 0)
      combination.Add(uint8_t(pair.Base & kMtrrTypeFieldMask));
  }
  return combination.Result(uint8_t(image.DefType & kDefTypeTypeField));
}

std::vector<Range> EffectiveMap(const RegisterImage &image, size_t maxRanges) {
  const unsigned w = image.AddressWidth;
  // The address width must be below 64 for this shift.
  const uint64_t top = 1ull << w;
  std::vector<Range> out;
  if (!(image.DefType & kMtrrDefTypeE)) {
    out.push_back({0, top, kUc});
    return out;
  }
  const uint64_t physMask = PhysicalMask(image);
  uint64_t address = 0;
  if (FixedActive(image)) {
    for (const MtrrFixedRegister &row : kMtrrFixedRegisters)
      for (unsigned b = 0; b < kMtrrFixedLanes; ++b)
        Append(out, row.First + b * row.Unit, row.Unit, FixedType(image, row.First + b * row.Unit),
               maxRanges);
    address = kOneMiB;
  }
  // Cover [address, top) with the largest aligned blocks.
  while (address < top) {
    // __builtin_ctzll is undefined for 0, so address 0 takes the full width. Starting from 1 MiB
    // with 36 address bits, the blocks are 1 MiB, 2 MiB, 4 MiB and so on up to 32 GiB, 16 in all.
    unsigned bits = address == 0 ? w : unsigned(__builtin_ctzll(address));
    while (address + (1ull << bits) > top) --bits;
    Resolve(image, physMask, address, bits, out, maxRanges);
    address += 1ull << bits;
  }
  return out;
}

std::vector<Range> Normalise(std::vector<Range> ranges) {
  std::vector<Range> out;
  for (const Range &r : ranges) {
    // Empty ranges are dropped before the comparison, so one lying between two touching ranges of
    // the same type does not keep them apart.
    if (r.Length == 0) continue;
    if (!out.empty() && out.back().Type == r.Type && out.back().Base + out.back().Length == r.Base)
      out.back().Length += r.Length;
    else
      out.push_back(r);
  }
  return out;
}

std::string TypeName(uint8_t type) {
  switch (type) {
    case kUc:
      return "UC";
    case kWc:
      return "WC";
    case kWt:
      return "WT";
    case kWp:
      return "WP";
    case kWb:
      return "WB";
    case kUndefined:
      return "undefined";
    default:
      return "type " + std::to_string(type);
  }
}

// The match is exact and case-sensitive; "undefined" and the "type N" forms are not accepted back.
std::optional<uint8_t> ParseType(const std::string &name) {
  for (uint8_t t : {kUc, kWc, kWt, kWp, kWb})
    if (name == TypeName(t)) return t;
  return std::nullopt;
}

}  // namespace sim::mtrr
