// The soak form of the report: one line per boot with the figures a long run watches, read
// straight from the boot's result (the full report is not built), and closing lines: the
// count of boots, then each distinct fault and warning once with how often it came. The last
// three columns are the boot's health: the FBPT's time of the boot, the average in
// "MotherBoardHealth" after it, and the board-health record's verdict ("-" where absent).
//
//   # boot status faults warnings pool_bytes nvram_bytes time_ms boot_ms average_ms health
//   1 PASSED 0 0 0 1210 104.571 5.431 5.043 healthy
//   # 1 boot(s), 0 with driver faults, 0 held waiting for ever, 0 with warnings
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sim/scenario/boot_result.h"

namespace sim::report {

// The bytes the non-volatile variables take in the store at the end of the boot: what the
// next boot (or the NVRAM file) gets.
uint64_t NvramBytes(const BootResult &boot);

class BootSummaryWriter {
 public:
  // At most this many distinct faults and warnings are kept for the closing lines; the rest
  // are counted.
  static constexpr size_t kDistinctLimit = 1000;

  explicit BootSummaryWriter(std::ostream &out) : out_(out) {}
  // The boot's line; the column names before the first.
  void Add(const BootResult &boot);
  // The closing lines; call once, after the last boot (nothing when no boot was added).
  void Finish();
  uint64_t BootsWithWarnings() const { return warned_; }

 private:
  // One distinct fault or warning: how often it came, and in how many boots.
  struct Seen {
    uint64_t Times = 0, Boots = 0;
  };
  void Note(std::vector<std::pair<std::string, Seen>> &list,
            std::map<std::string, size_t, std::less<>> &index, uint64_t &unlisted,
            const std::string &text, uint64_t times);

  std::ostream &out_;
  uint64_t boots_ = 0, faulted_ = 0, held_ = 0, warned_ = 0;
  std::vector<std::pair<std::string, Seen>> faults_, warnings_;
  std::map<std::string, size_t, std::less<>> faultIndex_, warningIndex_;
  uint64_t faultsUnlisted_ = 0, warningsUnlisted_ = 0;
};

}  // namespace sim::report
