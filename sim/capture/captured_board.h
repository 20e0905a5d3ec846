// A scenario made by platinit-sim capture says so in its "captured" section: what the board's
// firmware left (its MTRRs, its cache and processor records) and the values that are the
// reference board's. This unit carries the section into the boot's log and reports the
// comparison the capture is for: the driver's Ready-to-Boot MTRR layout beside the one the
// firmware left (pairs in use, spans that differ in type), and the SMBIOS records the driver
// adds beside those the firmware's table holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/mtrr_model.h"

namespace sim {

struct CapturedBoardSpec {
  bool present = false;  // the scenario has a "captured" section
  struct Assumed {
    std::string field, value, file, why;
  };
  std::vector<Assumed> assumed;
  struct Mtrrs {
    bool processorsHaveThem = true;  // false: no "mtrr" flag, nothing to compare
    bool read = false;               // the firmware's variable pairs are known
    std::string source;              // "/dev/cpu/N/msr", "/proc/mtrr", "none"
    unsigned addressBits = 36;
    std::optional<unsigned> variableCount;
    std::optional<uint64_t> defType;                // unknown from /proc/mtrr
    std::optional<std::array<uint64_t, 11>> fixed;  // likewise
    std::vector<MtrrPair> variable;
  } mtrr;
  struct Record {
    uint16_t handle = 0;
    std::vector<uint8_t> bytes;
  };
  bool smbiosRead = false;
  std::string smbiosVersion;
  std::vector<Record> records;  // the firmware's type 4 and type 7 records
};

// The section, as the boot's log.
struct CapturedBoardLog {
  CapturedBoardSpec Spec;
};

}  // namespace sim
