#include "sim/firmware/variables_model.h"

#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/scenario_names.h"

namespace sim {

void VariableStoreModel::Attach(BootContext &ctx) {
  Firmware &fw = ctx.firmware;
  const VariableStoreSpec &spec = ctx.scenario.ModelSpec<VariableStoreSpec>();
  VariableLimits limits = fw.Limits();
  limits.MaxVariableSize = spec.maxVariableSize;
  limits.TotalStorage = spec.storeSize;
  fw.SetVariableLimits(limits);
  if (!ctx.options.NvramPath.empty()) {
    fw.LoadNvram(ctx.options.NvramPath);
  } else if (ctx.options.Nvram) {
    for (const Variable &v : *ctx.options.Nvram) fw.PresetVariable(v.Name, v.Guid, v.Attributes, v.Data);
  }
  // Scenario variables are what the earlier boot phase and setup left; NVRAM from an earlier
  // boot wins where both have a variable.
  for (const VariableSpec &v : spec.variables)
    if (!fw.FindVariable(v.name, v.guid)) fw.PresetVariable(v.name, v.guid, v.attributes, v.data);
}

void VariableStoreModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(VariableLog{ctx.firmware.VariableWrites(), ctx.firmware.Variables()});
  if (!ctx.options.NvramPath.empty()) ctx.firmware.SaveNvram(ctx.options.NvramPath);
}

namespace {

using nlohmann::json;

const NamedBits kVariableAttributes[] = {
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
};

void Parse(const Field &root, Scenario &s) {
  VariableStoreSpec &spec = s.ModelSpec<VariableStoreSpec>();
  if (root.Has("firmware") && root["firmware"].Has("variable_store")) {
    Field vs = root["firmware"]["variable_store"];
    vs.OnlyKeys({"max_variable_size", "size"});
    if (vs.Has("max_variable_size")) spec.maxVariableSize = vs["max_variable_size"].Unsigned(1 << 24);
    if (vs.Has("size")) spec.storeSize = vs["size"].Unsigned(1ull << 30);
  }
  if (!root.Has("variables")) return;
  Field f = root["variables"];
  for (size_t i = 0; i < f.Size(); ++i) {
    Field v = f.At(i);
    v.OnlyKeys({"name", "guid", "attributes", "data", "comment"});
    VariableSpec var;
    const std::string name = v["name"].String();
    if (name.empty()) v["name"].Fail("must not be empty");
    var.name = Utf8ToUtf16(name);
    var.guid = ScenarioGuid(v["guid"]);
    var.attributes = uint32_t(ParseBits(v["attributes"], kVariableAttributes));
    var.data = v["data"].Bytes();
    spec.variables.push_back(std::move(var));
  }
}

void Json(const BootResult &boot, json &report) {
  json writes = json::array();
  for (const auto &w : boot.Log<VariableLog>().Writes)
    writes.push_back({{"name", Utf16ToUtf8(w.Name)},
                      {"guid", report::GuidName(w.Guid)},
                      {"attributes", report::Hex(w.Attributes, 2)},
                      {"size", w.Size},
                      {"delete", w.Delete},
                      {"status", report::StatusName(w.Status)},
                      {"phase", w.Phase}});
  report["variables_written"] = writes;
}

void Text(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "Variables written");
  if (j["variables_written"].empty()) out << "  none\n";
  for (const auto &w : j["variables_written"])
    out << "  " << S(w["phase"]) << ": " << (w["delete"].get<bool>() ? "deleted " : "wrote ") << "\""
        << S(w["name"]) << "\" (" << S(w["guid"]) << "), " << w["size"].get<size_t>()
        << " bytes, attributes " << S(w["attributes"]) << " -> " << S(w["status"]) << "\n";
}

std::string Summary(const json &j) {
  size_t failed = 0;
  for (const auto &w : j["variables_written"]) failed += report::S(w["status"]) != "EFI_SUCCESS";
  return "variables: " + std::to_string(j["variables_written"].size()) + " SetVariable call(s), " +
         std::to_string(failed) + " failed";
}

}  // namespace

const ModelUnit &VariableStoreUnit() {
  static const ModelUnit unit{
      "variables", {{"firmware", "variable_store"}, {"", "variables"}}, Parse,
      MakeModel<VariableStoreModel>,
      {{"variables written", Json, Text, Summary}}};
  return unit;
}

}  // namespace sim
