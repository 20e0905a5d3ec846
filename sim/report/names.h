// Names of UEFI values for reports: statuses, TPLs, well-known GUIDs.
#pragma once

#include <string>

#include "uefi/base.h"

namespace sim::report {

// "EFI_SUCCESS", "EFI_NOT_FOUND", ... or the value in hexadecimal.
std::string StatusName(EFI_STATUS status);
// "TPL_CALLBACK", ... or the number.
std::string TplName(EFI_TPL tpl);
// The name of a GUID the driver or firmware uses, or its text form.
std::string GuidName(const EFI_GUID &guid);

// "EfiBootServicesData", ... or the number.
std::string MemoryTypeName(EFI_MEMORY_TYPE type);

}  // namespace sim::report
