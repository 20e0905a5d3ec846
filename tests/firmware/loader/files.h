// Files on the volume the loader itself was loaded from.
#pragma once

#include "uefi/system_table.h"

namespace loader {

// A device path to `path` (e.g. u"\\EFI\\Linux\\vmlinuz.efi") on the loader's own volume, in
// pool memory; null when the volume has no device path or the pool is exhausted.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE loaderImage, const CHAR16 *path);

// Reads a small text file from the loader's volume into `text` (UCS-2, terminated, at most
// `capacity` - 1 characters; bytes are taken as Latin-1), stopping at the first line end.
EFI_STATUS ReadTextLine(EFI_HANDLE loaderImage, const CHAR16 *path, CHAR16 *text, UINTN capacity);

}  // namespace loader
