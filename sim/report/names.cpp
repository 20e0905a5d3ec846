/*
 * Turns firmware values into the text and JSON that reports show. A status, TPL, GUID or memory
 * type with a known name gets that name; any other falls back to its number or text form, so no
 * value is lost. PutGuid and GuidLabel are a pair: the first stores text and optional name under
 * two keys, the second reads them back.
 */
#include "sim/report/names.h"

#include "sim/firmware/guid_text.h"
#include "sim/firmware/known_guids.h"
#include "sim/report/hex.h"
#include "sim/scenario/scenario.h"
#include "uefi/status_names.h"
#include "uefi/system_table.h"

namespace sim::report {

std::string StatusName(EFI_STATUS status) {
  if (const char *name = EfiStatusNameOf(status)) return name;
  return Hex(status, 16);
}

std::string TplName(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
  }
  // Levels between the named ones are legal and come out in decimal, so 5 gives "5".
  return std::to_string(tpl);
}

std::string GuidName(const EFI_GUID &guid) {
  if (const char *name = KnownGuidName(guid)) return name;
  return GuidToString(guid);
}

void PutGuid(nlohmann::json &object, const std::string &key, const EFI_GUID &guid) {
  object[key] = GuidToString(guid);
  // The extra key exists only for known GUIDs; GuidLabel depends on its absence to fall back to
  // the text.
  if (const char *name = KnownGuidName(guid)) object[key + "_name"] = name;
}

std::string GuidLabel(const nlohmann::json &object, const std::string &key) {
  const auto name = object.find(key + "_name");
  // Throws if `key` itself is missing too.
  return (name != object.end() ? *name : object.at(key)).get<std::string>();
}

std::string MemoryTypeName(EFI_MEMORY_TYPE type) {
  switch (type) {
    case EfiBootServicesCode:
      return "EfiBootServicesCode";
    case EfiBootServicesData:
      return "EfiBootServicesData";
    case EfiRuntimeServicesCode:
      return "EfiRuntimeServicesCode";
    case EfiRuntimeServicesData:
      return "EfiRuntimeServicesData";
    case EfiACPIMemoryNVS:
      return "EfiACPIMemoryNVS";
    default:
      return std::to_string(type);
  }
}

nlohmann::json PoolBlocksJson(const std::vector<PoolBlock> &blocks) {
  // Made an array explicitly, so that no blocks give [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto &b : blocks)
    list.push_back({{"serial", b.Serial}, {"size", b.Size}, {"allocated_in", b.Phase}});
  return list;
}

nlohmann::json PageBlocksJson(const std::vector<PageBlock> &pages) {
  nlohmann::json list = nlohmann::json::array();
  // "end" is exclusive: 2 pages of 4 KiB at 0x1000 end at 0x3000.
  for (const auto &p : pages)
    list.push_back({{"base", Hex(p.Address, kHexAddress)},
                    {"end", Hex(p.Address + p.Pages * EFI_PAGE_SIZE, kHexAddress)},
                    {"pages", p.Pages},
                    {"allocated_in", p.Phase},
                    {"type", MemoryTypeName(p.Type)}});
  return list;
}

}  // namespace sim::report
