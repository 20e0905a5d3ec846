// The boot report: what the driver left behind, subsystem by subsystem, as JSON for
// machines and as text for people. The text is rendered from the JSON, so both always say
// the same.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "sim/scenario/boot_runner.h"

namespace sim::report {

// A problem of the boot that is not a driver fault: a scenario value that makes the
// driver's work fail (Section "scenario", with its Field), or what a report section saw
// (ReportSection::Warn). The verdict lists them; they fail a boot only under --strict.
struct Warning {
  std::string Section;
  std::string Field;  // the scenario field, for a scenario warning
  std::string Why;
};
// The scenario's warnings, then each section's, in report order.
std::vector<Warning> BootWarnings(const BootResult &boot);
// The warning as the verdict's text prints it: "scenario FIELD: WHY" or "SECTION: WHY".
std::string WarningText(const Warning &warning);

nlohmann::json BootReportJson(const BootResult &boot);
nlohmann::json BootReportJson(const std::vector<BootResult> &boots);
std::string BootReportText(const std::vector<BootResult> &boots);
// The text of one boot of `boots`, as BootReportText gives it for that boot.
std::string BootReportText(const BootResult &boot, size_t boots);
void BootReportText(std::ostream &out, const BootResult &boot, size_t boots);

// Writes the JSON report of many boots one boot at a time, in the bytes of
// BootReportJson(boots).dump(2) and a newline, so that a long run holds one boot at a time.
class BootReportJsonWriter {
 public:
  explicit BootReportJsonWriter(std::ostream &out) : out_(out) {}
  void Add(const BootResult &boot);
  // Closes the list; call once, after the last boot.
  void Finish();

 private:
  std::ostream &out_;
  size_t count_ = 0;
};

}  // namespace sim::report
