#include "sim/report/mtrr_changes.h"

#include <algorithm>
#include <bit>
#include <sstream>

#include "driver/mtrr/mtrr_codec.h"
#include "sim/mtrr/svg.h"
#include "sim/report/hex.h"
#include "sim/report/mtrr_report.h"

namespace sim::report {

using nlohmann::json;

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t k4GiB = 4 * kGiB;
// What the computation retypes or asks for, as the platform documents it.
constexpr uint64_t kTopWindowBase = 0xFF000000;  // the top 16 MiB below 4 GiB
constexpr uint64_t kApertureWindowBase = 256 * kGiB, kApertureWindowEnd = 512 * kGiB;
constexpr uint64_t kUpperLimitBits = 0x7FFFF00000;  // bits 20-38
// FixedReason and NewPairReason compare MapReason's result with this text to learn whether a cause
// was found, so MapReason must return exactly it when there is none.
constexpr const char *kNoReason = "no reason the report can name";

// The width is held to 12 to 63 bits: an image with an AddressBits of 0 is read as 12 bits wide,
// one with 64 as 63.
AddressMasks MasksOf(const MtrrRegisterImage &image) {
  return AddressMasksForWidth(std::clamp(image.AddressBits, 12u, 63u));
}

// Base 16 accepts the string with or without its "0x". It throws when the value is not a string,
// holds no hexadecimal digit or exceeds 64 bits.
uint64_t HexNumber(const json &value) {
  return std::stoull(value.get<std::string>(), nullptr, 16);
}

std::string StringOf(const json &value) {
  return value.get<std::string>();
}

// One span of an effective map, or where two maps differ (Before and After types).
struct Span {
  // End is exclusive, so two spans touch when the End of one equals the Base of the other.
  uint64_t Base = 0, End = 0;
  std::string Before, After;
};
using Map = std::vector<Span>;  // of spans with their type in Before

// The effective map a processor's state lists; empty when it has none.
Map MapOf(const json &cpu) {
  Map map;
  if (!cpu.contains("memory_map") || !cpu["memory_map"].is_array()) return map;
  for (const json &s : cpu["memory_map"])
    map.push_back({HexNumber(s["base"]), HexNumber(s["end"]), StringOf(s["type"]), {}});
  return map;
}

// The type at `address`; empty when the map does not say.
std::string TypeAt(const Map &map, uint64_t address) {
  for (const Span &s : map)
    if (s.Base <= address && address < s.End) return s.Before;
  return {};
}

// The spans where the two maps give different types, neighbours of equal change merged.
std::vector<Span> MapDifferences(const Map &before, const Map &after) {
  std::vector<Span> out;
  size_t i = 0, j = 0;
  uint64_t at = 0;
  // Each step runs to the nearer of the two current ends, so both maps must start at 0 and ascend
  // without gaps. With [0, 4) WB, [4, 8) UC before and [0, 8) WB after, the first step ends at 4
  // without a difference and the second records [4, 8) UC to WB. An empty map on either side gives
  // no differences.
  while (i < before.size() && j < after.size()) {
    const uint64_t end = std::min(before[i].End, after[j].End);
    if (before[i].Before != after[j].Before) {
      // A map may list two touching spans of one type; without this test a single change across
      // them would be reported in pieces.
      if (!out.empty() && out.back().End == at && out.back().Before == before[i].Before &&
          out.back().After == after[j].Before)
        out.back().End = end;
      else
        out.push_back({at, end, before[i].Before, after[j].Before});
    }
    at = end;
    // Spans that end together are both left behind; otherwise the longer one stays, to be compared
    // with the other map's next span.
    if (before[i].End == end) ++i;
    if (after[j].End == end) ++j;
  }
  return out;
}

std::string Range(uint64_t base, uint64_t end) {
  return "[" + Hex(base) + ", " + Hex(end) + ")";
}

bool Usable(const MtrrRegisterImage &image) {
  return image.CpuidMtrrFeature && image.HasCap && image.VariableCount() != 0 &&
         CapHasFixed(image.Cap);
}

// Meant for an image that Usable rejects. It tests the same conditions in the same order but
// returns the last one untested, so a usable image would be reported as having FIX clear.
std::string WhyUnusable(const MtrrRegisterImage &image) {
  if (!image.CpuidMtrrFeature) return "CPUID 01H EDX bit 12 clear";
  if (!image.HasCap) return "no IA32_MTRRCAP";
  if (image.VariableCount() == 0) return "IA32_MTRRCAP.VCNT is 0";
  return "IA32_MTRRCAP.FIX clear";
}

// The valid bit in the mask register alone decides; the contents of the base register play no
// part.
unsigned PairsInUse(const MtrrRegisterImage &image) {
  return unsigned(std::count_if(image.Variable.begin(), image.Variable.end(),
                                [](const MtrrPair &p) { return PhysMaskValid(p.Mask); }));
}

// The registers without the processor number, to compare processors.
MtrrRegisterImage Registers(MtrrRegisterImage image) {
  // The parameter is a copy, so the caller's image keeps its number while == no longer sees a
  // difference in it.
  image.Processor = 0;
  return image;
}

// Type 6 is WB. A change from 0 to 6 is the rebuild, 6 to 6 keeps WB, 0 to 0 keeps the captured
// default for lack of pairs, and a change such as 6 to 0 falls through to kNoReason.
std::string DefaultReason(const MtrrRegisterImage &before, const MtrrRegisterImage &after) {
  const uint64_t was = DefTypeDefault(before.DefType), now = DefTypeDefault(after.DefType);
  const std::string name = MtrrTypeShortName(now);
  if (now == 6 && was != 6) return "default type WB: the layout is rebuilt over a WB default";
  if (now == was && now == 6) return "default type WB, the captured default";
  if (now == was)
    return "default type " + name +
           ", the captured default: a layout over a WB default needs more "
           "than the " +
           std::to_string(after.VariableCount()) + " variable pairs";
  return "default type " + name + ": " + kNoReason;
}

// ---- The registers, one row each ------------------------------------------------------

enum class MtrrRegisterKind { DefType, Fixed, Pair };
struct Register {
  MtrrRegisterKind kind;
  unsigned index;
};

std::vector<Register> AllRegisters(const MtrrRegisterImage &a, const MtrrRegisterImage &b) {
  std::vector<Register> out = {{MtrrRegisterKind::DefType, 0}};
  for (unsigned k = 0; k < kMtrrFixedRegisters.size(); ++k)
    out.push_back({MtrrRegisterKind::Fixed, k});
  const size_t pairs = std::max(a.Variable.size(), b.Variable.size());
  for (unsigned n = 0; n < pairs; ++n) out.push_back({MtrrRegisterKind::Pair, n});
  return out;
}

// A pair the image lacks reads as zeros, whose valid bit is clear, and so counts as not in use.
MtrrPair PairOf(const MtrrRegisterImage &image, unsigned n) {
  return n < image.Variable.size() ? image.Variable[n] : MtrrPair{};
}

MtrrPair ValueOf(const MtrrRegisterImage &image, Register r) {
  switch (r.kind) {
    case MtrrRegisterKind::DefType:
      return {image.DefType, 0};
    case MtrrRegisterKind::Fixed:
      return {image.HasFixed ? image.Fixed[r.index] : 0, 0};
    case MtrrRegisterKind::Pair:
      return PairOf(image, r.index);
  }
  return {};
}

std::string NameOf(Register r) {
  switch (r.kind) {
    case MtrrRegisterKind::DefType:
      return "IA32_MTRR_DEF_TYPE";
    case MtrrRegisterKind::Fixed:
      return kMtrrFixedRegisters[r.index].Name;
    case MtrrRegisterKind::Pair:
      return "variable pair " + std::to_string(r.index);
  }
  return {};
}

// A WB default with both enables set gives "default WB, FE, E"; a clear enable bit is simply left
// out.
std::string DefTypeShort(uint64_t defType) {
  return "default " + MtrrTypeShortName(DefTypeDefault(defType)) +
         (DefTypeFixedEnabled(defType) ? ", FE" : "") + (DefTypeEnabled(defType) ? ", E" : "");
}

// A pair with the valid bit clear but other bits set gets a longer text than an all-zero one,
// which explains the nonzero values shown beside it.
std::string PairText(const MtrrPair &pair, unsigned width) {
  if (PhysMaskValid(pair.Mask)) return sim::mtrr::DescribePair({pair.Base, pair.Mask}, width);
  return pair.Base == 0 && pair.Mask == 0 ? "not in use" : "not in use (valid bit clear)";
}

json Decoded(const MtrrRegisterImage &image, Register r) {
  const MtrrPair v = ValueOf(image, r);
  switch (r.kind) {
    case MtrrRegisterKind::DefType:
      return {{"value", Hex(v.Base, kMtrrRegisterDigits)}, {"text", DefTypeShort(v.Base)}};
    case MtrrRegisterKind::Fixed:
      return {{"value", Hex(v.Base, kMtrrRegisterDigits)},
              {"text", MtrrFixedRunsText(r.index, v.Base)}};
    case MtrrRegisterKind::Pair:
      return {{"base", Hex(v.Base, kMtrrRegisterDigits)},
              {"mask", Hex(v.Mask, kMtrrRegisterDigits)},
              {"text", PairText(v, image.AddressBits)}};
  }
  return {};
}

// ---- Reasons ---------------------------------------------------------------------------

// Why the registers of one processor changed: its images, its maps and the board.
class Reasons {
 public:
  // The images are kept by reference and must outlive this object, while the maps are owned. The
  // masks of the image before serve for the pairs of both images. They and the old map must be set
  // before the body runs, because TypeOfBase reads them.
  Reasons(const MtrrRegisterImage &before, const MtrrRegisterImage &after, Map beforeMap,
          Map afterMap, const std::optional<MtrrBoardInputs> &inputs)
      : before_(before),
        after_(after),
        beforeMap_(std::move(beforeMap)),
        afterMap_(std::move(afterMap)),
        masks_(MasksOf(before)) {
    // Without board inputs the aperture, top window, limit and HOB members keep their defaults,
    // and MapReason then gives kNoReason for whatever change it is asked about.
    if (!inputs) return;
    // The retypes match a pair by its base and by the type the processor gives that base.
    for (const MtrrPair &pair : before.Variable) {
      const uint64_t base = PhysBaseAddress(pair.Base, masks_);
      // The low bits of a PCI base register are flags, so the register is cut to its frame bits
      // before the compare. The first matching pair fixes the aperture and its length; a later one
      // at the same base does not replace it.
      if (inputs->GraphicsBar && !aperture_ && base == (*inputs->GraphicsBar & masks_.FrameMask) &&
          TypeOfBase(pair) == "WC")
        aperture_ = Span{base, base + PhysMaskLength(pair.Mask, masks_), {}, {}};
      // Base and type settle this; the length of the pair plays no part.
      if (base == kTopWindowBase && TypeOfBase(pair) == "WP") topWindow_ = true;
    }
    limit_ = UpperMemoryLimit(*inputs);
    // A limit of 0x480000000 (18 GiB) gives 0x800000000 (32 GiB), and a power of two stays as it
    // is. A limit of 0 gives 1, which no span above 4 GiB can fit under, so Extended then fails.
    top_ = std::bit_ceil(std::max<uint64_t>(*limit_, 1));
    // An absent ApertureConfig compares unequal to 1, so a missing HOB and one with another value
    // are treated alike.
    apertureHob_ = inputs->ApertureConfig == 1;
  }

