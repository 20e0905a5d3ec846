/*
 * Prepares the variable store before a boot, records what happens to it and reports that.
 * ParseVariables checks the scenario's entries against the store limits and fills the spec; Attach
 * merges them with NVRAM from a file or an earlier boot and lists the outcome in log_; Capture
 * adds the reads, writes and final variables and puts the log in the boot result. VariableStoreFit
 * judges the entries twice, first on their own and then beside the NVRAM. Text and summary are
 * made from the JSON.
 */
#include "sim/firmware/variables_model.h"

#include "sim/firmware/firmware_internal.h"
#include "sim/firmware/hw_error_store.h"
#include "sim/firmware/known_guids.h"
#include "sim/firmware/nvram.h"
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
  // The scenario's values replace those among the firmware's present limits. They are set before
  // any NVRAM is loaded and before fit is built from them.
  limits.MaxVariableSize = spec.maxVariableSize;
  limits.TotalStorage = spec.storeSize;
  SetHwErrLimits(ctx.scenario.ModelSpec<HwErrStoreSpec>(), limits);
  fw.SetVariableLimits(limits);
  log_.HwErrLimits = limits;
  // Without NVRAM the label stays Scenario, so the position test in the at-load list then makes no
  // difference. A file path takes precedence over the variables of an earlier boot.
  VariableSource nvram = VariableSource::Scenario;
  if (!ctx.options.NvramPath.empty()) {
    log_.NvramFromFile = true;
    log_.NvramFileFound = fw.LoadNvram(ctx.options.NvramPath);
    nvram = VariableSource::NvramFile;
  } else if (ctx.options.Nvram) {
    log_.NvramFromEarlierBoot = true;
    fw.ReplaceVariables(*ctx.options.Nvram);
    nvram = VariableSource::EarlierBoot;
  }
  // Counted before scenario variables are appended, so the at-load list can tell the two groups by
  // position: with 3 here and 2 added, entries 0 to 2 get the NVRAM label, and 3 and 4 the
  // scenario's. The order of the store must therefore be kept.
  const size_t fromNvram = fw.Variables().size();
  // Scenario variables are what the earlier boot phase and setup left; NVRAM from an earlier
  // boot wins where both have a variable. One that no longer fits beside the NVRAM (the
  // driver deleted it in an earlier boot and filled the store since) is left out, as the
  // earlier phase's write would have failed, and the verdict says so.
  std::vector<Variable> store = fw.Variables();
  VariableStoreFit fit(fw.Limits());
  // The NVRAM variables claim their room first. The result is ignored, as they stay in the store
  // whatever it says.
  for (size_t i = 0; i < store.size(); ++i) fit.Add(store[i], i);
  for (size_t i = 0; i < spec.variables.size(); ++i) {
    const VariableSpec &v = spec.variables[i];
    // The NVRAM already has this name and GUID, so the entry is passed over without a warning.
    if (fit.Holds(v.name, v.guid)) continue;
    Variable variable{v.name, v.guid, v.attributes, v.data};
    // A refused entry does not end the loop, so a later and smaller one may still find room.
    if (const auto problem = fit.Add(variable, i)) {
      ctx.result.Logs.Get<ScenarioWarningLog>().Warnings.push_back(
          {"variables[" + std::to_string(i) + "]",
           "not in the store when the driver loaded: beside the NVRAM, " + problem->Why});
      continue;
    }
    store.push_back(std::move(variable));
  }
  fw.ReplaceVariables(std::move(store));
  // Comes after the merged list is handed over and before the loop below, so that whatever it
  // leaves in the store appears in the at-load list.
  PresetHwErrRecords(fw, ctx.scenario.ModelSpec<HwErrStoreSpec>());
  for (size_t i = 0; i < fw.Variables().size(); ++i) {
    const Variable &v = fw.Variables()[i];
    // The entry holds only the size and CRC-32 of the data, not the bytes; hardware error records
    // are also kept whole, just below.
    log_.AtLoad.push_back({v.Name, v.Guid, v.Attributes, v.Data.size(),
                           Crc32(v.Data.data(), v.Data.size()),
                           i < fromNvram ? nvram : VariableSource::Scenario});
    if (IsHwErrRecord(v)) log_.HwErrAtLoad.push_back(v);
  }
}

// Belongs after the boot, since it takes the firmware's logs and the store as it then stands. The
// store is written to a file only when a path was given, so a boot fed from an earlier one without
// a path saves nothing here.
void VariableStoreModel::Capture(BootContext &ctx) {
  log_.Reads = ctx.firmware.VariableReads();
  log_.Writes = ctx.firmware.VariableWrites();
  log_.After = ctx.firmware.Variables();
  ctx.result.Logs.Put(log_);
  if (!ctx.options.NvramPath.empty()) ctx.firmware.SaveNvram(ctx.options.NvramPath);
}

