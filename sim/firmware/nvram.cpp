#include "sim/firmware/nvram.h"

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"
#include "sim/report/hex.h"

namespace sim {

namespace {

constexpr const char *kFormat = "platinit-nvram";
constexpr int kVersion = 1;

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

std::vector<Variable> NvramFromText(const std::string &text) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error &error) {
    Fail("file", std::string("not valid JSON (") + error.what() + ")");
  }
  if (!root.is_object()) Fail("file", "must be a JSON object");
  if (!root.contains("format") || root["format"] != kFormat)
    Fail("format", std::string("must be \"") + kFormat + "\"");
  if (!root.contains("version") || !root["version"].is_number_integer() ||
      root["version"] != kVersion)
    Fail("version", "must be " + std::to_string(kVersion));
  if (!root.contains("variables") || !root["variables"].is_array())
    Fail("variables", "must be an array");

  std::vector<Variable> variables;
  const auto &list = root["variables"];
  for (size_t i = 0; i < list.size(); ++i) {
    const auto &entry = list[i];
    std::string where = "variables[" + std::to_string(i) + "]";
    if (!entry.is_object()) Fail(where, "must be an object");
    Variable variable;
    if (!entry.contains("name") || !entry["name"].is_string() ||
        entry["name"].get<std::string>().empty())
      Fail(where + ".name", "must be a non-empty string");
    variable.Name = Utf8ToUtf16(entry["name"].get<std::string>());
    if (variable.Name.find(u'\0') != std::u16string::npos)
      Fail(where + ".name", "must not contain a zero character");
    if (!entry.contains("guid") || !entry["guid"].is_string())
      Fail(where + ".guid", "must be a GUID string");
    auto guid = GuidFromString(entry["guid"].get<std::string>());
    if (!guid) Fail(where + ".guid", "must have the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
    variable.Guid = *guid;
    if (!entry.contains("attributes") || !entry["attributes"].is_number_unsigned() ||
        entry["attributes"].get<uint64_t>() > 0xFFFFFFFFull)
      Fail(where + ".attributes", "must be a 32-bit unsigned number");
    variable.Attributes = entry["attributes"].get<uint32_t>();
    if ((variable.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0)
      Fail(where + ".attributes", "must include the non-volatile bit (1)");
    if (!entry.contains("data") || !entry["data"].is_string())
      Fail(where + ".data", "must be a string of hexadecimal digit pairs");
    size_t errorOffset = 0;
    if (!report::ParseHexBytes(entry["data"].get<std::string>(), variable.Data, errorOffset))
      Fail(where + ".data", "bad hexadecimal at character " + std::to_string(errorOffset));
    for (const Variable &other : variables)
      if (other.Name == variable.Name && GuidEqual(other.Guid, variable.Guid))
        Fail(where, "duplicates an earlier variable of the same name and GUID");
    variables.push_back(std::move(variable));
  }
  return variables;
}

}  // namespace sim
