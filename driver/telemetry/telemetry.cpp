#include "driver/telemetry/telemetry.h"

#include "driver/core/context.h"
#include "driver/telemetry/health_record_buffer.h"
#include "driver/telemetry/runtime_pointers.h"

constinit void *HealthRecordBuffer = nullptr;

// Filled by the telemetry subsystem. It closes its event first, so that it runs once per
// boot however often the firmware signals Ready to Boot.
EFIAPI void OnReadyToBootTelemetry(EFI_EVENT event, void *) {
  gDriver.BootServices->CloseEvent(event);
}
EFIAPI EFI_STATUS BootHealthStatusListener(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32,
                                           EFI_GUID *, EFI_STATUS_CODE_DATA *) {
  return EFI_SUCCESS;
}

void TelemetryConvertRuntimePointers(EFI_RUNTIME_SERVICES *runtime) {
  runtime->ConvertPointer(0, &HealthRecordBuffer);
}

void TelemetryModuleReset() {
  HealthRecordBuffer = nullptr;
}
