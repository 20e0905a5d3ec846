// Draws memory maps as SVG: one band per map, coloured by memory type on a logarithmic
// address axis (marked at 1 MiB, 4 GiB and the end), with the variable registers that build
// the map listed under it. A range too narrow for its type's name is drawn at least
// kMinRangeWidth wide, on top of its neighbours, and named below the band.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/mtrr/oracle.h"

namespace sim::mtrr {

struct MapPanel {
  std::string Title;
  std::vector<Range> Map;               // the effective map
  std::vector<VariablePair> Registers;  // listed in slot order (pairs in use only)
  std::string Note = {};                // a line under the title, e.g. the default type
  std::vector<unsigned> Slots = {};     // slot of each register; empty: not shown
};

inline constexpr double kMinRangeWidth = 3;

// The most ranges a map may have to be drawn: masks with holes can cut a map into millions
// of ranges, which no picture shows.
inline constexpr size_t kMaxDrawnRanges = 4096;

// A map with more than kMaxDrawnRanges ranges; what() reads "the <title> map has more than
// 4096 ranges, too many to draw", for every command that draws maps.
class MapTooFragmented : public std::runtime_error {
 public:
  explicit MapTooFragmented(const std::string &title);
};

// The effective map of `image` for the panel `title`; throws MapTooFragmented past
// kMaxDrawnRanges ranges.
std::vector<Range> DrawableMap(const RegisterImage &image, const std::string &title);

// `heading`: lines above the panels (e.g. what produced the maps); may be empty.
std::string RenderMemoryMapSvg(const std::vector<MapPanel> &panels, unsigned addressWidth,
                               const std::vector<std::string> &heading = {});

// "[0x80000000, 0x100000000) UC 2 GiB": the span a pair describes, for listings.
std::string DescribePair(const VariablePair &pair, unsigned addressWidth);
// 4 KiB, 2 MiB, 16 GiB, ... (binary units; exact when the size is a multiple).
std::string SizeText(uint64_t bytes);

}  // namespace sim::mtrr
