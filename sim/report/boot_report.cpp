#include "sim/report/boot_report.h"

#include <sstream>

#include "sim/report/report_text.h"
#include "sim/scenario/model.h"

namespace sim::report {

using nlohmann::json;

// The report is the sections of every registered unit, in registration order; the text and
// the JSON walk the same list.
json BootReportJson(const BootResult &boot) {
  json j;
  j["scenario"] = boot.Scenario;
  j["boot"] = boot.BootNumber;
  j["passed"] = boot.Passed();
  for (const ModelUnit *unit : ModelUnits())
    for (const ReportSection &section : unit->Sections) section.Json(boot, j);
  return j;
}

json BootReportJson(const std::vector<BootResult> &boots) {
  json all = json::array();
  for (const auto &b : boots) all.push_back(BootReportJson(b));
  return {{"boots", all}};
}

namespace {

void RenderBoot(std::ostream &out, const json &j, size_t boots) {
  out << "=== platinit boot report: scenario \"" << S(j["scenario"]) << "\", boot "
      << j["boot"].get<unsigned>() << " of " << boots << " ===\n";
  for (const ModelUnit *unit : ModelUnits())
    for (const ReportSection &section : unit->Sections)
      if (section.Text != nullptr) section.Text(out, j);
  out << "\n";
}

}  // namespace

std::string BootReportText(const std::vector<BootResult> &boots) {
  std::ostringstream out;
  for (const auto &b : boots) RenderBoot(out, BootReportJson(b), boots.size());
  return out.str();
}

}  // namespace sim::report
