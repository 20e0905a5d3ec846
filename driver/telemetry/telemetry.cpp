#include "driver/telemetry/telemetry.h"

#include "driver/telemetry/health_record_buffer.h"
#include "driver/telemetry/runtime_pointers.h"
#include "driver/telemetry/telemetry_state.h"

constinit void *HealthRecordBuffer = nullptr;
constinit TelemetryState gTelemetry = {nullptr, 0, 0, 1, 0};

void TelemetryConvertRuntimePointers(EFI_RUNTIME_SERVICES *runtime) {
  runtime->ConvertPointer(0, &HealthRecordBuffer);
}

void TelemetryModuleReset() {
  HealthRecordBuffer = nullptr;
  gTelemetry = {nullptr, 0, 0, 1, 0};
}