  // Every span whose type changed, with its reason.
  json MapChanges() const {
    // Starting from an explicit array gives [] when nothing differs; a default json would be null.
    json out = json::array();
    for (const Span &c : MapDifferences(beforeMap_, afterMap_))
      out.push_back({{"base", Hex(c.Base)},
                     {"end", Hex(c.End)},
                     {"before", c.Before},
                     {"after", c.After},
                     {"reason", MapReason(c)}});
    return out;
  }

  std::string Of(Register r) const {
    switch (r.kind) {
      case MtrrRegisterKind::DefType: {
        std::string reason = DefaultReason(before_, after_);
        const uint64_t enables = kMtrrDefTypeE | kMtrrDefTypeFe;
        if ((after_.DefType & enables) == enables && (before_.DefType & enables) != enables)
          reason += "; E and FE set as the update ends";
        return reason;
      }
      case MtrrRegisterKind::Fixed:
        return FixedReason(r.index);
      case MtrrRegisterKind::Pair:
        return PairReason(PairOf(before_, r.index), PairOf(after_, r.index));
    }
    return kNoReason;
  }

 private:
  // The effective map comes first because another range over the base can give it a type other
  // than the pair's own. The pair's type field serves only when the map is empty or does not reach
  // the address.
  std::string TypeOfBase(const MtrrPair &pair) const {
    const std::string type = TypeAt(beforeMap_, PhysBaseAddress(pair.Base, masks_));
    return type.empty() ? MtrrTypeShortName(PhysBaseType(pair.Base)) : type;
  }

