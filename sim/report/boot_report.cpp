#include "sim/report/boot_report.h"

#include <sstream>

#include "sim/report/hex.h"
#include "sim/report/json_text.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/model.h"

namespace sim::report {

using nlohmann::json;

namespace {

// Memory the OS reclaims at ExitBootServices: held at the end of the boot, it is a leak.
// Every other type (ACPI NVS, runtime, reserved) outlives boot services by design.
bool ReclaimedByOs(EFI_MEMORY_TYPE type) {
  return type == EfiBootServicesCode || type == EfiBootServicesData || type == EfiLoaderCode ||
         type == EfiLoaderData;
}

// What the boot still held after its last phase: the leaks, or what is kept by design (memory
// that outlives boot services, and the pool the driver keeps for its work inside
// ExitBootServices, named with its routine and what it is for).
json HeldAtEnd(const BootResult &boot, bool leaked) {
  std::vector<PoolBlock> pool;
  std::vector<PageBlock> pages;
  if (!boot.Phases.empty()) {
    for (const PoolBlock &b : boot.Phases.back().HeldBlocks)
      if ((ReclaimedByOs(b.Type) && boot.KeptBecause(b) == nullptr) == leaked) pool.push_back(b);
    for (const PageBlock &p : boot.Phases.back().HeldPages)
      if (ReclaimedByOs(p.Type) == leaked) pages.push_back(p);
  }
  json blocks = PoolBlocksJson(pool);
  for (size_t i = 0; i < pool.size(); ++i)
    if (const KeptPool *kept = boot.KeptBecause(pool[i]))
      blocks[i].update({{"allocated_by", kept->Name}, {"why", kept->Why}});
  return {{"pool_blocks", std::move(blocks)}, {"pages", PageBlocksJson(pages)}};
}

// The first screen: passed or failed and why, then one line per section that has one.
json Verdict(const BootResult &boot, const json &report) {
  json summaries = json::array();
  for (const ModelUnit *unit : ModelUnits())
    for (const ReportSection &section : unit->Sections)
      if (section.Summary != nullptr)
        if (std::string line = section.Summary(report); !line.empty()) summaries.push_back(line);
  json warnings = json::array();
  for (const Warning &w : BootWarnings(boot)) {
    json entry = {{"section", w.Section}, {"why", w.Why}};
    if (!w.Field.empty()) entry["field"] = w.Field;
    warnings.push_back(std::move(entry));
  }
  json firstFault = nullptr;
  if (!boot.Faults.empty())
    firstFault = {{"message", boot.Faults.front()}, {"count", boot.FaultTimes(0)}};
  return {{"passed", boot.Passed()},
          {"driver_faults", boot.FaultTotal()},
          {"distinct_faults", boot.Faults.size()},
          {"entry_status", boot.EntryReturned ? StatusName(boot.EntryStatus) : "did not return"},
          {"first_fault", firstFault},
          {"ended_in_phase", boot.EndedInPhase},
          {"reset", boot.Reset.has_value()},
          {"held", boot.Held.has_value()},
          {"leaks", HeldAtEnd(boot, true)},
          {"kept_by_design", HeldAtEnd(boot, false)},
          {"warnings", warnings},
          {"sections", summaries}};
}

std::string HeldText(const json &held) {
  std::string text;
  for (const auto &b : held["pool_blocks"]) {
    text += (text.empty() ? "" : ", ") + std::string("pool block #") +
            std::to_string(b["serial"].get<uint64_t>()) + " (" +
            std::to_string(b["size"].get<size_t>()) + " bytes, from " + S(b["allocated_in"]);
    if (b.contains("allocated_by"))
      text += ", allocated by " + S(b["allocated_by"]) + ": " + S(b["why"]);
    text += ")";
  }
  for (const auto &p : held["pages"])
    text += (text.empty() ? "" : ", ") + std::to_string(p["pages"].get<uint64_t>()) + " page(s) " +
            S(p["type"]) + " at " + S(p["base"]) + " (from " + S(p["allocated_in"]) + ")";
  return text;
}

void VerdictText(std::ostream &out, const json &v) {
  Title(out, "Verdict");
  const uint64_t faults = v["driver_faults"].get<uint64_t>();
  out << "  " << (v["passed"].get<bool>() ? "PASSED" : "FAILED") << ": " << faults
      << " driver fault(s)";
  if (const size_t kinds = v["distinct_faults"].get<size_t>(); kinds > 1)
    out << " of " << kinds << " kinds";
  out << ", " << v["warnings"].size() << " warning(s), entry " << S(v["entry_status"])
      << "; the boot "
      << (v["reset"].get<bool>()  ? "was reset in "
          : v["held"].get<bool>() ? "was held in "
                                  : "ran to ")
      << S(v["ended_in_phase"]) << "\n";
  if (const json &first = v["first_fault"]; !first.is_null())
    out << "  first fault: " << S(first["message"]) << TimesText(first["count"].get<uint64_t>())
        << "\n";
  const std::string leaks = HeldText(v["leaks"]);
  out << "  leaks: " << (leaks.empty() ? "none" : leaks) << "\n";
  if (const std::string kept = HeldText(v["kept_by_design"]); !kept.empty())
    out << "  kept by design: " << kept << "\n";
  for (const auto &w : v["warnings"])
    out << "  WARNING: "
        << WarningText({S(w["section"]), w.contains("field") ? S(w["field"]) : "", S(w["why"])})
        << "\n";
  for (const auto &line : v["sections"]) out << "  " << S(line) << "\n";
}

}  // namespace

std::vector<Warning> BootWarnings(const BootResult &boot) {
  std::vector<Warning> all;
  for (const ScenarioWarning &w : boot.Log<ScenarioWarningLog>().Warnings)
    all.push_back({"scenario", w.Field, w.Why});
  std::vector<std::string> lines;
  for (const ModelUnit *unit : ModelUnits())
    for (const ReportSection &section : unit->Sections) {
      if (section.Warn == nullptr) continue;
      lines.clear();
      section.Warn(boot, lines);
      for (std::string &why : lines) all.push_back({section.Name, "", std::move(why)});
    }
  return all;
}

std::string WarningText(const Warning &warning) {
  if (!warning.Field.empty()) return warning.Section + " " + warning.Field + ": " + warning.Why;
  return warning.Section + ": " + warning.Why;
}

// The report is the sections of every registered unit, in registration order; the text and
// the JSON walk the same list. The verdict is made last, from the finished sections.
json BootReportJson(const BootResult &boot) {
  json j;
  j["scenario"] = boot.Scenario;
  j["boot"] = boot.BootNumber;
  j["passed"] = boot.Passed();
  // Json is called without the null check that Summary and Text get, so every section must provide
  // it.
  for (const ModelUnit *unit : ModelUnits())
    for (const ReportSection &section : unit->Sections) section.Json(boot, j);
  j["verdict"] = Verdict(boot, j);
  return j;
}

json BootReportJson(const std::vector<BootResult> &boots) {
  json all = json::array();
  // Every boot's JSON stays in memory until the whole array is returned.
  for (const auto &b : boots) all.push_back(BootReportJson(b));
  return {{"boots", all}};
}

namespace {

// `boots` only supplies the total in the heading; everything else comes from `j`.
void RenderBoot(std::ostream &out, const json &j, size_t boots) {
  out << "=== platinit boot report: scenario \"" << S(j["scenario"]) << "\", boot "
      << j["boot"].get<unsigned>() << " of " << boots << " ===\n";
  VerdictText(out, j["verdict"]);
  for (const ModelUnit *unit : ModelUnits())
    for (const ReportSection &section : unit->Sections)
      if (section.Text != nullptr) section.Text(out, j);
  out << "\n";
}

}  // namespace

std::string BootReportText(const std::vector<BootResult> &boots) {
  std::string text;
  // Passing the total selects the single-boot overload, so the result is the plain concatenation
  // of the boots' texts.
  for (const auto &b : boots) text += BootReportText(b, boots.size());
  return text;
}

std::string BootReportText(const BootResult &boot, size_t boots) {
  std::ostringstream out;
  BootReportText(out, boot, boots);
  return out.str();
}

void BootReportText(std::ostream &out, const BootResult &boot, size_t boots) {
  RenderBoot(out, BootReportJson(boot), boots);
}

// Each boot's object sits two levels deep in {"boots": [...]}: written as dump(2) would
// print it at that depth, and at once.
void BootReportJsonWriter::Add(const BootResult &boot) {
  // The old value of count_ decides the prefix: the first boot opens the document, later ones
  // write the separator, so no comma is left over for Finish to remove.
  std::string text = count_++ == 0 ? "{\n  \"boots\": [\n    " : ",\n    ";
  // AppendJson leaves its first line unindented; the four blanks ending the prefix supply that
  // indent.
  AppendJson(text, BootReportJson(boot), 4);
  out_ << text;
}

void BootReportJsonWriter::Finish() {
  // Without any Add the opening was never written, so the whole empty document is written here;
  // otherwise only the two closing brackets are due.
  out_ << (count_ == 0 ? "{\n  \"boots\": []\n}\n" : "\n  ]\n}\n");
}

}  // namespace sim::report
