// Hardware error records: one "HwErrRec" variable (a CPER boot error record with one section)
// per faulty device record of the installed table. The first run comes at Ready to Boot, the
// second, for the board-health record alone, at the exit from boot services.
#pragma once

#include "uefi/acpi.h"

inline constexpr UINTN kCperTemplateSize = 200;

// Deletes the "HwErrRec" variables whose first section type is one of DeviceRecordTypes.
EFI_STATUS DeleteStaleHwErrRecs();
// The lowest number n whose "HwErrRec" variable does not exist.
EFI_STATUS FindFreeHwErrRecIndex(UINT16 *index);
// The record header and section descriptor fields that do not depend on the record.
EFI_STATUS BuildCperTemplate(UINT8 (&record)[kCperTemplateSize]);
// Writes the faulty device records of `table` (null: none).
EFI_STATUS WriteHwErrRecords(const EFI_ACPI_DESCRIPTION_HEADER *table);