  // The end is held against the rounded limit: with a limit of 18 GiB, the span [4 GiB, 32 GiB)
  // still counts as extended.
  bool Extended(uint64_t base, uint64_t end) const {
    return limit_ && base >= k4GiB && end <= top_;
  }

  // The first match wins, so a WC aperture inside [256 GiB, 512 GiB) is explained as the graphics
  // aperture even when the HOB asks for UC there. A span must lie wholly within a window; one that
  // passes either edge is not put down to it.
  std::string MapReason(const Span &c) const {
    auto inside = [&](uint64_t base, uint64_t end) { return base <= c.Base && c.End <= end; };
    if (aperture_ && c.Before == "WC" && c.After == "UC" && inside(aperture_->Base, aperture_->End))
      return "the graphics aperture at " + Hex(aperture_->Base) +
             " (00:02.0 offset 0x18) is made UC: a register made it WC";
    if (topWindow_ && c.Before == "WP" && c.After == "UC" && inside(kTopWindowBase, k4GiB))
      return "the top 16 MiB below 4 GiB are made UC: a register made them WP";
    if (apertureHob_ && c.After == "UC" && inside(kApertureWindowBase, kApertureWindowEnd))
      return "the aperture window [256 GiB, 512 GiB) is made UC: the aperture configuration HOB "
             "asks for it (payload byte 0 is 1)";
    if (c.After == "WB" && Extended(c.Base, c.End)) return ExtensionText();
    return kNoReason;
  }

