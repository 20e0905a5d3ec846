#include "sim/mtrr/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "driver/mtrr/mtrr_codec.h"

namespace sim::mtrr {

namespace {

constexpr double kLeft = 20, kWidth = 960, kBandHeight = 36, kLineHeight = 16;

const char *Colour(uint8_t type) {
  switch (type) {
    case kUc:
      return "#9e9e9e";
    case kWc:
      return "#f4a261";
    case kWt:
      return "#8ecae6";
    case kWp:
      return "#e9c46a";
    case kWb:
      return "#2a9d8f";
    default:
      return "#e63946";
  }
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

std::string Escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Logarithmic axis: the first MiB takes one step, each doubling above it another, so that
// both the legacy region and hundreds of GiB stay readable.
double Position(uint64_t address, unsigned addressWidth) {
  const double steps = addressWidth > 20 ? addressWidth - 20 + 1 : 1;
  const double mib = double(address) / double(1 << 20);
  const double x = mib <= 1 ? mib : 1 + std::log2(mib);
  return kLeft + kWidth * x / steps;
}

}  // namespace

std::string SizeText(uint64_t bytes) {
  static const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  unsigned u = 0;
  while (u + 1 < std::size(units) && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++u;
  }
  return std::to_string(bytes) + " " + units[u];
}

std::string DescribePair(const VariablePair &pair, unsigned addressWidth) {
  // The span the driver decodes from the pair.
  const AddressMasks masks = AddressMasksForWidth(addressWidth);
  const uint64_t base = PhysBaseAddress(pair.Base, masks);
  const uint64_t length = PhysMaskLength(pair.Mask, masks);
  return "[" + Hex(base) + ", " + Hex(base + length) + ") " +
         TypeName(uint8_t(PhysBaseType(pair.Base))) + " " + SizeText(length);
}

std::string RenderMemoryMapSvg(const std::vector<MapPanel> &panels, unsigned addressWidth) {
  std::ostringstream body;
  double y = 20;
  for (const MapPanel &panel : panels) {
    body << "<text x=\"" << kLeft << "\" y=\"" << y << "\" font-weight=\"bold\">"
         << Escape(panel.Title) << "</text>\n";
    if (!panel.Note.empty()) {
      y += kLineHeight;
      body << "<text x=\"" << kLeft << "\" y=\"" << y << "\" font-size=\"11\">"
           << Escape(panel.Note) << "</text>\n";
    }
    y += 8;
    for (const Range &r : panel.Map) {
      const double x0 = Position(r.Base, addressWidth);
      const double x1 = Position(r.Base + r.Length, addressWidth);
      body << "<rect x=\"" << x0 << "\" y=\"" << y << "\" width=\"" << std::max(x1 - x0, 0.5)
           << "\" height=\"" << kBandHeight << "\" fill=\"" << Colour(r.Type)
           << "\" stroke=\"#ffffff\" stroke-width=\"0.5\"><title>[" << Hex(r.Base) << ", "
           << Hex(r.Base + r.Length) << ") " << TypeName(r.Type) << " " << SizeText(r.Length)
           << "</title></rect>\n";
      if (x1 - x0 >= 22)
        body << "<text x=\"" << (x0 + x1) / 2 << "\" y=\"" << y + kBandHeight / 2 + 4
             << "\" text-anchor=\"middle\" font-size=\"11\">" << TypeName(r.Type) << "</text>\n";
    }
    y += kBandHeight + 12;
    // Address marks at every boundary that has room for a label.
    double lastLabel = -1e9;
    for (const Range &r : panel.Map) {
      const double x = Position(r.Base, addressWidth);
      if (x - lastLabel < 60) continue;
      body << "<text x=\"" << x << "\" y=\"" << y << "\" font-size=\"9\">" << Hex(r.Base)
           << "</text>\n";
      lastLabel = x;
    }
    y += kLineHeight;
    if (panel.Registers.empty()) {
      body << "<text x=\"" << kLeft << "\" y=\"" << y
           << "\" font-size=\"11\">no variable register in use</text>\n";
      y += kLineHeight;
    }
    for (size_t i = 0; i < panel.Registers.size(); ++i) {
      const VariablePair &p = panel.Registers[i];
      body << "<rect x=\"" << kLeft << "\" y=\"" << y - 10
           << "\" width=\"10\" height=\"10\" fill=\"" << Colour(uint8_t(PhysBaseType(p.Base)))
           << "\"/>";
      body << "<text x=\"" << kLeft + 16 << "\" y=\"" << y << "\" font-size=\"11\">";
      if (i < panel.Slots.size()) body << "slot " << panel.Slots[i] << ": ";
      body << "base " << Hex(p.Base) << " mask " << Hex(p.Mask) << "  "
           << Escape(DescribePair(p, addressWidth)) << "</text>\n";
      y += kLineHeight;
    }
    y += 20;
  }
  // Legend.
  double x = kLeft;
  for (uint8_t t : {kUc, kWc, kWt, kWp, kWb}) {
    body << "<rect x=\"" << x << "\" y=\"" << y - 10 << "\" width=\"12\" height=\"12\" fill=\""
         << Colour(t) << "\"/><text x=\"" << x + 16 << "\" y=\"" << y << "\" font-size=\"11\">"
         << TypeName(t) << "</text>\n";
    x += 60;
  }
  y += 10;
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth + 2 * kLeft
      << "\" height=\"" << y << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << body.str() << "</svg>\n";
  return svg.str();
}

}  // namespace sim::mtrr
