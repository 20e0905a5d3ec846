// JSON scenario loader. Every value is checked; an error names the field by its JSON path.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/core/identifiers.h"
#include "sim/report/hex.h"
#include "sim/scenario/numbers.h"
#include "sim/scenario/scenario.h"
#include "uefi/dxe_services.h"
#include "uefi/system_table.h"

namespace sim {

using nlohmann::json;

namespace {

bool ParseGuid(const std::string &text, EFI_GUID &guid) {
  auto g = GuidFromString(text);
  if (g) guid = *g;
  return g.has_value();
}

// A JSON value together with its path, for error messages.
class Field {
 public:
  Field(const json &value, std::string path) : v_(value), path_(std::move(path)) {}

  const std::string &Path() const { return path_; }
  const json &Raw() const { return v_; }
  [[noreturn]] void Fail(const std::string &problem) const { throw ScenarioError(path_, problem); }

  bool Has(const char *key) const { return v_.is_object() && v_.contains(key) && !v_[key].is_null(); }
  Field operator[](const char *key) const {
    if (!v_.is_object()) Fail("expected an object");
    if (!v_.contains(key)) throw ScenarioError(Join(key), "missing");
    return Field(v_[key], Join(key));
  }
  Field At(size_t i) const { return Field(v_[i], path_ + "[" + std::to_string(i) + "]"); }
  size_t Size() const {
    if (!v_.is_array()) Fail("expected an array");
    return v_.size();
  }

  // Rejects keys this format does not have, so a typo is not silently ignored.
  void OnlyKeys(std::initializer_list<const char *> keys) const {
    if (!v_.is_object()) Fail("expected an object");
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      bool known = false;
      for (const char *k : keys) known = known || it.key() == k;
      if (!known) throw ScenarioError(Join(it.key().c_str()), "unknown field");
    }
  }

  std::string String() const {
    if (!v_.is_string()) Fail("expected a string");
    return v_.get<std::string>();
  }
  bool Bool() const {
    if (!v_.is_boolean()) Fail("expected true or false");
    return v_.get<bool>();
  }
  // A number: a JSON integer, or a string in decimal or 0x-hexadecimal.
  uint64_t Unsigned(uint64_t max = ~0ull) const {
    uint64_t value = 0;
    if (v_.is_number_unsigned()) {
      value = v_.get<uint64_t>();
    } else if (v_.is_number_integer()) {
      if (v_.get<int64_t>() < 0) Fail("must not be negative");
      value = uint64_t(v_.get<int64_t>());
    } else if (v_.is_string()) {
      const std::string s = v_.get<std::string>();
      const NumberError error = ParseUnsigned(s, value);
      if (error == NumberError::TooLarge) Fail("out of range (at most " + std::to_string(max) + ")");
      if (error != NumberError::None) Fail("expected a number (decimal or 0x-hexadecimal), got \"" + s + "\"");
    } else {
      Fail("expected a number");
    }
    if (value > max) Fail("out of range (at most " + std::to_string(max) + ")");
    return value;
  }
  EFI_GUID Guid() const {
    EFI_GUID g{};
    if (!ParseGuid(String(), g)) Fail("expected a GUID like 3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA");
    return g;
  }
  // Bytes: a hexadecimal string, or {"size": N, "fill": B} with optional "bytes"
  // [{"offset": O, "hex": "..."}] patches on top.
  std::vector<uint8_t> Bytes(size_t maxSize = 1 << 20) const {
    std::vector<uint8_t> out;
    if (v_.is_string()) {
      size_t bad = 0;
      if (!report::ParseHexBytes(v_.get<std::string>(), out, bad))
        Fail("bad hexadecimal at character " + std::to_string(bad));
    } else if (v_.is_object()) {
      OnlyKeys({"size", "fill", "patches"});
      const uint64_t size = (*this)["size"].Unsigned(maxSize);
      const uint8_t fill = Has("fill") ? uint8_t((*this)["fill"].Unsigned(0xFF)) : 0;
      out.assign(size, fill);
      if (Has("patches")) {
        Field patches = (*this)["patches"];
        for (size_t i = 0; i < patches.Size(); ++i) {
          Field p = patches.At(i);
          p.OnlyKeys({"offset", "hex"});
          const uint64_t offset = p["offset"].Unsigned(size);
          std::vector<uint8_t> bytes = p["hex"].Bytes(maxSize);
          if (offset + bytes.size() > size) p.Fail("patch runs past the end of the data");
          std::copy(bytes.begin(), bytes.end(), out.begin() + long(offset));
        }
      }
    } else {
      Fail("expected a hexadecimal string or {\"size\": N, \"fill\": B}");
    }
    if (out.size() > maxSize) Fail("too long (at most " + std::to_string(maxSize) + " bytes)");
    return out;
  }

