/*
 * Reads the firmware memory map that Linux shows under /sys/firmware/memmap and states it in two
 * forms for a scenario. ReadMemmap validates the entries and returns them sorted, without overlaps
 * and with exclusive ends; the other two functions build on that. ResourceDescriptorHobs keeps the
 * exact byte ranges, while MemorySpaceMap rounds them to pages and cuts out the PCI Express
 * window. Bad input ends in a CaptureError that names the file concerned.
 */
#include "sim/capture/memmap.h"

#include <algorithm>

#include "sim/capture/findings.h"
#include "sim/report/hex.h"
#include "sim/scenario/numbers.h"

namespace sim::capture {

namespace {

using nlohmann::ordered_json;
using report::Hex;

constexpr const char *kMemmap = "/sys/firmware/memmap";
// More ranges than any firmware map holds; the scenario states two lines for each.
constexpr size_t kMaxRanges = 1024;
constexpr uint64_t kPage = 0x1000;

// PI resource descriptor HOB: resource types and attributes.
constexpr uint32_t kResourceSystemMemory = 0x0, kResourceMemoryReserved = 0x5;
// These bits are written into the HOB data as they stand, so their values must remain those of the
// PI definition.
constexpr uint32_t kAttrPresent = 0x1, kAttrInitialized = 0x2, kAttrTested = 0x4,
                   kAttrUncacheable = 0x400, kAttrWriteCombineable = 0x800,
                   kAttrWriteThroughCacheable = 0x1000, kAttrWriteBackCacheable = 0x2000,
                   kAttrPersistent = 0x800000;
constexpr uint32_t kAttrTestedMemory = kAttrPresent | kAttrInitialized | kAttrTested |
                                       kAttrUncacheable | kAttrWriteCombineable |
                                       kAttrWriteThroughCacheable | kAttrWriteBackCacheable;

// Names a range in messages and comments by its path below /sys/firmware, as in "memmap/0: System
// RAM" followed by its half-open span.
std::string Span(const MemmapRange &r) {
  return std::string(kMemmap).substr(std::string("/sys/firmware/").size()) + "/" + r.entry + ": " +
         r.type + " [" + Hex(r.start) + ", " + Hex(r.end) + ")";
}

bool IsSystem(const MemmapRange &r) {
  return r.type == "System RAM";
}
bool IsPersistent(const MemmapRange &r) {
  // A prefix test, so a type with words after "Persistent Memory" counts too.
  return r.type.rfind("Persistent Memory", 0) == 0;
}
bool IsFirmwareMemory(const MemmapRange &r) {
  return r.type == "ACPI Tables" || r.type == "ACPI Non-volatile Storage";
}

uint64_t ReadNumber(CaptureSource &source, const std::string &path) {
  const FileRead f = source.Read(path, 64);
  if (!f.Ok()) throw CaptureError(path, "missing (each range has start, end and type)");
  std::string text = f.bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  uint64_t value = 0;
  // ParseUnsigned also takes the plain decimal names of the entries, so the 0x prefix is demanded
  // here. The minimum of 3 characters asks for at least one digit after it.
  if (text.size() < 3 || text.compare(0, 2, "0x") != 0 ||
      ParseUnsigned(text, value) != NumberError::None)
    throw CaptureError(
        path, "expected a hexadecimal address like 0x100000, got \"" + text.substr(0, 32) + "\"");
  return value;
}

// Lowest byte first: 0x1000 in 4 bytes becomes 00 10 00 00.
void PutLe(std::vector<uint8_t> &bytes, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}

ordered_json Names(std::initializer_list<const char *> names) {
  ordered_json list = ordered_json::array();
  for (const char *n : names) list.push_back(n);
  return list;
}

struct SpaceRange {
  uint64_t base, end;
  const char *type;
  std::string comment;
};

}  // namespace

std::vector<MemmapRange> ReadMemmap(CaptureSource &source) {
  const std::optional<std::vector<std::string>> entries = source.List(kMemmap);
  if (!entries || entries->empty())
    throw CaptureError(kMemmap,
                       "missing: the firmware memory map is what a capture cannot do without");
  if (entries->size() > kMaxRanges)
    throw CaptureError(kMemmap, std::to_string(entries->size()) + " ranges; at most " +
                                    std::to_string(kMaxRanges) + " are taken");
  std::vector<MemmapRange> ranges;
  for (const std::string &name : *entries) {
    const std::string dir = std::string(kMemmap) + "/" + name;
    uint64_t index = 0;
    // The number itself is not used; parsing it rejects entries that are not ranges. Order comes
    // from the start addresses below.
    if (ParseUnsigned(name, index) != NumberError::None)
      throw CaptureError(dir, "not a range of the map (its entries are numbered 0, 1, ...)");
    MemmapRange r;
    r.entry = name;
    r.start = ReadNumber(source, dir + "/start");
    const uint64_t last = ReadNumber(source, dir + "/end");
    const FileRead type = source.Read(dir + "/type", 256);
    if (!type.Ok())
      throw CaptureError(dir + "/type", "missing (each range has start, end and type)");
    r.type = Printable(type.bytes.substr(0, type.bytes.find('\n')));
    if (r.type.empty() || r.type.find('\0') != std::string::npos)
      throw CaptureError(dir + "/type", "no type name");
    if (last < r.start)
      throw CaptureError(dir + "/end", Hex(last) + " is below the start " + Hex(r.start));
    // The file gives the last address inside the range. Checking it before adding 1 keeps the
    // exclusive end from wrapping to 0 for an address of all ones.
    if (last >= kSpaceEnd)
      throw CaptureError(dir + "/end", Hex(last) +
                                           " lies beyond 256 TiB, where the simulated memory "
                                           "space map ends");
    r.end = last + 1;
    ranges.push_back(std::move(r));
  }
  // Once sorted by start, an overlap anywhere shows up between some pair of neighbours, so one
  // pass finds it. MemorySpaceMap also needs this order.
  std::sort(ranges.begin(), ranges.end(),
            [](const MemmapRange &a, const MemmapRange &b) { return a.start < b.start; });
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].start < ranges[i - 1].end)
      throw CaptureError(std::string(kMemmap) + "/" + ranges[i].entry,
                         Span(ranges[i]) + " overlaps " + Span(ranges[i - 1]) +
                             "; a firmware memory map gives each address once");
  return ranges;
}

