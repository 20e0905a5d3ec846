// Names of UEFI values for reports: statuses, TPLs, well-known GUIDs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace sim::report
