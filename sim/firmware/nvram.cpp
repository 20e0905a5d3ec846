#include "sim/firmware/nvram.h"

#include <nlohmann/json.hpp>
#include <set>

#include "sim/firmware/firmware.h"
#include "sim/report/hex.h"
#include "sim/scenario/input_files.h"

namespace sim {

namespace {

constexpr const char *kFormat = "platinit-nvram";
constexpr int kVersion = 1;
// The file nests three levels (the object, the list, an entry); a little room above that.
constexpr int kMaxNvramDepth = 8;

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

[[noreturn]] void Fail(const std::string &where, const std::string &what) {
  throw NvramError(where + ": " + what);
}

// The attributes a non-volatile variable can carry in the store, as UEFI defines them: NV,
// BS, RT and HR and no other bit (the store keeps no authenticated variables, and append is
// a way of writing, not an attribute); boot-service access, without which a variable has no
// access and does not exist (runtime access needs it too); and a hardware-error record is
// NV, BS and RT as well.
void CheckAttributes(uint32_t attributes, const std::string &where) {
  constexpr uint32_t kStored = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if ((attributes & ~kStored) != 0)
    Fail(where, report::Hex(attributes) +
                    " has bits no stored variable carries (only NV 0x1, "
                    "BS 0x2, RT 0x4 and HR 0x8)");
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0)
    Fail(where, "must include the non-volatile bit (1)");
  if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    Fail(where,
         "must include boot-service access (2): without it a variable has no access "
         "and does not exist");
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 && attributes != kStored)
    Fail(where, "a hardware-error record (8) is also NV, BS and RT (attributes 0xF)");
}

Variable ParseEntry(const nlohmann::json &entry, const std::string &where,
                    const VariableLimits &limits) {
  if (!entry.is_object()) Fail(where, "must be an object");
  Variable variable;
  if (!entry.contains("name") || !entry["name"].is_string() ||
      entry["name"].get<std::string>().empty())
    Fail(where + ".name", "must be a non-empty string");
  variable.Name = Utf8ToUtf16(entry["name"].get<std::string>());
  if (variable.Name.find(u'\0') != std::u16string::npos)
    Fail(where + ".name", "must not contain a zero character");
  if (variable.Name.size() >= kMaxVariableNameChars)
    Fail(where + ".name", "longer than " + std::to_string(kMaxVariableNameChars - 1) +
                              " characters, which the variable services refuse");
  if (!entry.contains("guid") || !entry["guid"].is_string())
    Fail(where + ".guid", "must be a GUID string");
  auto guid = GuidFromString(entry["guid"].get<std::string>());
  if (!guid) Fail(where + ".guid", "must have the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
  variable.Guid = *guid;
  if (!entry.contains("attributes") || !entry["attributes"].is_number_unsigned() ||
      entry["attributes"].get<uint64_t>() > 0xFFFFFFFFull)
    Fail(where + ".attributes", "must be a 32-bit unsigned number");
  variable.Attributes = entry["attributes"].get<uint32_t>();
  CheckAttributes(variable.Attributes, where + ".attributes");
  if (const char *why =
          HardwareErrorRecordRefusal(variable.Name, variable.Guid, variable.Attributes))
    Fail(where, why);
  if (!entry.contains("data") || !entry["data"].is_string())
    Fail(where + ".data", "must be a string of hexadecimal digit pairs");
  size_t errorOffset = 0;
  if (!report::ParseHexBytes(entry["data"].get_ref<const std::string &>(), variable.Data,
                             errorOffset))
    Fail(where + ".data", "bad hexadecimal at character " + std::to_string(errorOffset));
  const bool hwErr = (variable.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
  const uint64_t max = hwErr ? limits.MaxHwErrVariableSize : limits.MaxVariableSize;
  const uint64_t size = VariableStoredSize(variable.Name, variable.Data.size());
  if (size > max)
    Fail(where + ".data", "the variable takes " + std::to_string(size) +
                              " bytes (name and data); "
                              "the store takes at most " +
                              std::to_string(max) + " per " +
                              (hwErr ? "hardware-error record" : "variable"));
  return variable;
}

// What the variables loaded so far take of the store and of the hardware-error store.
class StoreUse {
 public:
  explicit StoreUse(const VariableLimits &limits) : limits_(limits) {}
  void Add(const Variable &v, const std::string &where) {
    const bool hwErr = (v.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
    uint64_t &used = hwErr ? hwErrUsed_ : used_;
    const uint64_t size = hwErr ? limits_.HwErrStorage : limits_.TotalStorage;
    used += VariableStoredSize(v.Name, v.Data.size());
    if (used > size)
      Fail(where, std::string("the ") + (hwErr ? "hardware-error store" : "store") +
                      " is full: the variables up to this one take " + std::to_string(used) +
                      " bytes of " + std::to_string(size));
  }

 private:
  const VariableLimits &limits_;
  uint64_t used_ = 0, hwErrUsed_ = 0;
};

using VariableKey = std::pair<std::u16string, EFI_GUID>;
struct KeyLess {
  bool operator()(const VariableKey &a, const VariableKey &b) const {
    if (a.first != b.first) return a.first < b.first;
    return GuidLess()(a.second, b.second);
  }
};

}  // namespace

std::string NvramToText(const std::vector<Variable> &variables) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Variable &variable : variables) {
    if ((variable.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    nlohmann::ordered_json entry;
    entry["name"] = Utf16ToUtf8(variable.Name);
    entry["guid"] = GuidToString(variable.Guid);
    entry["attributes"] = variable.Attributes;
    entry["data"] = HexData(variable.Data);
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json root;
  root["format"] = kFormat;
  root["version"] = kVersion;
  root["variables"] = std::move(list);
  return root.dump(2) + "\n";
}

std::vector<Variable> NvramFromText(const std::string &text, const VariableLimits &limits) {
  nlohmann::json root;
  try {
    root = ParseStrictJson(text, kMaxNvramDepth);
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

  std::vector<Variable> variables;
  StoreUse use(limits);
  std::set<VariableKey, KeyLess> seen;
  const auto &list = root["variables"];
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string where = "variables[" + std::to_string(i) + "]";
    Variable variable = ParseEntry(list[i], where, limits);
    if (!seen.insert({variable.Name, variable.Guid}).second)
      Fail(where, "duplicates an earlier variable of the same name and GUID");
    use.Add(variable, where);
    variables.push_back(std::move(variable));
  }
  return variables;
}

}  // namespace sim