ordered_json ResourceDescriptorHobs(const std::vector<MemmapRange> &ranges) {
  ordered_json hobs = ordered_json::array();
  for (const MemmapRange &r : ranges) {
    // ACPI ranges are described as system memory here, though MemorySpaceMap lists them as
    // reserved.
    const bool memory = IsSystem(r) || IsFirmwareMemory(r) || IsPersistent(r);
    // The data is 16 + 4 + 4 + 8 + 8 = 40 bytes, in this order; with the 8-byte HOB header that
    // makes the length of 48 stated below. A change to one field has to be carried into that
    // number.
    std::vector<uint8_t> data(16, 0);  // owner GUID: none
    PutLe(data, memory ? kResourceSystemMemory : kResourceMemoryReserved, 4);
    PutLe(data, memory ? kAttrTestedMemory | (IsPersistent(r) ? kAttrPersistent : 0) : kAttrPresent,
          4);
    PutLe(data, r.start, 8);
    PutLe(data, r.end - r.start, 8);
    std::string hex;
    for (uint8_t b : data) hex += Hex(b, report::kHexDigits8).substr(2);
    hobs.push_back({{"comment", "resource descriptor of " + Span(r)},
                    {"raw_type", 3},
                    {"length", 48},
                    {"data", hex}});
  }
  return hobs;
}

ordered_json MemorySpaceMap(const std::vector<MemmapRange> &ranges,
                            const std::optional<Window> &window, const std::string &windowFile) {
  std::vector<SpaceRange> space;
  for (const MemmapRange &r : ranges) {
    const bool system = IsSystem(r);
    // System memory shrinks to whole pages and other types grow to them, so a page only partly RAM
    // is never offered as RAM. RAM [0x0, 0x9FC00) ends at 0x9F000, and a reserved range [0x9FC00,
    // 0xA0000) starts there.
    uint64_t base = system ? (r.start + kPage - 1) & ~(kPage - 1) : r.start & ~(kPage - 1);
    const uint64_t end = system ? r.end & ~(kPage - 1) : (r.end + kPage - 1) & ~(kPage - 1);
    // Two non-system ranges can grow into the same page; the earlier keeps it. After [0x1000,
    // 0x1400) has become [0x1000, 0x2000), a range from 0x1800 starts at 0x2000.
    if (!space.empty()) base = std::max(base, space.back().end);  // a shared partial page
    // Drops a range with no page left, such as RAM smaller than a page.
    if (base >= end) continue;
    space.push_back({base, end,
                     system            ? "system"
                     : IsPersistent(r) ? "persistent"
                                       : "reserved",
                     Span(r)});
  }
  if (window) {
    const uint64_t wEnd = window->base + window->length;
    // RAM under the window is a contradiction and is refused, tested on the exact ranges. Other
    // types may overlap it and are cut below.
    for (const MemmapRange &r : ranges)
      if (IsSystem(r) && r.start < wEnd && window->base < r.end)
        throw CaptureError(windowFile, "the PCI Express window [" + Hex(window->base) + ", " +
                                           Hex(wEnd) + ") overlaps " + Span(r));
    std::vector<SpaceRange> carved;
    for (const SpaceRange &s : space) {
      if (s.end <= window->base || s.base >= wEnd) {
        carved.push_back(s);
        continue;
      }
      // A range around the window leaves a piece on each side, one inside it leaves none. A
      // reserved [0xE0000000, 0xF8000000) with a window [0xE0000000, 0xF0000000) leaves
      // [0xF0000000, 0xF8000000).
      if (s.base < window->base) carved.push_back({s.base, window->base, s.type, s.comment});
      if (s.end > wEnd) carved.push_back({wEnd, s.end, s.type, s.comment});
    }
    carved.push_back(
        {window->base, wEnd, "mmio", "PCI Express configuration window, from the MCFG table"});
    // The window was appended last, so the order by address has to be restored.
    std::sort(carved.begin(), carved.end(),
              [](const SpaceRange &a, const SpaceRange &b) { return a.base < b.base; });
    space = std::move(carved);
  }
  ordered_json map = ordered_json::array();
  for (const SpaceRange &s : space) {
    // Copied into a string so that the tests below compare text and not pointers.
    const std::string type = s.type;
    ordered_json e = {{"comment", s.comment},
                      {"base", Hex(s.base)},
                      {"length", Hex(s.end - s.base)},
                      {"type", type}};
    if (type == "system") {
      e["capabilities"] = Names({"UC", "WC", "WT", "WB", "RUNTIME"});
      e["attributes"] = Names({"WB"});
    } else if (type == "persistent") {
      e["capabilities"] = Names({"UC", "WC", "WT", "WB"});
      e["attributes"] = Names({"WB"});
    } else if (type == "mmio") {
      e["capabilities"] = Names({"UC", "RUNTIME"});
      e["attributes"] = Names({"UC"});
    } else {
      e["capabilities"] = Names({"UC"});
      e["attributes"] = Names({"UC"});
    }
    map.push_back(std::move(e));
  }
  return map;
}

}  // namespace sim::capture
