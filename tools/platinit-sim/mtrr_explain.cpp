#include "tools/platinit-sim/mtrr_explain.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "driver/mtrr/layout_search.h"
#include "driver/mtrr/range_map.h"
#include "driver/mtrr/ready_to_boot.h"
#include "driver/mtrr/register_access.h"
#include "sim/machine/mtrr_model.h"
#include "sim/mtrr/svg.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"

namespace tool::mtrr {

namespace {

using sim::mtrr::SizeText;
using sim::report::Hex;
using sim::report::StatusName;

constexpr unsigned kMinWidth = 32, kMaxWidth = 52;
constexpr unsigned kReferenceWidth = 39;  // the reference board's processor
// Room for any plan: the working map has at most 66 spans, and no block of at most 255
// vertices emits more registers than that.
constexpr UINT32 kUnboundedPlan = 1u << 15;
// How many changes a retry may stack up (width, then pairs, then scratch, and one spare).
constexpr int kMaxRetryRounds = 4;

// A rule that refused a run, and the input that gets past it (none: no option does).
struct Cause {
  Cause() = default;
  Cause(EFI_STATUS status, std::string text) : Status(status), Text(std::move(text)) {}
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Text;
  std::optional<PlanInput> Fix;
};

std::string Span(uint64_t base, uint64_t end) {
  return "[" + Hex(base) + ", " + Hex(end) + ")";
}

std::string Named(const PlanRequest &r) {
  return "request '" + r.Text + "'";
}

// Address bits needed to reach the end of [base, base + length); 65 past 2^64.
unsigned WidthFor(uint64_t base, uint64_t length) {
  if (length > UINT64_MAX - base) return 65;
  const uint64_t end = base + length;
  unsigned w = 0;
  while (w < 64 && (1ull << w) < end) ++w;
  return w;
}

// ---- Request checks, in the driver's order ------------------------------------------

std::string WidthText(unsigned width) {
  const uint64_t top = 1ull << width;
  return "the " + std::to_string(width) + "-bit physical address width, whose addresses end at " +
         Hex(top) + " (" + SizeText(top) + ")";
}

// The input with a width that holds every request, when one exists.
std::optional<PlanInput> WiderInput(const PlanInput &in, std::string &text) {
  unsigned need = kMinWidth;
  for (const PlanRequest &r : in.Requests)
    need = std::max(need, WidthFor(r.Range.Base, r.Range.Length));
  if (need > kMaxWidth) {
    text += "; no width up to " + std::to_string(kMaxWidth) + " bits holds it";
    return std::nullopt;
  }
  text += "; --width " + std::to_string(need) + " holds it";
  if (need <= kReferenceWidth)
    text += " (--width " + std::to_string(kReferenceWidth) + ", the reference board, does too)";
  else
    text += " (the reference board has " + std::to_string(kReferenceWidth) + " bits, " +
            SizeText(1ull << kReferenceWidth) + ")";
  PlanInput wider = in;
  wider.Width = need;
  return wider;
}

std::optional<Cause> RequestCause(const PlanInput &in) {
  const uint64_t top = 1ull << in.Width;
  for (const PlanRequest &r : in.Requests) {
    const uint64_t base = r.Range.Base, length = r.Range.Length;
    if (length == 0)
      return Cause{EFI_INVALID_PARAMETER,
                   Named(r) + ": its length is 0; a request covers at least one 4 KiB page"};
    if (base % 0x1000 != 0)
      return Cause{EFI_UNSUPPORTED, Named(r) + ": base " + Hex(base) +
                                        " is not a multiple of 4 KiB, the page every MTRR "
                                        "gives its type to"};
    if (base >= top || length > top - base) {
      Cause c{EFI_UNSUPPORTED, Named(r)};
      if (base >= top)
        c.Text += ": base " + Hex(base) + " lies beyond " + WidthText(in.Width);
      else if (length > UINT64_MAX - base)
        c.Text += ": it ends past 2^64";
      else
        c.Text += ": it ends at " + Hex(base + length) + " (" + SizeText(base + length) +
                  "), beyond " + WidthText(in.Width);
      c.Fix = WiderInput(in, c.Text);
      return c;
    }
    if ((base + length) % 0x1000 != 0)
      return Cause{EFI_UNSUPPORTED, Named(r) + ": it ends at " + Hex(base + length) +
                                        ", not a multiple of 4 KiB, the page every MTRR "
                                        "gives its type to"};
  }
  return std::nullopt;
}

// ---- The variable registers ----------------------------------------------------------

// What the layout of the requests takes, worked out with the driver's map and search.
struct LayoutNeeds {
  std::optional<size_t> MapFull;     // the first request the working map has no room for
  EFI_STATUS Planned = EFI_SUCCESS;  // the search as the driver calls it (VCNT + 1 entries)
  uint64_t Scratch = 0;              // bytes the largest block needs (0: no block)
  uint64_t Vertices = 0;             // of that block
  std::optional<unsigned> Pairs;     // registers the layout takes; none when no search finishes
};

// The search's own size rule run backwards: the vertices of a block that needs `bytes`.
uint64_t VerticesFor(uint64_t bytes) {
  uint64_t n = 0;
  while (LayoutScratchSize(n) < bytes) ++n;
  return n;
}

// The driver's working map for requests on an empty settings value (no variable pairs to
// overlay), planned three times: as the driver does, without scratch to learn the need, and
// with that need and an unbounded list to learn the pairs.
LayoutNeeds AnalyseLayout(const PlanInput &in) {
  LayoutNeeds needs;
  const AddressMasks masks = AddressMasksForWidth(in.Width);
  TypedRange map[kWorkingMapCapacity];
  UINT64 count = 1;
  map[0] = {0, masks.WidthMask + 1, in.DefaultType};
  SetRangeType(map, kWorkingMapCapacity, &count, 0, kFixedMtrrLimit, kMemoryTypeUc);
  bool changed = false;
  for (size_t i = 0; i < in.Requests.size(); ++i) {
    UINT64 base = in.Requests[i].Range.Base, length = in.Requests[i].Range.Length;
    if (base < kFixedMtrrLimit) {
      if (base + length <= kFixedMtrrLimit) continue;
      length -= kFixedMtrrLimit - base;
      base = kFixedMtrrLimit;
    }
    const EFI_STATUS status =
        SetRangeType(map, kWorkingMapCapacity, &count, base, length, in.Requests[i].Range.Type);
    if (status == EFI_OUT_OF_RESOURCES) {
      needs.MapFull = i;
      return needs;
    }
    changed = changed || status == EFI_SUCCESS;
  }
  if (!changed) {
    needs.Pairs = 0;
    return needs;
  }
  const UINT64 zeroAlignment = 1ull << HighestSetBit(masks.WidthMask);
  std::vector<TypedRange> planned(kUnboundedPlan);
  UINT32 plannedCount = 0;
  const auto plan = [&](std::vector<uint8_t> &scratch, UINT32 capacity) {
    std::vector<TypedRange> work(map, map + count);  // the search trims the map it walks
    UINT64 size = scratch.size();
    const EFI_STATUS status = PlanVariableRegisters(
        in.DefaultType, zeroAlignment, work.data(), count,
        scratch.empty() ? nullptr : scratch.data(), &size, planned.data(), capacity, &plannedCount);
    if (status == EFI_BUFFER_TOO_SMALL) {
      needs.Scratch = size;
      needs.Vertices = VerticesFor(size);
    }
    return status;
  };
  std::vector<uint8_t> given(in.Scratch), none;
  needs.Planned = plan(given, in.Vcnt + 1);
  EFI_STATUS status = plan(none, kUnboundedPlan);
  if (status == EFI_BUFFER_TOO_SMALL && needs.Vertices <= kMaxLayoutVertices) {
    std::vector<uint8_t> enough(needs.Scratch);
    status = plan(enough, kUnboundedPlan);
  }
  if (status != EFI_SUCCESS) return needs;
  // The fixed registers describe [0, 1 MiB); the driver drops the plan's register for it.
  const auto fixedRange =
      std::find_if(planned.begin(), planned.begin() + plannedCount,
                   [](const TypedRange &r) { return r.Base == 0 && r.Length == kFixedMtrrLimit; });
  needs.Pairs = plannedCount - (fixedRange != planned.begin() + plannedCount ? 1 : 0);
  return needs;
}

std::string BlockText(const LayoutNeeds &needs) {
  const std::string v = std::to_string(needs.Vertices);
  return "a block of the map with " + v + " vertices (32 bytes each and " + v + " x " + v +
         " edge weights)";
}

std::string TooLargeText(const LayoutNeeds &needs) {
  return BlockText(needs) + ", but the search solves blocks of at most " +
         std::to_string(kMaxLayoutVertices) +
         " vertices: the spans start and end on too many small power-of-two boundaries";
}

std::optional<Cause> PairsCause(const PlanInput &in, const LayoutNeeds &needs) {
  const std::string has =
      "the processor has " + std::to_string(in.Vcnt) + " (--vcnt " + std::to_string(in.Vcnt) + ")";
  if (!needs.Pairs)
    return Cause{EFI_OUT_OF_RESOURCES, "the layout takes more variable register pairs than " + has +
                                           ", and " + TooLargeText(needs)};
  Cause c{EFI_OUT_OF_RESOURCES, "the layout takes " + std::to_string(*needs.Pairs) +
                                    " variable register pairs and " + has};
  if (*needs.Pairs > kMtrrMaxVariablePairs) {
    c.Text += "; no processor here has more than " + std::to_string(kMtrrMaxVariablePairs);
  } else {
    c.Fix = in;
    c.Fix->Vcnt = *needs.Pairs;
  }
  return c;
}

std::optional<Cause> VariableCause(const PlanInput &in) {
  const LayoutNeeds needs = AnalyseLayout(in);
  if (needs.MapFull)
    return Cause{EFI_OUT_OF_RESOURCES, Named(in.Requests[*needs.MapFull]) +
                                           " cuts the memory map into more than " +
                                           std::to_string(kWorkingMapCapacity) +
                                           " spans, the most the driver's working map holds"};
  const bool tooLarge = needs.Vertices > kMaxLayoutVertices;
  if (needs.Planned == EFI_BUFFER_TOO_SMALL) {
    Cause c{EFI_BUFFER_TOO_SMALL, "the layout search needs " + std::to_string(needs.Scratch) +
                                      " bytes of scratch for " + BlockText(needs) +
                                      "; --scratch gave " + std::to_string(in.Scratch)};
    if (tooLarge) {
      c.Text = "the layout search asks for " + std::to_string(needs.Scratch) +
               " bytes of scratch for " + TooLargeText(needs) + "; no --scratch is enough";
    } else {
      c.Fix = in;
      c.Fix->Scratch = needs.Scratch;
    }
    return c;
  }
  if (needs.Planned == EFI_OUT_OF_RESOURCES && tooLarge && in.Scratch >= needs.Scratch)
    return Cause{EFI_OUT_OF_RESOURCES, "the layout search was given " + TooLargeText(needs) +
                                           "; no --scratch or --vcnt helps"};
  if (needs.Planned == EFI_OUT_OF_RESOURCES || (needs.Pairs && *needs.Pairs > in.Vcnt))
    return PairsCause(in, needs);
  return std::nullopt;
}

// ---- The fixed registers -------------------------------------------------------------

// "64 KiB in [0x0, 0x80000), 16 KiB in [0x80000, 0xC0000) and 4 KiB in [0xC0000, 0x100000)",
// from the register table.
std::string FixedUnitsText() {
  std::vector<std::string> parts;
  const auto &rows = sim::kMtrrFixedRegisters;
  for (size_t k = 0; k < rows.size();) {
    size_t end = k;
    while (end + 1 < rows.size() && rows[end + 1].Unit == rows[k].Unit) ++end;
    parts.push_back(SizeText(rows[k].Unit) + " in " +
                    Span(rows[k].First, rows[end].First + 8ull * rows[end].Unit));
    k = end + 1;
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return text;
}

const sim::MtrrFixedRegister &FixedRowAt(uint64_t address) {
  for (const auto &row : sim::kMtrrFixedRegisters)
    if (row.First <= address && address < row.First + 8ull * row.Unit) return row;
  return sim::kMtrrFixedRegisters.back();
}

// Where the part of [base, base + length) below 1 MiB leaves the units of the fixed
// register it lies in, described; and the nearest span on those units.
struct FixedMisfit {
  std::string Text;
  uint64_t Base = 0, End = 0;  // the span on units
};

std::optional<FixedMisfit> FindFixedMisfit(uint64_t base, uint64_t length) {
  if (base >= kFixedMtrrLimit) return std::nullopt;
  const auto unitText = [](const sim::MtrrFixedRegister &row) {
    return "a " + SizeText(row.Unit) + " unit of " + row.Name;
  };
  const uint64_t end = length > kFixedMtrrLimit - base ? kFixedMtrrLimit : base + length;
  const auto &first = FixedRowAt(base);
  const auto &last = FixedRowAt(end - 1);
  FixedMisfit misfit;
  misfit.Base = base - (base - first.First) % first.Unit;
  misfit.End = end + (last.Unit - (end - last.First) % last.Unit) % last.Unit;
  if (misfit.Base != base)
    misfit.Text = "base " + Hex(base) + " falls inside " + unitText(first);
  else if (misfit.End != end)
    misfit.Text = "it ends at " + Hex(end) + ", inside " + unitText(last);
  else
    return std::nullopt;
  return misfit;
}

std::string FixedRuleText() {
  return "below 1 MiB the fixed registers hold the memory types, in units of " + FixedUnitsText() +
         ", and a request must start and end on the units there";
}

std::optional<Cause> FixedCause(const PlanInput &in, const PlanRun &run) {
  for (size_t i = 0; i < in.Requests.size(); ++i) {
    const TypedRange &r = in.Requests[i].Range;
    const auto misfit = FindFixedMisfit(r.Base, r.Length);
    if (!misfit) continue;
    Cause c{EFI_UNSUPPORTED, Named(in.Requests[i]) + ": " + misfit->Text + "; " + FixedRuleText()};
    // The request widened to those units, offered once the driver has taken it.
    PlanInput aligned = in;
    const uint64_t end = std::max(misfit->End, r.Base + r.Length);
    PlanRequest &changed = aligned.Requests[i];
    changed.Range = {misfit->Base, end - misfit->Base, r.Type};
    changed.Text = Hex(misfit->Base) + ":" + Hex(end - misfit->Base) + ":" +
                   sim::mtrr::TypeName(uint8_t(r.Type));
    if (!EFI_ERROR(run(aligned).Status)) c.Text += "; " + changed.Text + " would be accepted";
    return c;
  }
  return std::nullopt;
}

// ---- Putting it together -------------------------------------------------------------

// The first rule, in the driver's order, that refuses `in`.
Cause FirstCause(const PlanInput &in, const PlanRun &run) {
  if (in.Vcnt == 0) {
    Cause c{EFI_UNSUPPORTED,
            "IA32_MTRRCAP.VCNT is 0 (--vcnt 0): the processor has no usable MTRRs"};
    c.Fix = in;
    c.Fix->Vcnt = 1;
    return c;
  }
  if (auto c = RequestCause(in)) return *c;
  bool aboveFixed = false;
  for (const PlanRequest &r : in.Requests)
    aboveFixed = aboveFixed || r.Range.Base + r.Range.Length > kFixedMtrrLimit;
  if (aboveFixed)
    if (auto c = VariableCause(in)) return *c;
  if (auto c = FixedCause(in, run)) return *c;
  return {};
}

// The options `to` changes from `from`, as typed on a command line.
std::string ChangedOptions(const PlanInput &from, const PlanInput &to) {
  std::string text;
  const auto add = [&text](const char *option, uint64_t value) {
    text += (text.empty() ? "" : " ") + std::string(option) + " " + std::to_string(value);
  };
  if (to.Width != from.Width) add("--width", to.Width);
  if (to.Vcnt != from.Vcnt) add("--vcnt", to.Vcnt);
  if (to.Scratch != from.Scratch) add("--scratch", to.Scratch);
  return text;
}

}  // namespace

Explanation ExplainPlan(const PlanInput &in, EFI_STATUS status, const PlanRun &run) {
  if (!EFI_ERROR(status)) return {};
  const Cause first = FirstCause(in, run);
  if (first.Status != status)
    return {"the driver answered " + StatusName(status) + " where these rules expect " +
                StatusName(first.Status) + (first.Text.empty() ? "" : " (" + first.Text + ")"),
            ""};
  // Follow the fixes until the driver accepts the input, or no option helps.
  Explanation e{first.Text, ""};
  std::optional<PlanInput> next = first.Fix;
  for (int round = 0; next && round < kMaxRetryRounds; ++round) {
    const RunResult result = run(*next);
    const std::string changed = ChangedOptions(in, *next);
    if (!EFI_ERROR(result.Status)) {
      e.Retry = changed;
      break;
    }
    const Cause then = FirstCause(*next, run);
    e.Reason += "; with " + changed + " it answers " + StatusName(result.Status) + ": " +
                (then.Status == result.Status ? then.Text : "for a reason these rules miss");
    next = then.Status == result.Status ? then.Fix : std::nullopt;
  }
  return e;
}

namespace {

std::string TypeOf(uint64_t defType) {
  return sim::mtrr::TypeName(uint8_t(defType & kMtrrDefTypeMask));
}

// A span of the captured map that the rebuild cannot hand to ApplyMemoryType. The map is
// the driver's own view: the variable pairs decoded and overlaid on the default type.
std::optional<std::string> CapturedSpanMisfit(const sim::mtrr::ReadyToBootScenario &board) {
  const AddressMasks masks = AddressMasksForWidth(board.AddressWidth);
  MtrrVariablePair pairs[kMtrrMaxVariablePairs] = {};
  for (size_t i = 0; i < board.Variable.size() && i < kMtrrMaxVariablePairs; ++i)
    pairs[i] = {board.Variable[i].Base, board.Variable[i].Mask};
  TypedRange ranges[kMtrrMaxVariablePairs];
  DecodeVariablePairs(pairs, board.Vcnt, masks.WidthMask, masks.FrameMask, ranges);
  TypedRange map[kReadyToBootMapCapacity];
  UINT64 count = 1;
  map[0] = {0, masks.WidthMask + 1, DefTypeDefault(board.DefType)};
  OverlayVariableRanges(ranges, board.Vcnt, map, kReadyToBootMapCapacity, &count);
  for (UINT64 i = 0; i < count; ++i)
    if (const auto misfit = FindFixedMisfit(map[i].Base, map[i].Length))
      return "the rebuild gives each span of the captured map its type, and " +
             Span(map[i].Base, map[i].Base + map[i].Length) + " " +
             sim::mtrr::TypeName(uint8_t(map[i].Type)) + " is refused: " + misfit->Text + "; " +
             FixedRuleText();
  return std::nullopt;
}

}  // namespace

Explanation ExplainReadyToBoot(const sim::mtrr::ReadyToBootScenario &board, EFI_STATUS status,
                               const ReadyToBootRun &run) {
  if (!EFI_ERROR(status)) return {};
  const std::string vcnt = "\"vcnt\": " + std::to_string(board.Vcnt);
  if (status == EFI_UNSUPPORTED && board.Vcnt == 0)
    return {vcnt + ": the processor has no usable MTRRs, so there is nothing to reprogram", ""};
  if (status == EFI_UNSUPPORTED && board.ApertureConfig == 1 &&
      board.AddressWidth < kReferenceWidth)
    return {"\"aperture_config\" asks for [256 GiB, 512 GiB) uncacheable, which lies beyond " +
                WidthText(board.AddressWidth) + "; the reference board has " +
                std::to_string(kReferenceWidth) + " bits",
            ""};
  if (status == EFI_UNSUPPORTED) {
    if (const auto misfit = CapturedSpanMisfit(board)) return {*misfit, ""};
    return {"ApplyMemoryType refused a span of the captured map while the layout was rebuilt", ""};
  }
  if (status == EFI_OUT_OF_RESOURCES) {
    Explanation e{
        "neither the layout with WB as the default type nor the one with the captured "
        "default type (" +
            TypeOf(board.DefType) + ") fits in " + vcnt,
        ""};
    // The fewest pairs that hold one of them, found by running the computation.
    for (unsigned pairs = board.Vcnt + 1; pairs <= kMtrrMaxVariablePairs; ++pairs) {
      sim::mtrr::ReadyToBootScenario more = board;
      more.Vcnt = pairs;
      const RunResult result = run(more);
      if (EFI_ERROR(result.Status)) continue;
      e.Reason += "; " + std::to_string(pairs) + " pairs hold the layout with default type " +
                  TypeOf(result.DefType);
      e.Retry = "\"vcnt\": " + std::to_string(pairs) + " in the file";
      return e;
    }
    e.Reason += "; not even " + std::to_string(kMtrrMaxVariablePairs) + " pairs hold either";
    return e;
  }
  if (status == EFI_BUFFER_TOO_SMALL)
    return {
        "a span of the rebuilt layout needs more scratch than the 16 KiB ApplyMemoryType "
        "brings",
        ""};
  return {"the computation answered " + StatusName(status), ""};
}

}  // namespace tool::mtrr
