#include "sim/report/boot_summary.h"

#include <cinttypes>
#include <cstdio>

#include "sim/report/telemetry_report.h"
#include "sim/scenario/boot_runner.h"

namespace sim::report {

uint64_t NvramBytes(const BootResult &boot) {
  uint64_t bytes = 0;
  for (const Variable &v : NvramAfter(boot)) bytes += VariableStoredSize(v.Name, v.Data.size());
  return bytes;
}

namespace {

// Nanoseconds as milliseconds with three decimals, or "-".
std::string MsColumn(const std::optional<uint64_t> &ns) {
  if (!ns) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, *ns / 1000000, *ns / 1000 % 1000);
  return text;
}

}  // namespace

void BootSummaryWriter::Add(const BootResult &boot) {
  if (boots_++ == 0)
    out_ << "# boot status faults pool_bytes nvram_bytes time_ms boot_ms average_ms health\n";
  faulted_ += !boot.Passed();
  const TelemetryFigures t = Telemetry(boot);
  const char *health = "-";
  if (t.BoardHealth)
    health = t.Ptdt.Records[*t.BoardHealth].HealthOk != 0 ? "healthy" : "unhealthy";
  char line[200];
  std::snprintf(
      line, sizeof line, "%u %s %zu %" PRIu64 " %" PRIu64 " %s %s %s %s\n", boot.BootNumber,
      boot.Passed() ? "PASSED" : "FAILED", boot.Faults.size(), boot.Pool.BytesHeld,
      NvramBytes(boot), MsColumn(boot.EndNs).c_str(), MsColumn(t.BootNs).c_str(),
      MsColumn(t.After ? std::optional<uint64_t>(t.After->AverageNs) : std::nullopt).c_str(),
      health);
  out_ << line;
}

void BootSummaryWriter::Finish() {
  if (boots_ != 0) out_ << "# " << boots_ << " boot(s), " << faulted_ << " with driver faults\n";
}

}  // namespace sim::report
