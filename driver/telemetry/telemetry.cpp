#include "driver/telemetry/telemetry.h"

#include "driver/telemetry/health_record_buffer.h"
#include "driver/telemetry/runtime_pointers.h"

constinit void *HealthRecordBuffer = nullptr;

// Filled by the telemetry subsystem.
EFIAPI void OnReadyToBootTelemetry(EFI_EVENT, void *) {}
EFIAPI EFI_STATUS BootHealthStatusListener(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32,
                                           EFI_GUID *, EFI_STATUS_CODE_DATA *) {
  return EFI_SUCCESS;
}

void TelemetryConvertRuntimePointers(EFI_RUNTIME_SERVICES *runtime) {
  runtime->ConvertPointer(0, &HealthRecordBuffer);
}

void TelemetryModuleReset() { HealthRecordBuffer = nullptr; }
