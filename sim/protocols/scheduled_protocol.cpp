#include "sim/protocols/scheduled_protocol.h"

#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"

namespace sim {

BootPoint ParseWhen(const Field &section) {
  if (!section.Has("when")) section.Fail("needs \"when\": the boot point of the installation");
  return ParseBootPoint(section["when"]);
}

void ParseScheduledSection(const Field &root, const char *key, std::optional<BootPoint> &when) {
  if (!root.Has("firmware") || !root["firmware"].Contains(key)) return;
  Field f = root["firmware"][key];
  when.reset();
  if (f.Off()) return;
  f.OnlyKeys({"when", "comment"});
  when = ParseWhen(f);
}

nlohmann::json ScheduledJson(const ScheduledInstall &install) {
  nlohmann::json j = {{"when", nullptr}, {"installed", install.Installed}};
  if (install.When) j["when"] = BootPointName(*install.When);
  if (install.Installed) {
    j["phase"] = install.At.Phase;
    j["time_ns"] = install.At.TimeNs;
  }
  return j;
}

std::string ScheduledText(const nlohmann::json &j) {
  if (j["installed"].get<bool>())
    return "installed in " + report::S(j["phase"]) + " at " +
           report::Ms(j["time_ns"].get<uint64_t>());
  if (j["when"].is_null()) return "not installed";
  return "scheduled " + report::S(j["when"]) + " but not installed";
}

}  // namespace sim
