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
// Ranges narrower than this carry their type's name below the band, in rows that do not
// overlap; a name at font size 9 takes up to this much per character (the upper-case type
// names, W the widest), and names in one row keep a gap between them.
constexpr double kInsideLabel = 22, kCalloutRow = 11, kCalloutCharWidth = 7.5, kCalloutGap = 4;
constexpr uint64_t kMiB = 1ull << 20, k4GiB = 1ull << 32;

// kUndefined and the reserved encodings share the default colour.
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
  // The longest result is "0x", 16 digits and the terminator, 19 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Working character by character keeps the ampersands of inserted entities from being escaped
// again.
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
double Steps(unsigned addressWidth) {
  // With 36 address bits this gives 17 steps: one for the first MiB and 16 doublings from 1 MiB to
  // 64 GiB.
  return addressWidth > 20 ? addressWidth - 20 + 1 : 1;
}

double Position(uint64_t address, unsigned addressWidth) {
  const double mib = double(address) / double(kMiB);
  // The scale is linear up to 1 MiB because the logarithm runs to minus infinity at address 0;
  // both branches give 1 at 1 MiB, so they join. With 36 address bits, 4 GiB is 4096 MiB, so x is
  // 1 + 12 = 13 steps and the position 20 + 960 * 13 / 17, about 754.
  const double x = mib <= 1 ? mib : 1 + std::log2(mib);
  return kLeft + kWidth * x / Steps(addressWidth);
}

// 2^64 does not fit the type, so the largest value stands in for the end at width 64.
uint64_t MapEnd(unsigned addressWidth) {
  return addressWidth >= 64 ? ~0ull : 1ull << addressWidth;
}

// The attributes are inserted unescaped right after a closing quote, so they must be empty or
// begin with a space. Only the text itself is escaped.
void Text(std::ostream &out, double x, double y, const std::string &text, const char *attributes) {
  out << "<text x=\"" << x << "\" y=\"" << y << "\"" << attributes << ">" << Escape(text)
      << "</text>\n";
}

// The address axis above a band: ticks at 0, 1 MiB, 4 GiB and the end of the address space.
void Axis(std::ostream &out, double y, unsigned addressWidth) {
  const uint64_t end = MapEnd(addressWidth);
  out << "<line x1=\"" << kLeft << "\" y1=\"" << y << "\" x2=\"" << Position(end, addressWidth)
      << "\" y2=\"" << y << "\" stroke=\"#555555\" stroke-width=\"0.5\"/>\n";
  struct Tick {
    uint64_t Address;
    std::string Label;
    const char *Anchor;
  };
  std::vector<Tick> ticks = {{0, "0", "start"}, {kMiB, "1 MiB", "middle"}};
  // With 32 address bits the end tick already stands at 4 GiB, so a second one there is left out.
  if (k4GiB < end) ticks.push_back({k4GiB, "4 GiB", "middle"});
  // This label is anchored at its right end so that it extends into the picture instead of past
  // the margin.
  ticks.push_back({end, Hex(end) + " (" + SizeText(end) + ")", "end"});
  for (const Tick &t : ticks) {
    const double x = Position(t.Address, addressWidth);
    out << "<line x1=\"" << x << "\" y1=\"" << y - 3 << "\" x2=\"" << x << "\" y2=\"" << y + 3
        << "\" stroke=\"#555555\"/>";
    Text(out, x, y - 5, t.Label,
         (std::string(" font-size=\"9\" text-anchor=\"") + t.Anchor + "\"").c_str());
  }
}

