// Telemetry's module-wide state, shared between its files; all of it returns to its
// load-time value in TelemetryModuleReset.
#pragma once

#include "uefi/protocols/acpi_table.h"

struct TelemetryState {
  // Located on every root-table look-up, used by the installation.
  EFI_ACPI_TABLE_PROTOCOL *AcpiTable;
  // Set from the first successful installation; the key uninstalls that table.
  BOOLEAN TableInstalled;
  UINTN TableKey;
  // 1 until the first run of the hardware-error writer ends: tells the Ready-to-Boot run from
  // the one at the exit from boot services.
  UINT8 ErrorRecordFirstPass;
  // Bytes of HealthRecordBuffer.
  UINT64 HealthRecordSize;
};

extern constinit TelemetryState gTelemetry;
