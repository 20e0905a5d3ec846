/*
 * Locates the volume the loader came from through its loaded-image protocol, then either builds a
 * device path to a file there or reads the first line of one. Both entry points go through
 * VolumeOf and depend on gSystemTable being set beforehand. Failures come back as null or a
 * status; nothing is printed here.
 */
#include "tests/firmware/loader/files.h"

#include "tests/firmware/loader/console.h"
#include "uefi/protocols/device_path.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/simple_file_system.h"

namespace loader {

namespace {

// Returns null when the image has no loaded-image protocol; both callers check for that before
// using the handle.
EFI_HANDLE VolumeOf(EFI_HANDLE loaderImage) {
  void *iface = nullptr;
  if (EFI_ERROR(gSystemTable->BootServices->HandleProtocol(
          loaderImage, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface)))
    return nullptr;
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(iface)->DeviceHandle;
}

UINTN Length(const CHAR16 *s) {
  UINTN n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE loaderImage, const CHAR16 *path) {
  EFI_BOOT_SERVICES *bs = gSystemTable->BootServices;
  EFI_HANDLE volume = VolumeOf(loaderImage);
  void *iface = nullptr;
  if (volume == nullptr ||
      EFI_ERROR(bs->HandleProtocol(volume, &EFI_DEVICE_PATH_PROTOCOL_GUID, &iface)))
    return nullptr;
  // The volume's nodes up to (not including) its end node.
  const auto *start = static_cast<const UINT8 *>(iface);
  const UINT8 *p = start;
  while (!IsDevicePathEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p))) {
    const UINT16 length =
        DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p));
    // A node shorter than its own 4-byte header is rejected, since a length of zero would keep
    // this loop on the same node forever.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;  // malformed
    p += length;
  }
  const UINTN prefix = static_cast<UINTN>(p - start);
  // Header plus the path with its terminator: a three-character path takes 4 + 4 * 2 = 12 bytes.
  const UINTN fileNode = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (Length(path) + 1) * sizeof(CHAR16);
  // The node's length field has 16 bits, so a larger value would be truncated by the cast below.
  if (fileNode > 0xFFFF) return nullptr;
  const UINTN total = prefix + fileNode + sizeof(EFI_DEVICE_PATH_PROTOCOL);

  void *block = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiLoaderData, total, &block))) return nullptr;
  auto *out = static_cast<UINT8 *>(block);
  for (UINTN i = 0; i < prefix; ++i) out[i] = start[i];

  auto *file = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(out + prefix);
  file->Type = MEDIA_DEVICE_PATH;
  file->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(file, static_cast<UINT16>(fileNode));
  UINT8 *name = out + prefix + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (UINTN i = 0; i <= Length(path); ++i) {  // with the terminator, stored little-endian
    // Written byte by byte because the preceding nodes may have an odd total length, which would
    // leave the name misaligned for CHAR16 access.
    name[2 * i] = static_cast<UINT8>(path[i]);
    name[2 * i + 1] = static_cast<UINT8>(path[i] >> 8);
  }

  auto *end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(out + prefix + fileNode);
  end->Type = END_DEVICE_PATH_TYPE;
  end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(end, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  // The caller owns the pool block and has to free it.
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(out);
}

EFI_STATUS ReadTextLine(EFI_HANDLE loaderImage, const CHAR16 *path, CHAR16 *text, UINTN capacity) {
  if (capacity == 0) return EFI_BUFFER_TOO_SMALL;
  text[0] = 0;
  EFI_HANDLE volume = VolumeOf(loaderImage);
  void *iface = nullptr;
  if (volume == nullptr || EFI_ERROR(gSystemTable->BootServices->HandleProtocol(
                               volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &iface)))
    return EFI_UNSUPPORTED;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(iface);
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) return status;
  EFI_FILE_PROTOCOL *file = nullptr;
  status = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) {
    // The root directory is already open at this point, so it must be closed on this path too.
    root->Close(root);
    return status;
  }
  UINT8 bytes[512];
  // Reads at most 512 bytes and keeps one character of `text` for the terminator: a capacity of
  // 100 reads up to 99 bytes. A longer line is cut off without an error.
  UINTN size = sizeof(bytes) < capacity - 1 ? sizeof(bytes) : capacity - 1;
  status = file->Read(file, &size, bytes);
  file->Close(file);
  root->Close(root);
  if (EFI_ERROR(status)) return status;
  UINTN n = 0;
  while (n < size && bytes[n] != '\n' && bytes[n] != '\r' && bytes[n] != 0) {
    text[n] = bytes[n];
    ++n;
  }
  text[n] = 0;
  return EFI_SUCCESS;
}

}  // namespace loader