 private:
  std::string Join(const char *key) const { return path_.empty() ? key : path_ + "." + key; }
  const json &v_;
  std::string path_;
};

// Named GUIDs a scenario may use instead of writing them out.
struct NamedGuid {
  const char *name;
  EFI_GUID guid;
};
const NamedGuid kNamedHobs[] = {
    {"settle_wait", SettleWaitHob},
    {"smbios_record", SmbiosRecordHob},
    {"fvi", FviHob},
    {"setup_rewrite", SetupRewriteHob},
};
const NamedGuid kNamedProtocols[] = {
    {"platform_ready", PlatformReadyProtocol},
    {"pxe_base_code", EFI_PXE_BASE_CODE_PROTOCOL_GUID},
    {"gop_version", GopVersionProtocol},
    {"pci_enumeration_complete", EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL_GUID},
};
const NamedGuid kNamedVariableGuids[] = {
    {"setup", SetupVariableGuid},
    {"sa_setup", SaSetupVariableGuid},
};

template <size_t N>
EFI_GUID GuidOrName(const Field &f, const NamedGuid (&names)[N], std::string *label = nullptr) {
  const std::string s = f.String();
  for (const auto &n : names)
    if (s == n.name) {
      if (label) *label = n.name;
      return n.guid;
    }
  EFI_GUID g{};
  if (!ParseGuid(s, g)) {
    std::string known;
    for (const auto &n : names) known += std::string(known.empty() ? "" : ", ") + n.name;
    f.Fail("expected a GUID or one of: " + known);
  }
  if (label) *label = s;
  return g;
}

uint32_t ParseRevision(const Field &f) {
  if (f.Raw().is_string()) {
    const std::string s = f.String();
    unsigned major = 0, minor = 0;
    char extra = 0;
    if (std::sscanf(s.c_str(), "%u.%u%c", &major, &minor, &extra) == 2 && major < 0x10000 &&
        minor < 100)
      return (major << 16) | (minor < 10 && s.size() - s.find('.') == 2 ? minor * 10 : minor);
  }
  return uint32_t(f.Unsigned(0xFFFFFFFF));
}

struct NamedBits {
  const char *name;
  uint64_t bits;
};
const NamedBits kVariableAttributes[] = {
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
};
const NamedBits kMemoryAttributes[] = {
    {"UC", EFI_MEMORY_UC}, {"WC", EFI_MEMORY_WC}, {"WT", EFI_MEMORY_WT},
    {"WB", EFI_MEMORY_WB}, {"UCE", EFI_MEMORY_UCE}, {"WP", EFI_MEMORY_WP},
    {"RP", EFI_MEMORY_RP}, {"XP", EFI_MEMORY_XP}, {"RO", EFI_MEMORY_RO},
    {"RUNTIME", EFI_MEMORY_RUNTIME},
};

template <size_t N>
uint64_t ParseBits(const Field &f, const NamedBits (&names)[N]) {
  if (!f.Raw().is_array()) return f.Unsigned();
  uint64_t bits = 0;
  for (size_t i = 0; i < f.Size(); ++i) {
    const std::string s = f.At(i).String();
    bool found = false;
    for (const auto &n : names)
      if (s == n.name) {
        bits |= n.bits;
        found = true;
      }
    if (!found) {
      std::string known;
      for (const auto &n : names) known += std::string(known.empty() ? "" : ", ") + n.name;
      f.At(i).Fail("unknown name \"" + s + "\"; expected one of: " + known);
    }
  }
  return bits;
}

void ParsePciLocation(const Field &f, PciFunctionSpec &pci) {
  unsigned bus = 0, device = 0, function = 0;
  char extra = 0;
  const std::string s = f.String();
  if (std::sscanf(s.c_str(), "%x:%x.%x%c", &bus, &device, &function, &extra) != 3 || bus > 0xFF ||
      device > 31 || function > 7)
    f.Fail("expected BB:DD.F in hexadecimal (bus up to FF, device up to 1F, function up to 7)");
  pci.bus = uint8_t(bus);
  pci.device = uint8_t(device);
  pci.function = uint8_t(function);
}

BootPoint ParseBootPoint(const Field &f) {
  const std::string s = f.String();
  const BootPoint all[] = {BootPoint::BeforeEntry, BootPoint::AfterEntry,
                           BootPoint::BeforePciEnumerationComplete, BootPoint::BeforeEndOfDxe,
                           BootPoint::BeforeReadyToBoot, BootPoint::BeforeExitBootServices};
  std::string known;
  for (BootPoint p : all) {
    if (s == BootPointName(p)) return p;
    known += std::string(known.empty() ? "" : ", ") + BootPointName(p);
  }
  f.Fail("expected one of: " + known);
}

void ParseFirmware(const Field &f, Scenario &s) {
  f.OnlyKeys({"system_table_revision", "smbios", "s3_save_state", "status_code_handler",
              "dxe_services", "pcd", "token_pcd", "shared_data_area", "variable_store", "clock"});
  if (f.Has("system_table_revision")) s.systemTableRevision = ParseRevision(f["system_table_revision"]);
  if (f.Raw().contains("smbios")) {
    Field sm = f["smbios"];
    if (sm.Raw().is_null() || (sm.Raw().is_boolean() && !sm.Bool())) {
      s.smbios.present = false;
    } else {
      sm.OnlyKeys({"major", "minor"});
      s.smbios.present = true;
      if (sm.Has("major")) s.smbios.major = uint8_t(sm["major"].Unsigned(0xFF));
      if (sm.Has("minor")) s.smbios.minor = uint8_t(sm["minor"].Unsigned(0xFF));
    }
  }
  if (f.Has("s3_save_state")) s.s3SaveState = f["s3_save_state"].Bool();
  if (f.Has("status_code_handler")) s.statusCodeHandler = f["status_code_handler"].Bool();
  if (f.Has("dxe_services")) s.dxeServices = f["dxe_services"].Bool();
  auto parsePcd = [](const Field &p, bool &present, std::vector<PcdValueSpec> &values,
                     bool withSpace) {
    if (p.Raw().is_boolean()) {
      present = p.Bool();
      return;
    }
    p.OnlyKeys({"present", "values"});
    present = p.Has("present") ? p["present"].Bool() : true;
    if (!p.Has("values")) return;
    Field vs = p["values"];
    for (size_t i = 0; i < vs.Size(); ++i) {
      Field v = vs.At(i);
      if (withSpace) v.OnlyKeys({"token_space", "token", "value"});
      else v.OnlyKeys({"token", "value"});
      PcdValueSpec spec;
      if (withSpace) spec.tokenSpace = v["token_space"].Guid();
      spec.token = v["token"].Unsigned();
      Field value = v["value"];
      spec.value = value.Raw().is_boolean() ? uint64_t(value.Bool()) : value.Unsigned();
      values.push_back(spec);
    }
  };
  if (f.Raw().contains("pcd")) parsePcd(f["pcd"], s.piPcd, s.piPcdValues, true);
  if (f.Raw().contains("token_pcd")) parsePcd(f["token_pcd"], s.tokenPcd, s.tokenPcdValues, false);
  if (f.Raw().contains("shared_data_area")) {
    Field sd = f["shared_data_area"];
    if (sd.Raw().is_null() || (sd.Raw().is_boolean() && !sd.Bool())) {
      s.sharedDataAreaSize.reset();
    } else {
      sd.OnlyKeys({"size"});
      s.sharedDataAreaSize = uint32_t(sd["size"].Unsigned(1 << 20));
      if (*s.sharedDataAreaSize < 2592)
        sd["size"].Fail("must be at least 2592 bytes (the capture address is stored at offset 2588)");
    }
  }
  if (f.Has("variable_store")) {
    Field vs = f["variable_store"];
    vs.OnlyKeys({"max_variable_size", "size"});
    if (vs.Has("max_variable_size")) s.maxVariableSize = vs["max_variable_size"].Unsigned(1 << 24);
    if (vs.Has("size")) s.variableStoreSize = vs["size"].Unsigned(1ull << 30);
  }
  if (f.Has("clock")) {
    const std::string c = f["clock"].String();
    unsigned y, mo, d, h, mi, se;
    char extra = 0;
    if (std::sscanf(c.c_str(), "%u-%u-%uT%u:%u:%u%c", &y, &mo, &d, &h, &mi, &se, &extra) != 6 ||
        y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59)
      f["clock"].Fail("expected YYYY-MM-DDTHH:MM:SS");
    s.clock = EFI_TIME{uint16_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(se), 0, 0, 0x7FF, 0, 0};
  }
}

void ParseHobs(const Field &f, Scenario &s) {
  for (size_t i = 0; i < f.Size(); ++i) {
    Field h = f.At(i);
    HobSpec hob;
    if (h.Has("raw_type")) {
      h.OnlyKeys({"raw_type", "length", "data", "comment"});
      hob.kind = HobSpec::Kind::Raw;
      hob.type = uint16_t(h["raw_type"].Unsigned(0xFFFF));
      if (h.Has("length")) hob.length = uint16_t(h["length"].Unsigned(0xFFFF));
      if (h.Has("data")) hob.data = h["data"].Bytes(0xFFF0);
    } else {
      h.OnlyKeys({"guid", "payload", "comment"});
      hob.kind = HobSpec::Kind::Guid;
      hob.name = GuidOrName(h["guid"], kNamedHobs);
      if (h.Has("payload")) hob.data = h["payload"].Bytes(0xFFE0);
    }
    s.hobs.push_back(std::move(hob));
  }
}

void ParseVariables(const Field &f, Scenario &s) {
  for (size_t i = 0; i < f.Size(); ++i) {
    Field v = f.At(i);
    v.OnlyKeys({"name", "guid", "attributes", "data", "comment"});
    VariableSpec var;
    const std::string name = v["name"].String();
    if (name.empty()) v["name"].Fail("must not be empty");
    var.name = Utf8ToUtf16(name);
    var.guid = GuidOrName(v["guid"], kNamedVariableGuids);
    var.attributes = uint32_t(ParseBits(v["attributes"], kVariableAttributes));
    var.data = v["data"].Bytes();
    s.variables.push_back(std::move(var));
  }
}

void ParseMemorySpace(const Field &f, Scenario &s) {
  const std::pair<const char *, EFI_GCD_MEMORY_TYPE> types[] = {
      {"nonexistent", EfiGcdMemoryTypeNonExistent}, {"reserved", EfiGcdMemoryTypeReserved},
      {"system", EfiGcdMemoryTypeSystemMemory}, {"mmio", EfiGcdMemoryTypeMemoryMappedIo},
      {"persistent", EfiGcdMemoryTypePersistent}};
  for (size_t i = 0; i < f.Size(); ++i) {
    Field m = f.At(i);
    m.OnlyKeys({"base", "length", "type", "capabilities", "attributes", "comment"});
    MemorySpaceSpec spec;
    spec.base = m["base"].Unsigned();
    spec.length = m["length"].Unsigned();
    if (spec.length == 0) m["length"].Fail("must not be 0");
    if (spec.base + spec.length < spec.base) m["length"].Fail("range wraps past the top of the address space");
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
    if (spec.attributes & ~spec.capabilities) m["attributes"].Fail("attributes must be among the capabilities");
    s.memorySpace.push_back(spec);
  }
}

void ParseProtocols(const Field &f, Scenario &s) {
  for (size_t i = 0; i < f.Size(); ++i) {
    Field p = f.At(i);
    p.OnlyKeys({"protocol", "when", "interface", "comment"});
    ProtocolInstallSpec spec;
    spec.guid = GuidOrName(p["protocol"], kNamedProtocols, &spec.label);
    spec.when = ParseBootPoint(p["when"]);
    if (p.Has("interface")) spec.interfaceBytes = p["interface"].Bytes(0x10000);
    s.protocols.push_back(std::move(spec));
  }
}

void ParseMtrr(const Field &f, MtrrSpec &m) {
  f.OnlyKeys({"variable_count", "fixed_supported", "write_combining_supported",
              "physical_address_bits", "cpuid_mtrr_feature", "max_extended_leaf", "def_type",
              "fixed", "variable", "variable_by_processor"});
  if (f.Has("cpuid_mtrr_feature")) m.cpuidMtrrFeature = f["cpuid_mtrr_feature"].Bool();
  if (f.Has("max_extended_leaf")) {
    m.maxExtendedLeaf = uint32_t(f["max_extended_leaf"].Unsigned(0xFFFFFFFF));
    if (m.maxExtendedLeaf < 0x80000000u)
      f["max_extended_leaf"].Fail("must be 0x80000000 or more (CPUID 80000000H EAX)");
  }
  if (f.Has("variable_count")) m.variableCount = unsigned(f["variable_count"].Unsigned(32));
  if (f.Has("fixed_supported")) m.fixedSupported = f["fixed_supported"].Bool();
  if (f.Has("write_combining_supported")) m.writeCombiningSupported = f["write_combining_supported"].Bool();
  if (f.Has("physical_address_bits")) {
    m.physicalAddressBits = unsigned(f["physical_address_bits"].Unsigned(52));
    if (m.physicalAddressBits < 32) f["physical_address_bits"].Fail("must be 32 to 52");
  }
  if (f.Has("def_type")) m.defType = f["def_type"].Unsigned();
  if (f.Has("fixed")) {
    Field fx = f["fixed"];
    if (fx.Size() != 11) fx.Fail("expected 11 values (the fixed-range registers in MSR order)");
    m.fixed.clear();
    for (size_t i = 0; i < 11; ++i) m.fixed.push_back(fx.At(i).Unsigned());
  }
  auto pairs = [&](const Field &list) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (list.Size() > m.variableCount) list.Fail("more pairs than variable_count");
    for (size_t i = 0; i < list.Size(); ++i) {
      Field p = list.At(i);
      p.OnlyKeys({"base", "mask"});
      out.push_back({p["base"].Unsigned(), p["mask"].Unsigned()});
    }
    return out;
  };
  if (f.Has("variable")) m.variable = pairs(f["variable"]);
  if (f.Has("variable_by_processor")) {
    Field byCpu = f["variable_by_processor"];
    if (!byCpu.Raw().is_object()) byCpu.Fail("expected an object keyed by processor index");
    for (auto it = byCpu.Raw().begin(); it != byCpu.Raw().end(); ++it) {
      uint64_t index = 0;
      if (ParseUnsigned(it.key(), index) != NumberError::None) throw ScenarioError(byCpu.Path() + "." + it.key(), "key must be a processor index");
      m.variableByProcessor[unsigned(index)] = pairs(Field(it.value(), byCpu.Path() + "." + it.key()));
    }
  }
}

