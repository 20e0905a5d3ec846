// /proc/cpuinfo as a capture reads it: the processors Linux lists, their vendor, model name
// and physical address width, and whether they announce MTRRs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim::capture {

struct CpuInfo {
  std::vector<unsigned> processors;     // the "processor" numbers, ascending
  std::string vendor;                   // vendor_id of the first processor
  std::string modelName;                // "model name" of the first processor
  std::optional<unsigned> addressBits;  // "address sizes: N bits physical"
  bool mtrrFlag = false;                // "mtrr" among the first processor's flags
};

// Parses the text of /proc/cpuinfo. Throws CaptureError naming `file` for a text that no
// kernel writes: no processor, numbers out of order or past the kernel's 8192, an address
// width outside 32 to 52 bits or one that differs between processors.
CpuInfo ParseCpuInfo(const std::string &file, const std::string &text);

}  // namespace sim::capture
