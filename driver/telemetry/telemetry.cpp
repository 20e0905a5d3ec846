#include "driver/telemetry/telemetry.h"

constinit void *HealthRecordBuffer = nullptr;

// Filled by the telemetry subsystem.
EFIAPI void OnReadyToBootTelemetry(EFI_EVENT, void *) {}
EFIAPI EFI_STATUS BootHealthStatusListener(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32,
                                           EFI_GUID *, EFI_STATUS_CODE_DATA *) {
  return EFI_SUCCESS;
}

void TelemetryModuleReset() { HealthRecordBuffer = nullptr; }