void ParseMachine(const Field &f, Scenario &s) {
  f.OnlyKeys({"processors", "interrupts_enabled_at_entry", "pm_timer_start", "pm_registers",
              "pmc", "pci", "mtrr"});
  if (f.Has("processors")) {
    s.processors = unsigned(f["processors"].Unsigned(64));
    if (s.processors == 0) f["processors"].Fail("must be at least 1");
  }
  if (f.Has("interrupts_enabled_at_entry")) s.interruptsEnabledAtEntry = f["interrupts_enabled_at_entry"].Bool();
  if (f.Has("pm_timer_start")) s.pmTimerStart = uint32_t(f["pm_timer_start"].Unsigned(0xFFFFFF));
  if (f.Has("pm_registers")) {
    Field regs = f["pm_registers"];
    if (!regs.Raw().is_object()) regs.Fail("expected an object of \"port\": value");
    for (auto it = regs.Raw().begin(); it != regs.Raw().end(); ++it) {
      uint64_t port = 0;
      if (ParseUnsigned(it.key(), port) != NumberError::None || port > 0xFFFF)
        throw ScenarioError(regs.Path() + "." + it.key(), "key must be an I/O port number");
      s.pmRegisters[uint16_t(port)] = uint32_t(Field(it.value(), regs.Path() + "." + it.key()).Unsigned(0xFFFFFFFF));
    }
  }
  if (f.Has("pmc")) {
    Field p = f["pmc"];
    p.OnlyKeys({"latency_us", "never_ready", "error_at_value", "answers"});
    if (p.Has("latency_us")) s.pmc.latencyNs = p["latency_us"].Unsigned(10'000'000) * 1000;
    if (p.Has("never_ready")) s.pmc.neverReady = p["never_ready"].Bool();
    if (p.Has("error_at_value")) s.pmc.errorAtValue = uint32_t(p["error_at_value"].Unsigned(47));
    if (p.Has("answers")) {
      Field a = p["answers"];
      if (!a.Raw().is_object()) a.Fail("expected an object of \"offset\": value");
      for (auto it = a.Raw().begin(); it != a.Raw().end(); ++it) {
        uint64_t offset = 0;
        if (ParseUnsigned(it.key(), offset) != NumberError::None || offset > 0xFFFF)
          throw ScenarioError(a.Path() + "." + it.key(), "key must be a 16-bit offset");
        s.pmc.answers[uint32_t(offset)] = uint32_t(Field(it.value(), a.Path() + "." + it.key()).Unsigned(0xFFFFFFFF));
      }
    }
  }
  if (f.Has("pci")) {
    Field list = f["pci"];
    for (size_t i = 0; i < list.Size(); ++i) {
      Field p = list.At(i);
      p.OnlyKeys({"location", "second_window", "config", "comment"});
      PciFunctionSpec pci;
      ParsePciLocation(p["location"], pci);
      if (p.Has("second_window")) pci.secondWindow = p["second_window"].Bool();
      pci.config = p["config"].Bytes(4096);
      s.pci.push_back(std::move(pci));
    }
  }
  if (f.Has("mtrr")) ParseMtrr(f["mtrr"], s.mtrr);
}

}  // namespace

