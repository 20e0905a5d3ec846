#include "sim/firmware/gcd_model.h"

#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/scenario_names.h"

namespace sim {

void GcdModel::Attach(BootContext &ctx) {
  for (const MemorySpaceSpec &m : ctx.scenario.ModelSpec<GcdSpec>().ranges) {
    // The range has to be in the map before its attributes are preset. A refused range ends Attach
    // with a ScenarioError, and the ranges after it are not added.
    if (EFI_ERROR(ctx.firmware.AddMemorySpace(EFI_GCD_MEMORY_TYPE(m.gcdType), m.base, m.length,
                                              m.capabilities)))
      throw ScenarioError("memory_space",
                          "range at " + std::to_string(m.base) +
                              " overlaps another range or is outside the address space");
    ctx.firmware.PresetMemorySpaceAttributes(m.base, m.length, m.attributes);
  }
}

void GcdModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(GcdLog{ctx.firmware.AttributeChanges()});
}

namespace {

using nlohmann::json;

const NamedBits kMemoryAttributes[] = {
    {"UC", EFI_MEMORY_UC},           {"WC", EFI_MEMORY_WC},   {"WT", EFI_MEMORY_WT},
    {"WB", EFI_MEMORY_WB},           {"UCE", EFI_MEMORY_UCE}, {"WP", EFI_MEMORY_WP},
    {"RP", EFI_MEMORY_RP},           {"XP", EFI_MEMORY_XP},   {"RO", EFI_MEMORY_RO},
    {"RUNTIME", EFI_MEMORY_RUNTIME},
};

void ParseGcd(const Field &root, Scenario &s) {
  if (!root.Has("memory_space")) return;
  const std::pair<const char *, EFI_GCD_MEMORY_TYPE> types[] = {
      {"nonexistent", EfiGcdMemoryTypeNonExistent},
      {"reserved", EfiGcdMemoryTypeReserved},
      {"system", EfiGcdMemoryTypeSystemMemory},
      {"mmio", EfiGcdMemoryTypeMemoryMappedIo},
      {"persistent", EfiGcdMemoryTypePersistent}};
  Field f = root["memory_space"];
  std::vector<MemorySpaceSpec> &ranges = s.ModelSpec<GcdSpec>().ranges;
  for (size_t i = 0; i < f.Size(); ++i) {
    Field m = f.At(i);
    m.OnlyKeys({"base", "length", "type", "capabilities", "attributes", "comment"});
    MemorySpaceSpec spec;
    spec.base = m["base"].Unsigned();
    spec.length = m["length"].Unsigned();
    if (spec.length == 0) m["length"].Fail("must not be 0");
    if (spec.base + spec.length < spec.base)
      m["length"].Fail("range wraps past the top of the address space");
    const std::string t = m["type"].String();
    bool found = false;
    for (const auto &[name, type] : types)
      if (t == name) {
        spec.gcdType = type;
        found = true;
      }
    if (!found) m["type"].Fail("expected nonexistent, reserved, system, mmio or persistent");
    spec.capabilities = ParseBits(m["capabilities"], kMemoryAttributes);
    spec.attributes = m.Has("attributes") ? ParseBits(m["attributes"], kMemoryAttributes) : 0;
    if (spec.attributes & ~spec.capabilities)
      m["attributes"].Fail("attributes must be among the capabilities");
    ranges.push_back(spec);
  }
}

void GcdJson(const BootResult &boot, json &report) {
  using report::Hex;
  json changes = json::array();
  for (const auto &c : boot.Log<GcdLog>().Changes)
    changes.push_back({{"base", Hex(c.Base, report::kHexAddress)},
                       {"end", Hex(c.Base + c.Length, report::kHexAddress)},
                       {"old_attributes", Hex(c.OldAttributes, report::kHexDigits64)},
                       {"new_attributes", Hex(c.NewAttributes, report::kHexDigits64)},
                       {"runtime", (c.NewAttributes & EFI_MEMORY_RUNTIME) != 0},
                       {"status", report::StatusName(c.Status)},
                       {"phase", c.Phase}});
  report["gcd_changes"] = changes;
}

void GcdText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "GCD memory attribute changes");
  if (j["gcd_changes"].empty()) out << "  none\n";
  for (const auto &c : j["gcd_changes"])
    out << "  " << S(c["phase"]) << ": [" << S(c["base"]) << ", " << S(c["end"]) << ")"
        << " attributes " << S(c["old_attributes"]) << " -> " << S(c["new_attributes"])
        << (c["runtime"].get<bool>() ? " (EFI_MEMORY_RUNTIME)" : "") << " -> " << S(c["status"])
        << "\n";
}

std::string GcdSummary(const json &j) {
  return "GCD: " + std::to_string(j["gcd_changes"].size()) + " memory attribute change(s), " +
         std::to_string(report::CountFailed(j["gcd_changes"])) + " failed";
}

}  // namespace

const ModelUnit &GcdUnit() {
  static const ModelUnit unit{"gcd",
                              {{"", "memory_space"}},
                              ParseGcd,
                              MakeModel<GcdModel>,
                              {{"GCD memory attribute changes", GcdJson, GcdText, GcdSummary}}};
  return unit;
}

}  // namespace sim
