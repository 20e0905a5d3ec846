// EFI_FIRMWARE_MANAGEMENT_PROTOCOL: the firmware images a device holds. The driver calls
// only GetImageInfo; the other members are listed for the table's layout.
#pragma once

#include "uefi/base.h"

// One image, as GetImageInfo returns an array of them (descriptor version 4 shown; a
// producer reports the version and size it uses, and the driver reads only ImageTypeId of
// the first). Natural alignment, as the UEFI specification defines it.
struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  UINT8 ImageIndex;
  EFI_GUID ImageTypeId;
  UINT64 ImageId;
  CHAR16 *ImageIdName;
  UINT32 Version;
  CHAR16 *VersionName;
  UINTN Size;
  UINT64 AttributesSupported;
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  UINT32 LowestSupportedImageVersion;
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
  UINT64 HardwareInstance;
  VOID *Dependencies;
};
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) == 4);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, HardwareInstance) == 104);
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 120);

constexpr UINT32 EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION = 4;

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize,
    EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo, UINT32 *DescriptorVersion, UINT8 *DescriptorCount,
    UINTN *DescriptorSize, UINT32 *PackageVersion, CHAR16 **PackageVersionName);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_OTHER)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO GetImageInfo;
  // GetImage, SetImage, CheckImage, GetPackageInfo, SetPackageInfo: not called by the driver.
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_OTHER GetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_OTHER SetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_OTHER CheckImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_OTHER GetPackageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_OTHER SetPackageInfo;
};

constexpr EFI_GUID EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID = {
    0x86C77A67, 0x0B97, 0x4633, {0xA1, 0x87, 0x49, 0x10, 0x4D, 0x06, 0x85, 0xC7}};