namespace {

using nlohmann::json;

// Short names a scenario may use for attribute bits: NV, BS and RT together give 7.
const NamedBits kVariableAttributes[] = {
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
};

// The largest variable store a scenario may configure: more than boards have, and small
// enough that its NVRAM file stays a file to read back (NvramFileLimit).
constexpr uint64_t kMaxStoreSize = 1 << 20;

void ParseVariables(const Field &root, Scenario &s) {
  // Has to come first, because takesRecords is read for the limits further down.
  ParseHwErrStore(root, s);
  VariableStoreSpec &spec = s.ModelSpec<VariableStoreSpec>();
  // Handled before the variables, which are checked against these sizes. A size the scenario does
  // not give keeps the default of the spec.
  if (root.Has("firmware") && root["firmware"].Has("variable_store")) {
    Field vs = root["firmware"]["variable_store"];
    vs.OnlyKeys({"max_variable_size", "size"});
    if (vs.Has("max_variable_size"))
      spec.maxVariableSize = vs["max_variable_size"].Unsigned(kMaxStoreSize);
    if (vs.Has("size")) spec.storeSize = vs["size"].Unsigned(kMaxStoreSize);
  }
  if (!root.Has("variables")) return;
  // Each variable is held to the store as firmware would hold the earlier phase's writes:
  // its size, the store's room, one variable per name and GUID.
  VariableLimits limits;
  limits.MaxVariableSize = spec.maxVariableSize;
  limits.TotalStorage = spec.storeSize;
  limits.HwErrRecords = s.ModelSpec<HwErrStoreSpec>().takesRecords;
  VariableStoreFit fit(limits);
  Field f = root["variables"];
  for (size_t i = 0; i < f.Size(); ++i) {
    Field v = f.At(i);
    v.OnlyKeys({"name", "guid", "attributes", "data", "comment"});
    VariableSpec var;
    var.name = Utf8ToUtf16(v["name"].String());
    var.guid = ScenarioGuid(v["guid"]);
    var.attributes = uint32_t(ParseBits(v["attributes"], kVariableAttributes, UINT32_MAX));
    const bool hwErr = (var.attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
    // No more bytes are made than the variable can hold beside its name.
    const uint64_t max = hwErr ? limits.MaxHwErrVariableSize : limits.MaxVariableSize;
    const uint64_t nameBytes = VariableStoredSize(var.name, 0);
    // The limit covers name and data together. With max 1000 and a name taking 12 bytes, the data
    // may have 988; a name taking 1200 leaves 0, where the plain unsigned subtraction would wrap
    // to a huge limit.
    var.data = v["data"].Bytes(max > nameBytes ? max - nameBytes : 0);
    if (const auto problem = fit.Add(Variable{var.name, var.guid, var.attributes, var.data}, i)) {
      // The error is placed on the member at fault when fit names one, and otherwise on the
      // variable as a whole.
      if (problem->Member.empty()) v.Fail(problem->Why);
      v[problem->Member.c_str()].Fail(problem->Why);
    }
    spec.variables.push_back(std::move(var));
  }
}

const char *SourceName(VariableSource source) {
  switch (source) {
    case VariableSource::NvramFile:
      return "NVRAM file";
    case VariableSource::EarlierBoot:
      return "earlier boot";
    case VariableSource::Scenario:
      return "scenario";
  }
  // Reached only by a value outside the three cases. With no default label, a compiler can warn
  // when a new enumerator has no case.
  return "?";
}

// The file is tested first, matching Attach, where a path wins over an earlier boot.
std::string NvramOrigin(const VariableLog &log) {
  if (log.NvramFromFile)
    return log.NvramFileFound ? "NVRAM file" : "NVRAM file (not there yet: empty)";
  if (log.NvramFromEarlierBoot) return "earlier boot";
  return "none";
}

void VariablesJson(const BootResult &boot, json &report) {
  const VariableLog &log = boot.Log<VariableLog>();
  json present = json::array(), reads = json::array(), writes = json::array();
  for (const auto &v : log.AtLoad) {
    present.push_back({{"name", Utf16ToUtf8(v.Name)},
                       {"attributes", report::Hex(v.Attributes, report::kHexDigits32)},
                       {"size", v.Size},
                       {"crc32", report::Hex(v.Crc32, report::kHexDigits32)},
                       {"source", SourceName(v.Source)}});
    // Follows the push because PutGuid writes into the object that is already in the array.
    report::PutGuid(present.back(), "guid", v.Guid);
  }
  for (const auto &r : log.Reads) {
    reads.push_back({{"name", Utf16ToUtf8(r.Name)},
                     {"size_asked", r.SizeAsked},
                     {"size", r.SizeFound},
                     {"status", report::StatusName(r.Status)},
                     {"phase", r.Phase}});
    report::PutGuid(reads.back(), "guid", r.Guid);
  }
  for (const auto &w : log.Writes) {
    writes.push_back({{"name", Utf16ToUtf8(w.Name)},
                      {"attributes", report::Hex(w.Attributes, report::kHexDigits32)},
                      {"size", w.Size},
                      {"delete", w.Delete},
                      {"status", report::StatusName(w.Status)},
                      {"phase", w.Phase}});
    report::PutGuid(writes.back(), "guid", w.Guid);
  }
  report["variables_at_load"] = {{"nvram", NvramOrigin(log)}, {"variables", present}};
  report["variables_read"] = reads;
  report["variables_written"] = writes;
}

void VariablesText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "Variables when the driver loaded");
  out << "  NVRAM from: " << S(j["variables_at_load"]["nvram"]) << "\n";
  if (j["variables_at_load"]["variables"].empty()) out << "  none\n";
  for (const auto &v : j["variables_at_load"]["variables"])
    out << "  \"" << S(v["name"]) << "\" (" << report::GuidLabel(v, "guid") << "), "
        << v["size"].get<size_t>() << " bytes (CRC-32 " << S(v["crc32"]) << "), attributes "
        << S(v["attributes"]) << ", from the " << S(v["source"]) << "\n";
  report::Title(out, "Variables read");
  if (j["variables_read"].empty()) out << "  none\n";
  for (const auto &r : j["variables_read"]) {
    out << "  " << S(r["phase"]) << ": \"" << S(r["name"]) << "\" (" << report::GuidLabel(r, "guid")
        << "), buffer of " << r["size_asked"].get<size_t>() << " bytes";
    // A variable that was not found has no size to show. Other failures still print it, which lets
    // a reader compare it with the buffer, as for one that was too small.
    if (S(r["status"]) != "EFI_NOT_FOUND")
      out << ", variable of " << r["size"].get<size_t>() << " bytes";
    out << " -> " << S(r["status"]) << "\n";
  }
  report::Title(out, "Variables written");
  if (j["variables_written"].empty()) out << "  none\n";
  for (const auto &w : j["variables_written"])
    out << "  " << S(w["phase"]) << ": " << (w["delete"].get<bool>() ? "deleted " : "wrote ")
        << "\"" << S(w["name"]) << "\" (" << report::GuidLabel(w, "guid") << "), "
        << w["size"].get<size_t>() << " bytes, attributes " << S(w["attributes"]) << " -> "
        << S(w["status"]) << "\n";
}

