// Draws memory maps as SVG: one band per map, coloured by memory type on a logarithmic
// address axis, with the variable registers that build the map listed under it.
#pragma once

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

std::string RenderMemoryMapSvg(const std::vector<MapPanel> &panels, unsigned addressWidth);

// "[0x80000000, 0x100000000) UC 2 GiB": the span a pair describes, for listings.
std::string DescribePair(const VariablePair &pair, unsigned addressWidth);
// 4 KiB, 2 MiB, 16 GiB, ... (binary units; exact when the size is a multiple).
std::string SizeText(uint64_t bytes);

}  // namespace sim::mtrr
