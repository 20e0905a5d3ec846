// Common Platform Error Record (CPER) layouts of the UEFI specification's appendix, as the
// hardware-error-record variables hold them: the record header, then section descriptors,
// then the section bodies. Packed and little-endian.
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)
// Plain numbers, not BCD. Flag bit 0: the time is precise.
struct EFI_ERROR_TIME_STAMP {
  UINT8 Seconds;
  UINT8 Minutes;
  UINT8 Hours;
  UINT8 Flag;
  UINT8 Day;
  UINT8 Month;
  UINT8 Year;
  UINT8 Century;
};
static_assert(sizeof(EFI_ERROR_TIME_STAMP) == 8);

struct EFI_COMMON_ERROR_RECORD_HEADER {
  UINT32 SignatureStart;  // "CPER"
  UINT16 Revision;
  UINT32 SignatureEnd;  // 0xFFFFFFFF
  UINT16 SectionCount;
  UINT32 ErrorSeverity;
  UINT32 ValidationBits;
  UINT32 RecordLength;
  EFI_ERROR_TIME_STAMP TimeStamp;
  EFI_GUID PlatformID;
  EFI_GUID PartitionID;
  EFI_GUID CreatorID;
  EFI_GUID NotificationType;
  UINT64 RecordID;
  UINT32 Flags;
  UINT64 PersistenceInfo;
  UINT8 Resv1[12];
};
static_assert(sizeof(EFI_COMMON_ERROR_RECORD_HEADER) == 128);

struct EFI_ERROR_SECTION_DESCRIPTOR {
  UINT32 SectionOffset;
  UINT32 SectionLength;
  UINT16 Revision;
  UINT8 SecValidMask;
  UINT8 Resv1;
  UINT32 SectionFlags;
  EFI_GUID SectionType;
  EFI_GUID FruId;
  UINT32 Severity;
  CHAR8 FruString[20];
};
static_assert(sizeof(EFI_ERROR_SECTION_DESCRIPTOR) == 72);
#pragma pack(pop)

constexpr UINT32 EFI_ERROR_RECORD_SIGNATURE_START = 0x52455043;  // "CPER"
constexpr UINT32 EFI_ERROR_RECORD_SIGNATURE_END = 0xFFFFFFFF;
constexpr UINT16 EFI_ERROR_RECORD_REVISION = 0x0101;
constexpr UINT16 EFI_ERROR_SECTION_REVISION = 0x0100;
constexpr UINT32 EFI_GENERIC_ERROR_INFO = 3;  // severity: informational
constexpr UINT32 EFI_ERROR_RECORD_HEADER_PLATFORM_ID_VALID = 1;
constexpr UINT32 EFI_ERROR_SECTION_FLAGS_PRIMARY = 1;

constexpr EFI_GUID EFI_EVENT_NOTIFICATION_TYPE_BOOT_GUID = {
    0x3D61A466, 0xAB40, 0x409A, {0xA6, 0x98, 0xF3, 0x62, 0xD4, 0x64, 0xB3, 0x8F}};
// Vendor GUID of the "HwErrRec" variables.
constexpr EFI_GUID EFI_HARDWARE_ERROR_VARIABLE = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};
