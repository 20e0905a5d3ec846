/*
 * Writes one line per boot straight from its BootResult, keeping just two counters between calls,
 * boots and failed boots, for Finish to print.
 */
#include "sim/report/boot_summary.h"

#include <cinttypes>
#include <cstdio>

#include "sim/scenario/boot_runner.h"

namespace sim::report {

uint64_t NvramBytes(const BootResult &boot) {
  uint64_t bytes = 0;
  for (const Variable &v : NvramAfter(boot)) bytes += VariableStoredSize(v.Name, v.Data.size());
  return bytes;
}

void BootSummaryWriter::Add(const BootResult &boot) {
  if (boots_++ == 0) out_ << "# boot status faults pool_bytes nvram_bytes time_ms\n";
  faulted_ += !boot.Passed();
  char line[160];
  // EndNs becomes milliseconds with three truncated decimals: 5007900 gives 5, then 5007 % 1000 =
  // 7, which %03 pads to print 5.007.
  std::snprintf(line, sizeof line, "%u %s %zu %" PRIu64 " %" PRIu64 " %" PRIu64 ".%03" PRIu64 "\n",
                boot.BootNumber, boot.Passed() ? "PASSED" : "FAILED", boot.Faults.size(),
                boot.Pool.BytesHeld, NvramBytes(boot), boot.EndNs / 1000000,
                boot.EndNs / 1000 % 1000);
  out_ << line;
}

void BootSummaryWriter::Finish() {
  if (boots_ != 0) out_ << "# " << boots_ << " boot(s), " << faulted_ << " with driver faults\n";
}

}  // namespace sim::report