  // Reads limit_ without a check, so it may be called only where Extended has held, which implies
  // a limit.
  std::string ExtensionText() const {
    std::string text =
        "WB extended above 4 GiB to the host bridge's upper memory limit " + Hex(*limit_);
    if (top_ != *limit_) text += " (rounded up to a power of two, " + Hex(top_) + ")";
    return text;
  }

  std::string FixedReason(unsigned index) const {
    const MtrrFixedRegister &row = kMtrrFixedRegisters[index];
    // The end is exclusive: eight lanes of 64 KiB from address 0 give [0, 0x80000). The cast makes
    // the product 64 bits wide.
    const uint64_t end = row.First + uint64_t(kMtrrFixedLanes) * row.Unit;
    for (const Span &c : MapDifferences(beforeMap_, afterMap_))
      if (c.Base < end && row.First < c.End && MapReason(c) != kNoReason) return MapReason(c);
    return std::string(kNoReason) + " (the computation keeps the fixed registers as captured)";
  }

  // Types 1 and 5 are WC and WP. The old and the new contents can each add a part: a WC pair over
  // the aperture that becomes invalid is reported as removed and as freed. A pair invalid both
  // before and after, where only other bits changed, gets no part and ends as kNoReason.
  std::string PairReason(const MtrrPair &was, const MtrrPair &now) const {
    std::vector<std::string> parts;
    if (PhysMaskValid(was.Mask)) {
      const uint64_t base = PhysBaseAddress(was.Base, masks_);
      const uint64_t type = PhysBaseType(was.Base);
      if (aperture_ && base == aperture_->Base && type == 1)
        parts.push_back("WC over the graphics aperture removed: the aperture is made UC");
      else if (topWindow_ && base == kTopWindowBase && type == 5)
        parts.push_back("WP over the top 16 MiB below 4 GiB removed: they are made UC");
    }
    if (PhysMaskValid(now.Mask))
      parts.push_back(NewPairReason(now));
    else if (PhysMaskValid(was.Mask))
      parts.push_back("freed: the layout recomputed from the range map needs " +
                      std::to_string(PairsInUse(after_)) + " pairs");
    std::string text;
    for (const std::string &part : parts) text += (text.empty() ? "" : "; ") + part;
    return text.empty() ? kNoReason : text;
  }

