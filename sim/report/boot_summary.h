// The soak form of the report: one line per boot with the figures a long run watches, read
// straight from the boot's result (the full report is not built), and a closing line. The
// last three columns are the boot's health: the FBPT's time of the boot, the average in
// "MotherBoardHealth" after it, and the board-health record's verdict ("-" where absent).
//
//   # boot status faults pool_bytes nvram_bytes time_ms boot_ms average_ms health
//   1 PASSED 0 0 1210 104.571 5.431 5.043 healthy
//   # 1 boot(s), 0 with driver faults
#pragma once

#include <cstdint>
#include <ostream>

#include "sim/scenario/boot_result.h"

namespace sim::report {

// The bytes the non-volatile variables take in the store at the end of the boot: what the
// next boot (or the NVRAM file) gets.
uint64_t NvramBytes(const BootResult &boot);

class BootSummaryWriter {
 public:
  explicit BootSummaryWriter(std::ostream &out) : out_(out) {}
  // The boot's line; the column names before the first.
  void Add(const BootResult &boot);
  // The closing line; call once, after the last boot (nothing when no boot was added).
  void Finish();

 private:
  std::ostream &out_;
  uint64_t boots_ = 0, faulted_ = 0;
};

}  // namespace sim::report
