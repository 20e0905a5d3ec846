// The handles of the cache records, kept for the processor records that refer to them.
#pragma once

#include "uefi/protocols/smbios.h"

// 16-bit handles of the cache records, entry (processor index * 3 + level - 1).
inline constexpr UINTN kCacheHandleTableEntries = 24;
extern constinit EFI_SMBIOS_HANDLE CacheHandleTable[kCacheHandleTableEntries];
