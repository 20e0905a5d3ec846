// The MTRR part of the boot report: for every processor the fixed registers (raw and decoded
// per range), the variable pairs as base, size and type lines in the operating system's MTRR
// listing style, IA32_MTRR_DEF_TYPE decoded, and whether all processors agree. JSON for
// machines; the text is rendered from that JSON, so both always say the same.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine/mtrr_model.h"
#include "sim/report/mtrr_changes.h"

namespace sim::report {

// Digits of a register's contents in the section's JSON: a 64-bit MSR.
inline constexpr int kMtrrRegisterDigits = 16;

// "UC", "WC", "WT", "WP", "WB"; "?(0x02)" for encodings that are no memory type.
std::string MtrrTypeShortName(uint64_t type);
// "uncachable", "write-combining", "write-through", "write-protect", "write-back"; "?".
const char *MtrrTypeListingName(uint64_t type);

// One valid variable pair as a listing line:
// "reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back". The size is the
// span the mask selects (its lowest set bit within the address width); a mask that is not
// contiguous up to the top address bit is flagged at the end of the line.
std::string MtrrListingLine(unsigned slot, const MtrrPair &pair, unsigned addressBits);
// The listing lines of every valid pair, in slot order, each ending in a newline.
std::string MtrrVariableListing(const MtrrRegisterImage &image);

// "0xC06: default write-back, fixed ranges enabled (FE), MTRRs enabled (E)"
std::string MtrrDefTypeText(uint64_t defType);

// The runs of equal type of fixed register `index` (table order): "C0000-C0FFF WP, C1000-C7FFF UC".
std::string MtrrFixedRunsText(size_t index, uint64_t value);

// "processor 3", "processors 0, 1", "processors 0-2, 5".
std::string MtrrProcessorList(const std::vector<unsigned> &numbers);

// The registers in which each processor differs from processor 0 (the first image).
struct MtrrDifference {
  unsigned Processor = 0;
  std::vector<std::string> Registers;  // "IA32_MTRR_PHYSBASE1", ..., "address width"
};
struct MtrrAgreement {
  bool AllAgree = true;
  std::vector<MtrrDifference> Differ;
};
MtrrAgreement CompareMtrrImages(const std::vector<MtrrRegisterImage> &images);

// The register image built from (MSR number, value) pairs of every MTRR MSR a processor has
// (the form a boot capture keeps); the address width is not among the MSRs.
MtrrRegisterImage MtrrImageFromMsrs(unsigned processor,
                                    const std::vector<std::pair<uint32_t, uint64_t>> &msrs,
                                    unsigned addressBits);

// The effective memory map of an image comes from outside the report: EffectiveMap returns
// it as a JSON array of {"base": "0x…", "end": "0x…" (exclusive), "type": "WB"} in address
// order; an exception it throws is shown as {"error": "…"}. Unset: the map is left out.
struct MtrrMapViews {
  std::function<nlohmann::json(const MtrrRegisterImage &)> EffectiveMap;
};
// The views of the independent MTRR oracle (sim/mtrr/), as the boot report uses them.
MtrrMapViews OracleMapViews();

// The effective memory map before and after Ready to Boot as an SVG picture (the oracle's
// map, drawn by sim/mtrr/), each with the variable registers in use that build it.
std::string MtrrMemoryMapSvg(const MtrrRegisterImage &before, const MtrrRegisterImage &after);

// One processor:
// {"processor", "mtrr_feature", "address_bits",
//  "mtrrcap": {"value", "vcnt", "fix", "wc"} or null,
//  "def_type": {"value", "type", "fe", "e", "text"},
//  "fixed": [{"name", "msr", "value", "ranges": [{"base", "end", "type"}]}],
//  "variable": [{"slot", "base", "mask", "valid", "range": {"base", "end", "type",
//                "contiguous"}, "listing"}],   ("range" and "listing" only when valid)
//  "memory_map": [...] or {"error"} (only with MtrrMapViews::EffectiveMap)}
// Hexadecimal strings have upper-case digits after "0x": register contents ("value", and
// "base" and "mask" of a pair) 16 digits, MSR numbers 3, addresses without leading zeros.
// Every range is {"base", "end"} with the end exclusive.
nlohmann::json MtrrImageJson(const MtrrRegisterImage &image, const MtrrMapViews &views = {});

// All processors at one moment: {"processors": [...], "agree", "differ": [{"processor",
// "registers"}]}.
nlohmann::json MtrrStateJson(const std::vector<MtrrRegisterImage> &images,
                             const MtrrMapViews &views = {});
// The text of one moment, from its JSON: processors with identical registers are shown once
// under one heading; every line is indented by `indent`.
std::string MtrrStateText(const nlohmann::json &state, const std::string &indent = "  ");

// Before and after Ready to Boot: {"changes": MtrrChangesJson, "before_ready_to_boot": state,
// "after_ready_to_boot": state}, and its text, the changes first.
nlohmann::json MtrrReportJson(const std::vector<MtrrRegisterImage> &before,
                              const std::vector<MtrrRegisterImage> &after,
                              const MtrrMapViews &views = {},
                              const std::optional<MtrrReadyToBootFacts> &facts = std::nullopt);
std::string MtrrReportText(const nlohmann::json &report);

}  // namespace sim::report
