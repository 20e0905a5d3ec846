// The "PTDT" telemetry table: the ACPI look-ups every telemetry reader uses, the table's
// installation, and the Ready-to-Boot sequence that builds it.
#pragma once

#include "uefi/acpi.h"
#include "uefi/system_table.h"

inline constexpr UINT32 kPtdtSignature = AcpiSignature('P', 'T', 'D', 'T');
inline constexpr UINT32 kAcpiHeaderSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER);

// The XSDT, else the RSDT, through the RSDP of the configuration table; null without one or
// without EFI_ACPI_TABLE_PROTOCOL (located here and kept for the installation).
EFI_ACPI_DESCRIPTION_HEADER *FindAcpiRootTable();
// The first table listed in `root` whose signature is `signature`; null when none (or no root).
EFI_ACPI_DESCRIPTION_HEADER *FindAcpiTableBySignature(const EFI_ACPI_DESCRIPTION_HEADER *root,
                                                      UINT32 signature);
// Puts the ACPI header in front of `bytes` record bytes and installs the table, uninstalling
// the one an earlier call installed first. EFI_NOT_FOUND without the protocol or a root table.
EFI_STATUS InstallTelemetryTable(const UINT8 *records, UINT32 bytes);
// Sets the Checksum byte so that the table's Length bytes add up to 0 modulo 256.
void AcpiTableChecksum(EFI_ACPI_DESCRIPTION_HEADER *table);

EFIAPI void OnReadyToBootTelemetry(EFI_EVENT event, void *context);

// A cursor over the records of an installed telemetry table, as every reader walks them:
// from offset 36, a record is examined while the bytes walked are fewer than Length - 41
// (the record headers' five bytes before the table's end); the walk stops at a RecordLength
// of 5 or less and at a record that runs past the table's Length.
struct PtdtWalk {
  const UINT8 *Table;
  UINT32 Length;
  UINT32 Walked;
};
PtdtWalk PtdtRecords(const EFI_ACPI_DESCRIPTION_HEADER *table);
// The next record, or null at the end of the walk.
UINT8 *PtdtNextRecord(PtdtWalk &walk);
// A device record whose fixed fields lie inside it (RecordLength of at least 28).
bool PtdtIsDeviceRecord(const UINT8 *record);