  std::string NewPairReason(const MtrrPair &pair) const {
    const uint64_t base = PhysBaseAddress(pair.Base, masks_);
    const uint64_t end = base + PhysMaskLength(pair.Mask, masks_);
    const std::string type = MtrrTypeShortName(PhysBaseType(pair.Base));
    std::string text = "the layout is recomputed from the range map";
    // The run of the pair's type in the map that holds the pair's span.
    uint64_t runBase = base, runEnd = end;
    // Stays true only if each map span that overlaps the pair has the pair's type. With no map at
    // all it is false, and the text then claims nothing about the map.
    bool covered = !afterMap_.empty();
    for (const Span &s : afterMap_) {
      if (s.End <= base || s.Base >= end) continue;
      if (s.Before != type) covered = false;
    }
    if (covered) {
      for (auto it = afterMap_.begin(); it != afterMap_.end(); ++it) {
        // A span is skipped when its type differs or a gap parts it from the run; touching is
        // enough to join. For a WB pair over [4, 8) in a map with WB over [0, 16), the run becomes
        // [0, 16) and the text says the pair is part of it.
        if (it->Before != type || it->End < runBase || it->Base > runEnd) continue;
        runBase = std::min(runBase, it->Base);
        runEnd = std::max(runEnd, it->End);
      }
      text += (runBase == base && runEnd == end ? ": it holds " : ": it is part of ") + type + " " +
              Range(runBase, runEnd) + " of the map";
    } else if (!afterMap_.empty()) {
      text += ": " + type + " " + Range(base, end) +
              ", with pairs of higher precedence over part of it";
    }
    text += ", over default " + MtrrTypeShortName(DefTypeDefault(after_.DefType));
    // The extension and the HOB's window, where the map changed under the pair for them.
    for (const Span &c : MapDifferences(beforeMap_, afterMap_))
      if (c.Base < end && base < c.End && c.After == type && MapReason(c) != kNoReason)
        text += "; " + MapReason(c);
    // A window that was UC before shows no map change, so the loop above cannot name the HOB; this
    // test covers a pair lying wholly inside the window.
    if (type == "UC" && apertureHob_ && base >= kApertureWindowBase && end <= kApertureWindowEnd &&
        TypeAt(beforeMap_, base) == "UC")
      text += "; the aperture configuration HOB asks for UC there too";
    return text;
  }

  const MtrrRegisterImage &before_, &after_;
  Map beforeMap_, afterMap_;
  AddressMasks masks_;
  std::optional<Span> aperture_;  // the WC pair at the graphics aperture's base, before
  bool topWindow_ = false;        // a pair made the top 16 MiB below 4 GiB WP
  // Set whenever board inputs were given, even to 0, so its presence also tells Extended that the
  // limit is known.
  std::optional<uint64_t> limit_;
  uint64_t top_ = 0;  // the smallest power of two not below the limit
  bool apertureHob_ = false;
};

json Row(Register r, const MtrrRegisterImage &before, const MtrrRegisterImage &after,
         std::string reason) {
  return {{"register", NameOf(r)},
          {"before", Decoded(before, r)},
          {"after", Decoded(after, r)},
          {"reason", std::move(reason)}};
}

// Processors whose registers were the same before and are the same after, processor 0's first.
std::vector<std::vector<size_t>> GroupProcessors(const std::vector<MtrrRegisterImage> &before,
                                                 const std::vector<MtrrRegisterImage> &after) {
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    // Both the old and the new registers must match, so two processors that end alike but started
    // differently fall into separate groups. Comparing with the group's first member is enough, as
    // the others equal it.
    auto same = [&](const std::vector<size_t> &g) {
      return Registers(before[g[0]]) == Registers(before[i]) &&
             Registers(after[g[0]]) == Registers(after[i]);
    };
    auto it = std::find_if(groups.begin(), groups.end(), same);
    if (it == groups.end())
      groups.push_back({i});
    else
      it->push_back(i);
  }
  return groups;
}