std::string VariablesSummary(const json &j) {
  return "variables: " + std::to_string(j["variables_at_load"]["variables"].size()) +
         " at load (NVRAM: " + report::S(j["variables_at_load"]["nvram"]) + "); " +
         std::to_string(j["variables_read"].size()) + " GetVariable call(s), " +
         std::to_string(report::CountFailed(j["variables_read"])) + " failed; " +
         std::to_string(j["variables_written"].size()) + " SetVariable call(s), " +
         std::to_string(report::CountFailed(j["variables_written"])) + " failed";
}

// The setup variables the driver reads; without them (and without NVRAM holding them) its
// configuration falls back to defaults.
void WarnVariables(const Scenario &s, std::vector<ScenarioWarning> &warnings) {
  const struct {
    const char16_t *name;
    const char *guid;
  } kRead[] = {{u"Setup", "Setup variable GUID"}, {u"SaSetup", "SaSetup variable GUID"}};
  const VariableStoreSpec &spec = s.ModelSpec<VariableStoreSpec>();
  for (const auto &r : kRead) {
    // Name and GUID must both match, so a "Setup" under another GUID still brings the warning.
    // Only the scenario is at hand here, which is why the text leaves open whether NVRAM has the
    // variable.
    bool found = false;
    for (const VariableSpec &v : spec.variables)
      found |= v.name == r.name && GuidEqual(v.guid, KnownGuidOf(r.guid));
    if (!found)
      warnings.push_back({"variables", "no \"" + Utf16ToUtf8(r.name) + "\" variable (" + r.guid +
                                           "): its read fails unless NVRAM has it"});
  }
}

}  // namespace

// This unit covers three scenario keys and two report sections. The hardware error store has no
// parser entry of its own here: ParseVariables reads it through ParseHwErrStore.
const ModelUnit &VariableStoreUnit() {
  static const ModelUnit unit{
      "variables",
      {{"firmware", "variable_store"}, {"firmware", "hardware_error_store"}, {"", "variables"}},
      ParseVariables,
      MakeModel<VariableStoreModel>,
      {{"variables", VariablesJson, VariablesText, VariablesSummary}, HwErrRecordsSection()},
      WarnVariables};
  return unit;
}

}  // namespace sim
