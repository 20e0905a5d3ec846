#include "sim/firmware/nvram.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"
#include "sim/report/hex.h"
#include "sim/scenario/strict_json.h"

namespace sim {

namespace {

constexpr const char *kFormat = "platinit-nvram";
constexpr int kVersion = 1;
// The file nests three levels (the object, the list, an entry); a little room above that.
constexpr int kMaxNvramDepth = 8;

// Writes two uppercase digits per byte, high half first: the bytes 0x0A 0xF3 become "0AF3".
std::string HexData(const std::vector<uint8_t> &data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(data.size() * 2);
  for (uint8_t byte : data) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
  }
  return text;
}

// Callers depend on this never returning, since they go on to use the value just checked. A
// message reads like "variables[2].guid: must be a GUID string".
[[noreturn]] void Fail(const std::string &where, const std::string &what) {
  throw NvramError(where + ": " + what);
}

Variable ParseEntry(const nlohmann::json &entry, const std::string &where) {
  if (!entry.is_object()) Fail(where, "must be an object");
  Variable variable;
  if (!entry.contains("name") || !entry["name"].is_string())
    Fail(where + ".name", "must be a non-empty string");
  variable.Name = Utf8ToUtf16(entry["name"].get<std::string>());
  if (!entry.contains("guid") || !entry["guid"].is_string())
    Fail(where + ".guid", "must be a GUID string");
  auto guid = GuidFromString(entry["guid"].get<std::string>());
  if (!guid) Fail(where + ".guid", "must have the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
  variable.Guid = *guid;
  if (!entry.contains("attributes") || !entry["attributes"].is_number_unsigned() ||
      entry["attributes"].get<uint64_t>() > 0xFFFFFFFFull)
    Fail(where + ".attributes", "must be a 32-bit unsigned number");
  variable.Attributes = entry["attributes"].get<uint32_t>();
  // The file keeps the non-volatile variables only.
  if ((variable.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0)
    Fail(where + ".attributes", "must include the non-volatile bit (1)");
  if (!entry.contains("data") || !entry["data"].is_string())
    Fail(where + ".data", "must be a string of hexadecimal digit pairs");
  size_t errorOffset = 0;
  if (!report::ParseHexBytes(entry["data"].get_ref<const std::string &>(), variable.Data,
                             errorOffset))
    Fail(where + ".data", "bad hexadecimal at character " + std::to_string(errorOffset));
  return variable;
}

// The file as a JSON writer indenting by two lays it out, written entry by entry so that no
// copy of the store is built on the way.
void AppendEntry(std::string &text, const Variable &variable, bool first) {
  text += first ? "\n    {\n      \"name\": " : ",\n    {\n      \"name\": ";
  text += nlohmann::json(Utf16ToUtf8(variable.Name)).dump();  // quoted and escaped
  text += ",\n      \"guid\": \"" + GuidToString(variable.Guid) + "\",\n      \"attributes\": ";
  text += std::to_string(variable.Attributes) + ",\n      \"data\": \"";
  text += HexData(variable.Data) + "\"\n    }";
}

std::string FileText(const std::vector<Variable> &variables) {
  std::string text = std::string("{\n  \"format\": \"") + kFormat +
                     "\",\n  \"version\": " + std::to_string(kVersion) + ",\n  \"variables\": [";
  bool first = true;
  for (const Variable &variable : variables) {
    if ((variable.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    AppendEntry(text, variable, first);
    first = false;
  }
  return text + (first ? "]\n}\n" : "\n  ]\n}\n");
}

}  // namespace

std::string StoredAttributesProblem(uint32_t attributes) {
  constexpr uint32_t kStored = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  // The store keeps no authenticated variables, and append is a way of writing, not an
  // attribute.
  if ((attributes & ~kStored) != 0)
    return report::Hex(attributes) +
           " has bits no stored variable carries (only NV 0x1, BS 0x2, RT 0x4 and HR 0x8)";
  if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return "must include boot-service access (2): without it a variable has no access and does "
           "not exist";
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 && attributes != kStored)
    return "a hardware-error record (8) is also NV, BS and RT (attributes 0xF)";
  return "";
}

bool VariableStoreFit::KeyLess::operator()(const Key &a, const Key &b) const {
  if (a.first != b.first) return a.first < b.first;
  return GuidLess()(a.second, b.second);
}

std::optional<VariableStoreFit::Problem> VariableStoreFit::Add(const Variable &variable,
                                                               size_t entry) {
  if (variable.Name.empty()) return Problem{"name", "must not be empty"};
  if (variable.Name.find(u'\0') != std::u16string::npos)
    return Problem{"name", "must not contain a zero character"};
  if (variable.Name.size() >= kMaxVariableNameChars)
    return Problem{"name", "longer than " + std::to_string(kMaxVariableNameChars - 1) +
                               " characters, which the variable services refuse"};
  if (std::string why = StoredAttributesProblem(variable.Attributes); !why.empty())
    return Problem{"attributes", why};
  if (const char *why =
          HardwareErrorRecordRefusal(variable.Name, variable.Guid, variable.Attributes))
    return Problem{"attributes", why};
  const bool hwErr = (variable.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
  if (hwErr && !limits_.HwErrRecords)
    return Problem{"attributes", "the store takes no hardware-error record (8)"};
  const uint64_t size = VariableStoredSize(variable.Name, variable.Data.size());
  const uint64_t max = hwErr ? limits_.MaxHwErrVariableSize : limits_.MaxVariableSize;
  if (size > max)
    return Problem{"data", "the variable takes " + std::to_string(size) +
                               " bytes (name and data); the store takes at most " +
                               std::to_string(max) + " per " +
                               (hwErr ? "hardware-error record" : "variable")};
  uint64_t &used = hwErr ? hw_err_used_ : used_;
  const uint64_t storage = hwErr ? limits_.HwErrStorage : limits_.TotalStorage;
  if (size > storage - std::min(used, storage))
    return Problem{"", std::string("the ") + (hwErr ? "hardware-error store" : "store") +
                           " is full: the variables up to this one take " +
                           std::to_string(used + size) + " bytes of " + std::to_string(storage)};
  const auto [earlier, added] = entries_.emplace(Key{variable.Name, variable.Guid}, entry);
  if (!added)
    return Problem{"", "duplicates the name and GUID of variables[" +
                           std::to_string(earlier->second) +
                           "] (the store holds one variable of each)"};
  used += size;
  return std::nullopt;
}

bool VariableStoreFit::Holds(const std::u16string &name, const EFI_GUID &guid) const {
  return entries_.count(Key{name, guid}) != 0;
}

std::string NvramToText(const std::vector<Variable> &variables) {
  return FileText(variables);
}

uint64_t NvramFileLimit(const VariableLimits &limits) {
  // The writer's frame with one entry of an empty name, no data and the widest attributes,
  // and what each further such entry adds. A variable's name character takes at most 6
  // characters of the file (a control character is written \u00XX) and 2 of its store, a
  // data byte 2 and 1, and a variable at least 4 bytes of the store (a name of one character
  // and its terminator): for each byte of store the file grows by at most entry / 4 + 3.
  const auto frameWith = [](size_t entries) {
    const Variable widest{{}, {}, 0xFFFFFFFF | EFI_VARIABLE_NON_VOLATILE, {}};
    return uint64_t(FileText(std::vector<Variable>(entries, widest)).size());
  };
  static const uint64_t kOne = frameWith(1);
  static const uint64_t kEntry = frameWith(2) - kOne;
  const uint64_t store = limits.TotalStorage + limits.HwErrStorage;
  return kOne + store * kEntry / 4 + 1 + 3 * store;
}

std::vector<Variable> NvramFromText(const std::string &text, const VariableLimits &limits) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  // The entries are checked as the reader completes each, and none is kept as JSON.
  std::vector<Variable> variables;
  VariableStoreFit fit(limits);
  const StreamedList list{"variables", [&](nlohmann::json &&entry, size_t i) {
                            const std::string where = "variables[" + std::to_string(i) + "]";
                            Variable variable = ParseEntry(entry, where);
                            if (auto problem = fit.Add(variable, i))
                              Fail(problem->Member.empty() ? where : where + "." + problem->Member,
                                   problem->Why);
                            variables.push_back(std::move(variable));
                          }};
  nlohmann::json root;
  try {
    root = ParseStrictJson(text, kMaxNvramDepth, list);
  } catch (const JsonTextError &error) {  // syntax, keys given twice, numbers out of range
    throw NvramError(error.what());
  }
  if (!root.is_object()) throw NvramError("must be a JSON object");
  if (!root.contains("format") || root["format"] != kFormat)
    Fail("format", std::string("must be \"") + kFormat + "\"");
  if (!root.contains("version") || !root["version"].is_number_integer() ||
      root["version"] != kVersion)
    Fail("version", "must be " + std::to_string(kVersion));
  if (!root.contains("variables") || !root["variables"].is_array())
    Fail("variables", "must be an array");
  return variables;
}

}  // namespace sim
