/*
 * Turns a scenario section into the boot points at which a protocol is installed, and the record
 * of the installation into report JSON. The one-line text is then built from that JSON alone. Keys
 * the JSON leaves out therefore decide the wording as much as those it holds.
 */
#include "sim/protocols/scheduled_protocol.h"

#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"

namespace sim {

BootPoint ParseWhen(const Field &section) {
  if (!section.Has("when")) section.Fail("needs \"when\": the boot point of the installation");
  return ParseBootPoint(section["when"]);
}

std::optional<BootPoint> ParseAgain(const Field &section, BootPoint when) {
  if (!section.Has("again")) return std::nullopt;
  const BootPoint again = ParseBootPoint(section["again"]);
  if (again <= when) section["again"].Fail("must be a boot point after \"when\"");
  return again;
}

// An absent section leaves `spec` as it was; false clears it, so nothing is scheduled.
void ParseScheduledSection(const Field &root, const char *key, ScheduledSpec &spec) {
  if (!root.Has("firmware") || !root["firmware"].Contains(key)) return;
  Field f = root["firmware"][key];
  spec = {};
  if (f.Off()) return;
  f.OnlyKeys({"when", "again", "interface", "comment"});
  spec.when = ParseWhen(f);
  spec.again = ParseAgain(f, *spec.when);
  if (f.Contains("interface")) {
    if (!f["interface"].Raw().is_null())
      f["interface"].Fail("expected null: the protocol installed without an interface");
    spec.nullInterface = true;
  }
}

nlohmann::json ScheduledJson(const ScheduledInstall &install) {
  nlohmann::json j = {{"when", nullptr}, {"installed", install.Installed}};
  if (install.When) j["when"] = BootPointName(*install.When);
  if (install.NullInterface) j["interface"] = nullptr;
  // Phase and time mean something only after an installation, so readers must test "installed"
  // first.
  if (install.Installed) {
    j["phase"] = install.At.Phase;
    j["time_ns"] = install.At.TimeNs;
  }
  return j;
}

nlohmann::json ScheduledJson(const ScheduledInstall &install, const ScheduledInstall &again) {
  nlohmann::json j = ScheduledJson(install);
  // The nested object comes from the one-argument overload and has no "again" itself, so
  // ScheduledText recurses one level at most.
  if (again.When) j["again"] = ScheduledJson(again);
  return j;
}

std::string ScheduledText(const nlohmann::json &j) {
  std::string text;
  if (j["installed"].get<bool>())
    text =
        "installed in " + report::S(j["phase"]) + " at " + report::Ms(j["time_ns"].get<uint64_t>());
  else if (j["when"].is_null())
    text = "not installed";
  else
    text = "scheduled " + report::S(j["when"]) + " but not installed";
  // The key's presence is the signal, since its value is null either way.
  if (j.contains("interface") && j["when"].is_string()) text += ", with a null interface";
  if (j.contains("again"))
    text += "; again " + ScheduledText(j["again"]) + ", on a handle of its own";
  return text;
}

}  // namespace sim
