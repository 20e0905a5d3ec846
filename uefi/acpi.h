// ACPI structures the driver reads or builds, from the ACPI specification's layouts: the
// description header every table starts with, the root system description pointer, and the
// firmware performance data table's records. All packed and little-endian.
#pragma once

#include "uefi/base.h"

// A table signature as its four characters read as a little-endian u32 ("PTDT": 0x54445450).
constexpr UINT32 AcpiSignature(char a, char b, char c, char d) {
  return UINT32(UINT8(a)) | UINT32(UINT8(b)) << 8 | UINT32(UINT8(c)) << 16 | UINT32(UINT8(d)) << 24;
}

#pragma pack(push, 1)
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT8 OemTableId[8];
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);

// Revision 0 ends after RsdtAddress (20 bytes); revision 2 and later have all 36.
struct EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER {
  UINT8 Signature[8];  // "RSD PTR "
  UINT8 Checksum;      // over the first 20 bytes
  UINT8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;  // over all Length bytes
  UINT8 Reserved[3];
};
static_assert(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36);

// Firmware performance data table (FPDT): performance records follow the header, each
// starting with this record header.
struct EFI_ACPI_FPDT_PERFORMANCE_RECORD_HEADER {
  UINT16 Type;
  UINT8 Length;
  UINT8 Revision;
};

// Record type 0: where the firmware basic boot performance table (FBPT) is.
struct EFI_ACPI_FPDT_BOOT_PERFORMANCE_TABLE_POINTER_RECORD {
  EFI_ACPI_FPDT_PERFORMANCE_RECORD_HEADER Header;
  UINT32 Reserved;
  UINT64 BootPerformanceTablePointer;
};
static_assert(sizeof(EFI_ACPI_FPDT_BOOT_PERFORMANCE_TABLE_POINTER_RECORD) == 16);

// The FBPT: a signature and a length, then its records; the first is the basic boot
// performance data record (type 2). Times are in nanoseconds.
struct EFI_ACPI_FPDT_PERFORMANCE_TABLE_HEADER {
  UINT32 Signature;  // "FBPT"
  UINT32 Length;
};

struct EFI_ACPI_FPDT_FIRMWARE_BASIC_BOOT_RECORD {
  EFI_ACPI_FPDT_PERFORMANCE_RECORD_HEADER Header;
  UINT32 Reserved;
  UINT64 ResetEnd;
  UINT64 OsLoaderLoadImageStart;
  UINT64 OsLoaderStartImageStart;
  UINT64 ExitBootServicesEntry;
  UINT64 ExitBootServicesExit;
};
static_assert(sizeof(EFI_ACPI_FPDT_FIRMWARE_BASIC_BOOT_RECORD) == 48);
#pragma pack(pop)

constexpr UINT16 EFI_ACPI_FPDT_BOOT_PERFORMANCE_TABLE_POINTER_TYPE = 0;
constexpr UINT16 EFI_ACPI_FPDT_FIRMWARE_BASIC_BOOT_TYPE = 2;

constexpr UINT32 EFI_ACPI_XSDT_SIGNATURE = AcpiSignature('X', 'S', 'D', 'T');
constexpr UINT32 EFI_ACPI_RSDT_SIGNATURE = AcpiSignature('R', 'S', 'D', 'T');
constexpr UINT32 EFI_ACPI_FPDT_SIGNATURE = AcpiSignature('F', 'P', 'D', 'T');
constexpr UINT32 EFI_ACPI_FBPT_SIGNATURE = AcpiSignature('F', 'B', 'P', 'T');

// Configuration-table entries of the RSDP: ACPI 2.0 and later, and ACPI 1.0.
constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EFI_GUID ACPI_TABLE_GUID = {
    0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