// Reads the whole group through its first member. The group of processor 0 lists its changes with
// the reasons in `first`; a group that ends like processor 0 lists only where its story differs; a
// group that ends otherwise lists all its changes with its own reasons and a note.
json GroupJson(const std::vector<MtrrRegisterImage> &before,
               const std::vector<MtrrRegisterImage> &after, const std::vector<size_t> &members,
               const Reasons &first, const json &beforeState, const json &afterState,
               const std::optional<MtrrBoardInputs> &inputs) {
  const size_t p = members[0];
  std::vector<unsigned> numbers;
  // Members are indices into the images, while the table shows the numbers the processors carry.
  for (size_t i : members) numbers.push_back(after[i].Processor);
  json rows = json::array();
  const bool agrees = Registers(after[p]) == Registers(after[0]);
  const bool differencesOnly = p != 0 && agrees;
  const std::string who = MtrrProcessorList(numbers);
  const Reasons own(before[p], after[p], MapOf(beforeState["processors"][p]),
                    MapOf(afterState["processors"][p]), inputs);
  for (Register r : AllRegisters(before[p], after[p])) {
    const MtrrPair was = ValueOf(before[p], r), now = ValueOf(after[p], r);
    if (differencesOnly) {
      // A register with the same old and new value as on processor 0 already has its row in the
      // first group. If processor 0 went from A to B, a processor that went from C to B is told to
      // agree now, and one that held B throughout is told unchanged.
      if (was == ValueOf(before[0], r) && now == ValueOf(after[0], r)) continue;
      rows.push_back(Row(r, before[p], after[p],
                         was == now
                             ? "unchanged: " + who + " already held what processor 0 now holds"
                             : who + " now agrees with processor 0: every processor loads "
                                     "the boot processor's registers"));
    } else if (!(was == now)) {
      rows.push_back(Row(r, before[p], after[p], (p == 0 ? first : own).Of(r)));
    }
  }
  json group = {
      {"processors", numbers}, {"differences_only", differencesOnly}, {"registers", rows}};
  if (!agrees) group["note"] = who + " differs from processor 0 after Ready to Boot";
  return group;
}

// With four processors all changed and number 2 different at first, this gives "reprogrammed on
// processors 0-3; all 4 processors agree (before, processor 2 differed)". A lone processor gets no
// word on agreement.
std::string StatusText(const std::vector<MtrrRegisterImage> &before,
                       const std::vector<MtrrRegisterImage> &after,
                       const std::vector<unsigned> &changed) {
  const MtrrAgreement was = CompareMtrrImages(before), now = CompareMtrrImages(after);
  std::string text = "reprogrammed on " + MtrrProcessorList(changed);
  std::vector<unsigned> unchanged, differ;
  for (size_t i = 0; i < after.size(); ++i)
    if (std::find(changed.begin(), changed.end(), after[i].Processor) == changed.end())
      unchanged.push_back(after[i].Processor);
  if (!unchanged.empty()) text += "; " + MtrrProcessorList(unchanged) + " unchanged";
  for (const auto &d : now.Differ) differ.push_back(d.Processor);
  if (!differ.empty()) {
    text += "; " + MtrrProcessorList(differ) +
            (differ.size() == 1 ? " still differs" : " still differ") + " from processor 0";
  } else if (after.size() > 1) {
    text += "; all " + std::to_string(after.size()) + " processors agree";
    std::vector<unsigned> before0;
    for (const auto &d : was.Differ) before0.push_back(d.Processor);
    if (!before0.empty()) text += " (before, " + MtrrProcessorList(before0) + " differed)";
  }
  return text;
}

void RowText(std::ostream &out, const json &row) {
  auto side = [](const json &v) {
    return v.contains("value") ? Hex(HexNumber(v["value"])) + " (" + StringOf(v["text"]) + ")"
                               : StringOf(v["text"]);
  };
  out << "    " << StringOf(row["register"]) << ": " << side(row["before"]) << " -> "
      << side(row["after"]) << "\n      " << StringOf(row["reason"]) << "\n";
}

}  // namespace

// The all-ones value of an absent function gives 0x7FFFF00000, 1 MiB below 512 GiB, which Reasons
// then rounds up to 512 GiB.
uint64_t UpperMemoryLimit(const MtrrBoardInputs &inputs) {
  return inputs.UpperMemoryLimitRegister & kUpperLimitBits;
}

