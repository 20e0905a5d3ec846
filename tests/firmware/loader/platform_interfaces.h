// The protocol layouts the loader produces or calls that the shared UEFI definitions do not
// hold (yet): adapter information, firmware management, the ACPI table protocol, and the
// boot performance tables (from the UEFI and ACPI specifications as documents).
#pragma once

#include "uefi/base.h"

namespace loader {

struct AdapterInformationProtocol {
  EFI_STATUS(EFIAPI *GetInformation)
  (AdapterInformationProtocol *This, const EFI_GUID *InformationType, VOID **InformationBlock,
   UINTN *InformationBlockSize);
  EFI_STATUS(EFIAPI *SetInformation)
  (AdapterInformationProtocol *This, const EFI_GUID *InformationType, const VOID *InformationBlock,
   UINTN InformationBlockSize);
  EFI_STATUS(EFIAPI *GetSupportedTypes)
  (AdapterInformationProtocol *This, EFI_GUID **InfoTypesBuffer, UINTN *InfoTypesBufferCount);
};
inline constexpr EFI_GUID kAdapterInformationProtocolGuid = {
    0xE5DD1403, 0xD622, 0xC24E, {0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02}};

// EFI_FIRMWARE_IMAGE_DESCRIPTOR, descriptor version 4.
struct FirmwareImageDescriptor {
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
static_assert(sizeof(FirmwareImageDescriptor) == 120);
inline constexpr UINT32 kFirmwareImageDescriptorVersion = 4;

struct FirmwareManagementProtocol {
  EFI_STATUS(EFIAPI *GetImageInfo)
  (FirmwareManagementProtocol *This, UINTN *ImageInfoSize, FirmwareImageDescriptor *ImageInfo,
   UINT32 *DescriptorVersion, UINT8 *DescriptorCount, UINTN *DescriptorSize, UINT32 *PackageVersion,
   CHAR16 **PackageVersionName);
  VOID *GetImage, *SetImage, *CheckImage, *GetPackageInfo, *SetPackageInfo;  // not offered
};
inline constexpr EFI_GUID kFirmwareManagementProtocolGuid = {
    0x86C77A67, 0x0B97, 0x4633, {0xA1, 0x87, 0x49, 0x10, 0x4D, 0x06, 0x85, 0xC7}};

struct AcpiTableProtocol {
  EFI_STATUS(EFIAPI *InstallAcpiTable)
  (AcpiTableProtocol *This, const VOID *AcpiTableBuffer, UINTN AcpiTableBufferSize,
   UINTN *TableKey);
  EFI_STATUS(EFIAPI *UninstallAcpiTable)(AcpiTableProtocol *This, UINTN TableKey);
};
inline constexpr EFI_GUID kAcpiTableProtocolGuid = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};

#pragma pack(push, 1)
struct AcpiHeader {
  CHAR8 Signature[4];
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  CHAR8 OemId[6];
  CHAR8 OemTableId[8];
  UINT32 OemRevision;
  CHAR8 CreatorId[4];
  UINT32 CreatorRevision;
};
static_assert(sizeof(AcpiHeader) == 36);

// The firmware performance data table: its header and the basic boot performance table
// pointer record (performance record type 0).
struct Fpdt {
  AcpiHeader Header;
  UINT16 RecordType;
  UINT8 RecordLength;
  UINT8 RecordRevision;
  UINT32 Reserved;
  UINT64 FbptAddress;
};
static_assert(sizeof(Fpdt) == 52);

// The firmware basic boot performance table: its 8-byte header and the basic boot
// performance data record (type 2); times in nanoseconds.
struct Fbpt {
  CHAR8 Signature[4];
  UINT32 Length;
  UINT16 RecordType;
  UINT8 RecordLength;
  UINT8 RecordRevision;
  UINT32 Reserved;
  UINT64 ResetEnd;
  UINT64 OsLoaderLoadImageStart;
  UINT64 OsLoaderStartImageStart;
  UINT64 ExitBootServicesEntry;
  UINT64 ExitBootServicesExit;
};
static_assert(sizeof(Fbpt) == 56);
#pragma pack(pop)

}  // namespace loader
