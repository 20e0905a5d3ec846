// Names of UEFI values for reports: statuses, TPLs, well-known GUIDs, memory types; pool
// blocks and pages as report objects.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/firmware/firmware.h"
#include "uefi/base.h"

namespace sim::report {

// "EFI_SUCCESS", "EFI_NOT_FOUND", ... or the value in hexadecimal.
std::string StatusName(EFI_STATUS status);
// "TPL_CALLBACK", ... or the number.
std::string TplName(EFI_TPL tpl);
// The name of a GUID the driver or firmware uses, or its text form.
std::string GuidName(const EFI_GUID &guid);

// Puts a GUID into a report object: `key` holds its text (upper-case registry form), and
// `key`_name its friendly name when it has one.
void PutGuid(nlohmann::json &object, const std::string &key, const EFI_GUID &guid);
// The friendly name PutGuid stored beside `key`, else the GUID's text.
std::string GuidLabel(const nlohmann::json &object, const std::string &key);

// "EfiBootServicesData", ... or the number.
std::string MemoryTypeName(EFI_MEMORY_TYPE type);

// Pool blocks ({serial, size, allocated_in}) and page allocations ({base, length, pages,
// allocated_in, type}) as the report lists them.
nlohmann::json PoolBlocksJson(const std::vector<PoolBlock> &blocks);
nlohmann::json PageBlocksJson(const std::vector<PageBlock> &pages);

}  // namespace sim::report
