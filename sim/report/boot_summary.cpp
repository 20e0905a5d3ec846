/*
 * Writes one line of figures for each boot as it comes and keeps only running tallies between
 * boots, so memory does not grow with every result. Add takes the figures from the boot, its
 * warnings and its telemetry, and passes each fault and warning text to Note, which merges equal
 * texts. Finish prints those tallies, so it has to come after the last Add.
 */
#include "sim/report/boot_summary.h"

#include <cinttypes>
#include <cstdio>

#include "sim/report/boot_report.h"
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
  // Both parts are cut, not rounded: 104571900 ns gives 104 and 571, so "104.571".
  std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, *ns / 1000000, *ns / 1000 % 1000);
  return text;
}

// A boot held waiting for a key has not passed, though no fault ended it.
const char *SummaryStatus(const BootResult &boot) {
  if (!boot.Passed()) return "FAILED";
  return boot.Held.has_value() ? "HELD" : "PASSED";
}

}  // namespace

// The list keeps the order of first sight and the index maps a text to its place there, so entries
// must not be moved or removed. At the limit a new text only raises the unlisted count, while a
// listed one still adds up. Boots rises by one per call, which counts boots as long as a boot
// passes each text once.
void BootSummaryWriter::Note(std::vector<std::pair<std::string, Seen>> &list,
                             std::map<std::string, size_t, std::less<>> &index, uint64_t &unlisted,
                             const std::string &text, uint64_t times) {
  auto it = index.find(text);
  if (it == index.end()) {
    if (list.size() >= kDistinctLimit) {
      unlisted += times;
      return;
    }
    it = index.emplace(text, list.size()).first;
    list.push_back({text, {}});
  }
  Seen &seen = list[it->second].second;
  seen.Times += times;
  ++seen.Boots;
}

void BootSummaryWriter::Add(const BootResult &boot) {
  if (boots_++ == 0)
    out_ << "# boot status faults warnings pool_bytes nvram_bytes time_ms boot_ms average_ms "
            "health\n";
  // A boot that is held but has not passed counts as faulted only, in step with SummaryStatus.
  faulted_ += !boot.Passed();
  held_ += boot.Passed() && boot.Held.has_value();
  const std::vector<Warning> warnings = BootWarnings(boot);
  warned_ += !warnings.empty();
  for (size_t i = 0; i < boot.Faults.size(); ++i)
    Note(faults_, faultIndex_, faultsUnlisted_, boot.Faults[i], boot.FaultTimes(i));
  faultsUnlisted_ += boot.FaultCounts.Unlisted;
  for (const Warning &w : warnings)
    Note(warnings_, warningIndex_, warningsUnlisted_, WarningText(w), 1);
  const TelemetryFigures t = Telemetry(boot);
  const char *health = "-";
  // BoardHealth is an index into the PTDT records, not a health value.
  if (t.BoardHealth)
    health = t.Ptdt.Records[*t.BoardHealth].HealthOk != 0 ? "healthy" : "unhealthy";
  char line[240];
  std::snprintf(
      line, sizeof line, "%u %s %" PRIu64 " %zu %" PRIu64 " %" PRIu64 " %s %s %s %s\n",
      boot.BootNumber, SummaryStatus(boot), boot.FaultTotal(), warnings.size(), boot.Pool.BytesHeld,
      NvramBytes(boot), MsColumn(boot.EndNs).c_str(), MsColumn(t.BootNs).c_str(),
      MsColumn(t.After ? std::optional<uint64_t>(t.After->AverageNs) : std::nullopt).c_str(),
      health);
  out_ << line;
}

void BootSummaryWriter::Finish() {
  if (boots_ == 0) return;
  out_ << "# " << boots_ << " boot(s), " << faulted_ << " with driver faults, " << held_
       << " held waiting for ever, " << warned_ << " with warnings\n";
  for (const auto &[text, seen] : faults_)
    out_ << "# fault, " << seen.Times << " time(s) in " << seen.Boots << " boot(s): " << text
         << "\n";
  if (faultsUnlisted_ != 0)
    out_ << "# and " << faultsUnlisted_ << " fault(s) more, with messages not listed\n";
  for (const auto &[text, seen] : warnings_)
    out_ << "# warning, in " << seen.Boots << " boot(s): " << text << "\n";
  if (warningsUnlisted_ != 0)
    out_ << "# and " << warningsUnlisted_ << " warning(s) more, not listed\n";
}

}  // namespace sim::report
