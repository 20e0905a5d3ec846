// GUID text in the registry format "8-4-4-4-12" (upper-case hexadecimal).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "uefi/base.h"

namespace sim {

std::string GuidToString(const EFI_GUID &guid);
// Accepts upper or lower case; returns nothing for anything else than the 36-character form.
std::optional<EFI_GUID> GuidFromString(std::string_view text);

// Ordering for std::map keys.
struct GuidLess {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const;
};

// UCS-2 names to and from UTF-8 (surrogate pairs are kept as pairs).
std::string Utf16ToUtf8(const std::u16string &text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace sim