Scenario LoadScenarioJson(const std::string &text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception &e) {  // parse errors and numbers out of range
    throw ScenarioError("scenario", std::string("not valid JSON: ") + e.what());
  }
  Field root(doc, "");
  if (!doc.is_object()) throw ScenarioError("scenario", "expected a JSON object at the top level");
  root.OnlyKeys({"name", "description", "firmware", "machine", "hobs", "variables",
                 "memory_space", "protocols", "fault_injection"});
  Scenario s;
  if (root.Has("name")) s.name = root["name"].String();
  if (root.Has("description")) s.description = root["description"].String();
  if (root.Has("firmware")) ParseFirmware(root["firmware"], s);
  if (root.Has("machine")) ParseMachine(root["machine"], s);
  if (root.Has("hobs")) ParseHobs(root["hobs"], s);
  if (root.Has("variables")) ParseVariables(root["variables"], s);
  if (root.Has("memory_space")) ParseMemorySpace(root["memory_space"], s);
  if (root.Has("protocols")) ParseProtocols(root["protocols"], s);
  if (root.Has("fault_injection")) {
    Field fi = root["fault_injection"];
    fi.OnlyKeys({"fail_allocation", "fail_allocations_after"});
    if (fi.Has("fail_allocation")) s.failAllocation = fi["fail_allocation"].Unsigned();
    if (fi.Has("fail_allocations_after")) s.failAllocationsAfter = fi["fail_allocations_after"].Unsigned();
  }
  return s;
}

Scenario LoadScenarioFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path, "cannot open the scenario file");
  std::stringstream text;
  text << in.rdbuf();
  return LoadScenarioJson(text.str());
}

Scenario ReferenceScenario() { return LoadScenarioJson(ReferenceScenarioJson()); }

const char *BootPointName(BootPoint point) {
  switch (point) {
    case BootPoint::BeforeEntry: return "before_entry";
    case BootPoint::AfterEntry: return "after_entry";
    case BootPoint::BeforePciEnumerationComplete: return "before_pci_enumeration_complete";
    case BootPoint::BeforeEndOfDxe: return "before_end_of_dxe";
    case BootPoint::BeforeReadyToBoot: return "before_ready_to_boot";
    case BootPoint::BeforeExitBootServices: return "before_exit_boot_services";
  }
  return "?";
}

}  // namespace sim
