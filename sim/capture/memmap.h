// The firmware memory map Linux keeps (/sys/firmware/memmap/N/{start,end,type}) as a capture
// reads it, and what the scenario makes of it: a resource descriptor HOB for each range, and
// the GCD memory space map (system memory rounded in to whole pages, everything else out,
// with the PCI Express window as memory-mapped I/O that may be made a runtime range).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/capture/capture_source.h"

namespace sim::capture {

// The simulator's memory space map ends at 2^48 (256 TiB): no range or window of a captured
// board may reach past it.
constexpr uint64_t kSpaceEnd = 1ull << 48;

struct MemmapRange {
  uint64_t start = 0, end = 0;  // end exclusive
  std::string type;             // "System RAM", "Reserved", ...
  std::string entry;            // the directory's name under /sys/firmware/memmap
};

// The ranges in address order. Throws CaptureError for a map that is absent or holds a bad
// entry: a file missing, a number that is not one, an end below its start, overlapping ranges.
std::vector<MemmapRange> ReadMemmap(CaptureSource &source);

// The raw resource descriptor HOBs (type 3) of the ranges, in address order.
nlohmann::ordered_json ResourceDescriptorHobs(const std::vector<MemmapRange> &ranges);

struct Window {
  uint64_t base = 0, length = 0;
};
// The GCD memory space map. The window is carved out of the reserved ranges it lies in;
// one that overlaps system memory throws CaptureError naming `windowFile`.
nlohmann::ordered_json MemorySpaceMap(const std::vector<MemmapRange> &ranges,
                                      const std::optional<Window> &window,
                                      const std::string &windowFile);

}  // namespace sim::capture