// One band: the ranges wide enough for their name first, then the narrow ones on top of them
// at least kMinRangeWidth wide, named in rows below the band. Returns the y below it all.
double Band(std::ostream &out, double y, const std::vector<Range> &map, unsigned addressWidth) {
  std::vector<double> rowEnds;  // where the last name of each row below the band ends
  std::ostringstream callouts;
  for (const bool narrowPass : {false, true}) {
    for (const Range &r : map) {
      const double x0 = Position(r.Base, addressWidth);
      const double x1 = Position(r.Base + r.Length, addressWidth);
      const bool narrow = x1 - x0 < kInsideLabel;
      if (narrow != narrowPass) continue;
      const double width = std::max(x1 - x0, kMinRangeWidth);
      const double x = x1 - x0 < kMinRangeWidth ? std::max(kLeft, x1 - width) : x0;
      out << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << width << "\" height=\""
          << kBandHeight << "\" fill=\"" << Colour(r.Type)
          << "\" stroke=\"#ffffff\" stroke-width=\"0.5\"><title>[" << Hex(r.Base) << ", "
          << Hex(r.Base + r.Length) << ") " << TypeName(r.Type) << " " << SizeText(r.Length)
          << "</title></rect>\n";
      const std::string name = TypeName(r.Type);
      const double centre = x + width / 2;
      if (!narrow) {
        Text(out, centre, y + kBandHeight / 2 + 4, name,
             " text-anchor=\"middle\" font-size=\"11\"");
        continue;
      }
      // Names go right of the one before them, with a leader from the range; a row that
      // would run off the picture starts another.
      const double half = kCalloutCharWidth * double(name.size()) / 2;
      if (rowEnds.empty()) rowEnds.push_back(-1e9);
      double at = std::max(centre, rowEnds.back() + kCalloutGap + half);
      if (at + half > kWidth + 2 * kLeft) {
        rowEnds.push_back(-1e9);
        at = centre;
      }
      rowEnds.back() = at + half;
      const double textY = y + kBandHeight + 6 + kCalloutRow * double(rowEnds.size());
      callouts << "<line x1=\"" << centre << "\" y1=\"" << y + kBandHeight << "\" x2=\"" << at
               << "\" y2=\"" << textY - 8 << "\" stroke=\"#555555\" stroke-width=\"0.5\"/>";
      Text(callouts, at, textY, name, " text-anchor=\"middle\" font-size=\"9\"");
    }
  }
  // The 4 GiB mark through the band.
  if (k4GiB < MapEnd(addressWidth)) {
    const double x = Position(k4GiB, addressWidth);
    out << "<line x1=\"" << x << "\" y1=\"" << y - 3 << "\" x2=\"" << x << "\" y2=\""
        << y + kBandHeight + 3 << "\" stroke=\"#000000\" stroke-dasharray=\"3,2\"/>\n";
  }
  out << callouts.str();
  return y + kBandHeight + (kCalloutRow * double(rowEnds.size()) + 6) * !rowEnds.empty() + 12;
}

// Address marks at every boundary that has room for a label.
void BoundaryMarks(std::ostream &out, double y, const std::vector<Range> &map,
                   unsigned addressWidth) {
  double lastLabel = -1e9;
  for (const Range &r : map) {
    const double x = Position(r.Base, addressWidth);
    // Skipped boundaries leave lastLabel alone, so the 60 units are measured from the last label
    // drawn, start to start.
    if (x - lastLabel < 60) continue;
    Text(out, x, y, Hex(r.Base), " font-size=\"9\"");
    lastLabel = x;
  }
}

}  // namespace

std::string SizeText(uint64_t bytes) {
  static const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  unsigned u = 0;
  // Divides only while nothing is lost, so 1.5 GiB comes out as "1536 MiB". The test against 1024
  // also stops zero, which would otherwise climb to the last unit, and the first test keeps u
  // inside the table.
  while (u + 1 < std::size(units) && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++u;
  }
  return std::to_string(bytes) + " " + units[u];
}

std::string DescribePair(const VariablePair &pair, unsigned addressWidth) {
  // The span the driver decodes from the pair.
  const AddressMasks masks = AddressMasksForWidth(addressWidth);
  // The text gives the driver's reading of the pair, while the band is drawn from the panel's own
  // map, so the two can differ.
  const uint64_t base = PhysBaseAddress(pair.Base, masks);
  const uint64_t length = PhysMaskLength(pair.Mask, masks);
  return "[" + Hex(base) + ", " + Hex(base + length) + ") " +
         TypeName(uint8_t(PhysBaseType(pair.Base))) + " " + SizeText(length);
}

