// SmbiosRecordBuilder: a formatted area and up to six strings become one SMBIOS record, added
// with handle 0xFFFE and no producer handle.
#pragma once

#include "uefi/protocols/smbios.h"

inline constexpr UINTN kSmbiosStringSlots = 6;

// Builds the record in a pool block (the formatted area, its Length at byte 1, then every
// non-null, non-empty slot in slot order, then the closing zero) and adds it. The caller's
// string fields must number only the non-empty slots, from 1. `slots` may be null (no
// strings). The block is freed whatever Add returns; the area and the strings stay the
// caller's. Returns Add's status, or EFI_OUT_OF_RESOURCES when the record cannot be built;
// `handle` is set to 0xFFFE before Add and holds the assigned handle after it.
EFI_STATUS SmbiosAddWithStrings(const void *formattedArea,
                                const CHAR8 *const (*slots)[kSmbiosStringSlots],
                                EFI_SMBIOS_PROTOCOL *smbios, EFI_SMBIOS_HANDLE *handle);

// The same rule over `count` strings (`strings` may be null when `count` is 0), for builders
// with a string table of their own. A string is emitted when it is non-null and non-empty.
EFI_STATUS SmbiosAddRecord(const void *formattedArea, const CHAR8 *const *strings, UINTN count,
                           EFI_SMBIOS_PROTOCOL *smbios, EFI_SMBIOS_HANDLE *handle);
bool SmbiosStringEmitted(const CHAR8 *text);

// Size of a string set at `strings`: the bytes up to and including its first two consecutive
// zero bytes within `available` bytes; 0 when it does not end there.
UINTN SmbiosStringSetSize(const UINT8 *strings, UINTN available);

// The firmware's EFI_SMBIOS_PROTOCOL, or null when there is none.
EFI_SMBIOS_PROTOCOL *SmbiosLocate();