json MtrrReadyToBootStatus(const std::vector<MtrrRegisterImage> &before,
                           const std::vector<MtrrRegisterImage> &after,
                           const std::vector<uint64_t> &writes) {
  if (before.empty() || after.empty())
    return {{"result", "not captured"},
            {"text", "the boot ended before Ready to Boot: no registers captured"}};
  std::vector<unsigned> changed;
  // Images are matched by index up to the shorter list, and processors beyond it are not examined.
  for (size_t i = 0; i < before.size() && i < after.size(); ++i)
    if (!(Registers(before[i]) == Registers(after[i]))) changed.push_back(after[i].Processor);
  if (!changed.empty())
    return {{"result", "reprogrammed"}, {"text", StatusText(before, after, changed)}};
  // From here no register differs, and the first fitting cause is named. A nonzero count shows
  // that equal values were rewritten; next come unusable MTRRs on processor 0; a list of zeros
  // shows that nothing was written. An empty list means the writes are unknown, so the last text
  // leaves both possibilities open.
  std::string text = "no register changed: ";
  const bool written = std::any_of(writes.begin(), writes.end(), [](uint64_t n) { return n != 0; });
  if (written)
    text += "the MTRRs were rewritten with the values they held";
  else if (!Usable(before[0]))
    text += "no usable MTRRs on processor 0 (" + WhyUnusable(before[0]) + ")";
  else if (!writes.empty())
    text += "no MTRR was written at Ready to Boot (the computation did not run, or failed)";
  else
    text += "the computation failed, so it wrote nothing, or the registers already held its layout";
  return {{"result", "unchanged"}, {"text", text}};
}

json MtrrChangesJson(const std::vector<MtrrRegisterImage> &before,
                     const std::vector<MtrrRegisterImage> &after, const json &beforeState,
                     const json &afterState, const std::optional<MtrrReadyToBootFacts> &facts) {
  json changes = {
      {"status",
       MtrrReadyToBootStatus(before, after, facts ? facts->MtrrWrites : std::vector<uint64_t>{})}};
  std::optional<MtrrBoardInputs> inputs;
  if (facts) inputs = facts->Board;
  // Both image lists have at least one entry past this point, because an empty one gives "not
  // captured"; the uses of index 0 below depend on it.
  if (changes["status"]["result"] != "reprogrammed") return changes;
  const MtrrRegisterImage &b0 = before[0], &a0 = after[0];
  // Shared by the map changes and by the group of processor 0, so both give the same reasons for
  // one change.
  const Reasons first(b0, a0, MapOf(beforeState["processors"][0]),
                      MapOf(afterState["processors"][0]), inputs);
  changes["default_type"] = {{"before", MtrrTypeShortName(DefTypeDefault(b0.DefType))},
                             {"after", MtrrTypeShortName(DefTypeDefault(a0.DefType))},
                             {"reason", DefaultReason(b0, a0)}};
  changes["pairs_in_use"] = {
      {"before", PairsInUse(b0)}, {"after", PairsInUse(a0)}, {"vcnt", a0.VariableCount()}};
  // Only when both maps are known (not left out, not too fragmented to compute).
  if (!MapOf(beforeState["processors"][0]).empty() && !MapOf(afterState["processors"][0]).empty())
    changes["memory_map"] = first.MapChanges();
  json groups = json::array();
  for (const auto &members : GroupProcessors(before, after))
    groups.push_back(GroupJson(before, after, members, first, beforeState, afterState, inputs));
  changes["groups"] = groups;
  return changes;
}

std::string MtrrChangesText(const json &changes) {
  std::ostringstream out;
  out << "  " << StringOf(changes["status"]["text"]) << "\n";
  if (StringOf(changes["status"]["result"]) != "reprogrammed") return out.str();
  out << "  " << StringOf(changes["default_type"]["reason"]) << "\n";
  const json &pairs = changes["pairs_in_use"];
  out << "  variable pairs in use: " << pairs["before"].get<unsigned>() << " -> "
      << pairs["after"].get<unsigned>() << " of " << pairs["vcnt"].get<unsigned>() << "\n";
  if (changes.contains("memory_map")) {
    out << "  effective memory map of processor 0, before -> after:\n";
    if (changes["memory_map"].empty()) out << "    no change\n";
    for (const json &c : changes["memory_map"])
      out << "    " << Range(HexNumber(c["base"]), HexNumber(c["end"])) << " "
          << StringOf(c["before"]) << " -> " << StringOf(c["after"]) << ": "
          << StringOf(c["reason"]) << "\n";
  }
  for (const json &group : changes["groups"]) {
    std::vector<unsigned> numbers = group["processors"].get<std::vector<unsigned>>();
    out << "  registers of " << MtrrProcessorList(numbers);
    if (group["differences_only"].get<bool>()) out << ": as on processor 0, and";
    if (group.contains("note")) out << " (" << StringOf(group["note"]) << ")";
    out << ":\n";
    if (group["registers"].empty()) out << "    none changed\n";
    for (const json &row : group["registers"]) RowText(out, row);
  }
  return out.str();
}

}  // namespace sim::report