MapTooFragmented::MapTooFragmented(const std::string &title)
    : std::runtime_error("the " + title + " map has more than " + std::to_string(kMaxDrawnRanges) +
                         " ranges, too many to draw") {}

std::vector<Range> DrawableMap(const RegisterImage &image, const std::string &title) {
  try {
    return EffectiveMap(image, kMaxDrawnRanges);
  } catch (const std::length_error &) {
    throw MapTooFragmented(title);
  }
}

std::string RenderMemoryMapSvg(const std::vector<MapPanel> &panels, unsigned addressWidth,
                               const std::vector<std::string> &heading) {
  std::ostringstream body;
  double y = 20;
  for (const std::string &line : heading) {
    Text(body, kLeft, y, line, "");
    y += kLineHeight;
  }
  if (!heading.empty()) y += 8;
  for (const MapPanel &panel : panels) {
    Text(body, kLeft, y, panel.Title, " font-weight=\"bold\"");
    if (!panel.Note.empty()) {
      y += kLineHeight;
      Text(body, kLeft, y, panel.Note, " font-size=\"11\"");
    }
    // Leaves room for the tick labels, which Axis writes above the y it is given.
    y += 24;
    Axis(body, y, addressWidth);
    y = Band(body, y + 8, panel.Map, addressWidth);
    BoundaryMarks(body, y, panel.Map, addressWidth);
    y += kLineHeight;
    if (panel.Registers.empty()) {
      Text(body, kLeft, y, "no variable register in use", " font-size=\"11\"");
      y += kLineHeight;
    }
    for (size_t i = 0; i < panel.Registers.size(); ++i) {
      const VariablePair &p = panel.Registers[i];
      // y is the baseline of the text, so the colour square starts 10 units above it to stand
      // beside the line.
      body << "<rect x=\"" << kLeft << "\" y=\"" << y - 10
           << "\" width=\"10\" height=\"10\" fill=\"" << Colour(uint8_t(PhysBaseType(p.Base)))
           << "\"/>";
      // Slots may be shorter than Registers or empty; registers beyond its end are listed without
      // a slot number.
      std::string line =
          i < panel.Slots.size() ? "slot " + std::to_string(panel.Slots[i]) + ": " : "";
      line += "base " + Hex(p.Base) + " mask " + Hex(p.Mask) + "  " + DescribePair(p, addressWidth);
      Text(body, kLeft + 16, y, line, " font-size=\"11\"");
      y += kLineHeight;
    }
    y += 20;
  }
  // Legend and scale.
  double x = kLeft;
  for (uint8_t t : {kUc, kWc, kWt, kWp, kWb}) {
    body << "<rect x=\"" << x << "\" y=\"" << y - 10 << "\" width=\"12\" height=\"12\" fill=\""
         << Colour(t) << "\"/>";
    Text(body, x + 16, y, TypeName(t), " font-size=\"11\"");
    x += 60;
  }
  y += kLineHeight;
  std::ostringstream scale;
  scale << "address scale: [0, 1 MiB) takes one step and each doubling above 1 MiB one more, "
        << Steps(addressWidth) << " steps of " << kWidth / Steps(addressWidth) << " px to "
        << Hex(MapEnd(addressWidth)) << "; ranges narrower than " << kMinRangeWidth
        << " px are drawn " << kMinRangeWidth << " px wide";
  Text(body, kLeft, y, scale.str(), " font-size=\"11\"");
  y += 10;
  std::ostringstream svg;
  // The white background comes before the body so that it lies behind everything else.
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth + 2 * kLeft
      << "\" height=\"" << y << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << body.str() << "</svg>\n";
  return svg.str();
}

}  // namespace sim::mtrr
