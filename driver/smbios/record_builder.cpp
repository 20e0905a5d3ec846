/*
 * Lays out a formatted area and its strings as one contiguous SMBIOS record and passes it to the
 * protocol the caller located. One pass over the strings measures the block and a second fills it;
 * both must skip the same strings, or the size would not fit the contents. The fixed-slot form
 * only adapts its arguments to the general one.
 */
#include "driver/smbios/record_builder.h"

#include "driver/core/primitives.h"
#include "driver/core/services.h"
#include "driver/text/print.h"

namespace {

// A string longer than the copy routine takes cannot be emitted whole.
constexpr UINTN kLongestString = PRINT_MAX_CHARS - 1;

}  // namespace

EFI_SMBIOS_PROTOCOL *SmbiosLocate() {
  void *iface = nullptr;
  if (EFI_ERROR(gDriver.BootServices->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &iface)))
    return nullptr;
  return static_cast<EFI_SMBIOS_PROTOCOL *>(iface);
}

bool SmbiosStringEmitted(const CHAR8 *text) {
  return text != nullptr && text[0] != 0;
}

UINTN SmbiosStringSetSize(const UINT8 *strings, UINTN available) {
  // Comparing i + 1 with the limit keeps the pair inside the buffer and avoids underflow when
  // `available` is 0. The bytes 'A', 0, 0 give 3; an empty set of two zeros gives 2.
  for (UINTN i = 0; i + 1 < available; ++i)
    if (strings[i] == 0 && strings[i + 1] == 0) return i + 2;
  return 0;
}

EFI_STATUS SmbiosAddRecord(const void *formattedArea, const CHAR8 *const *strings, UINTN count,
                           EFI_SMBIOS_PROTOCOL *smbios, EFI_SMBIOS_HANDLE *handle) {
  const UINTN length = static_cast<const EFI_SMBIOS_TABLE_HEADER *>(formattedArea)->Length;
  UINTN total = length;
  for (UINTN i = 0; i < count; ++i)
    if (SmbiosStringEmitted(strings[i]))
      total += AsciiStrLenLimited(strings[i], kLongestString) + 1;
  // One closing zero after the last string's terminator; two when there is no string.
  const UINTN size = total + 1 + (total == length ? 1 : 0);

  auto *block = static_cast<UINT8 *>(PoolAllocZeroed(size));
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  // Only the formatted area and strings are written; the closing zeros come from the zeroed
  // allocation.
  MoveBytes(block, formattedArea, length);
  UINT8 *at = block + length;
  for (UINTN i = 0; i < count; ++i) {
    const CHAR8 *text = strings[i];
    if (!SmbiosStringEmitted(text)) continue;
    // Holds back the record's closing zero. With Length 5 and strings "AB" and "C", size is 11:
    // "AB" goes to offset 5 with room 5, "C" to offset 8 with room 2, its terminator included.
    const UINTN room = UINTN(block + size - at) - 1;
    if (EFI_ERROR(AsciiStrCopyBounded(reinterpret_cast<CHAR8 *>(at), room, text))) {
      gDriver.BootServices->FreePool(block);  // a string past the copy routine's limit
      return EFI_OUT_OF_RESOURCES;
    }
    at += AsciiStrLenLimited(text, kLongestString) + 1;
  }

  *handle = SMBIOS_HANDLE_PI_RESERVED;
  const EFI_STATUS status =
      smbios->Add(smbios, nullptr, handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(block));
  gDriver.BootServices->FreePool(block);
  return status;
}

EFI_STATUS SmbiosAddWithStrings(const void *formattedArea,
                                const CHAR8 *const (*slots)[kSmbiosStringSlots],
                                EFI_SMBIOS_PROTOCOL *smbios, EFI_SMBIOS_HANDLE *handle) {
  // A null `slots` becomes a count of 0, so the null array is never indexed.
  return SmbiosAddRecord(formattedArea, slots != nullptr ? *slots : nullptr,
                         slots != nullptr ? kSmbiosStringSlots : 0, smbios, handle);
}
