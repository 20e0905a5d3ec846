#include "sim/report/boot_report.h"

#include <algorithm>
#include <sstream>
#include <string_view>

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
  std::string text;
  for (const auto &b : boots) text += BootReportText(b, boots.size());
  return text;
}

std::string BootReportText(const BootResult &boot, size_t boots) {
  std::ostringstream out;
  RenderBoot(out, BootReportJson(boot), boots);
  return out.str();
}

// Each boot's object sits two levels deep in {"boots": [...]}: its dump, every line indented
// by four more blanks (newlines inside strings are escaped, so every newline is a line end).
void BootReportJsonWriter::Add(const BootResult &boot) {
  out_ << (count_++ == 0 ? "{\n  \"boots\": [\n" : ",\n");
  const std::string text = BootReportJson(boot).dump(2);
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    out_ << (start ? "\n" : "") << "    " << std::string_view(text).substr(start, end - start);
    start = end + 1;
  }
}

void BootReportJsonWriter::Finish() {
  out_ << (count_ == 0 ? "{\n  \"boots\": []\n}\n" : "\n  ]\n}\n");
}

}  // namespace sim::report
