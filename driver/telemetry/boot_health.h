// Boot performance health: this boot's firmware time folded into the "MotherBoardHealth"
// average at the exit from boot services, stamped into the board-health record.
#pragma once

#include "uefi/acpi.h"
#include "uefi/protocols/status_code.h"

#pragma pack(push, 1)
struct MotherBoardHealthData {
  UINT64 AverageBootTime;  // nanoseconds
  UINT16 BootCount;
  UINT8 Rest[6];  // read and written back unchanged
};
#pragma pack(pop)
static_assert(sizeof(MotherBoardHealthData) == 16);

inline constexpr EFI_GUID MotherBoardHealthGuid = {
    0xEA1FCAEE, 0x3A77, 0x4BB8, {0x9B, 0x98, 0x51, 0x8E, 0x75, 0xD2, 0x9A, 0x99}};

EFIAPI EFI_STATUS BootHealthStatusListener(EFI_STATUS_CODE_TYPE codeType,
                                           EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                           EFI_GUID *callerId, EFI_STATUS_CODE_DATA *data);
// The FBPT the FPDT points to through its basic boot performance pointer record; null when
// the FPDT has no such record inside its Length or the pointer leads to no FBPT long enough
// to hold the basic boot performance record.
const UINT8 *FindFbpt(const EFI_ACPI_DESCRIPTION_HEADER *fpdt);
EFI_STATUS UpdateBoardHealthAverage(MotherBoardHealthData *data, const UINT8 *fbpt);
void StampBoardHealthRecord(EFI_ACPI_DESCRIPTION_HEADER *table, const UINT8 *fbpt,
                            const MotherBoardHealthData &data);
