#include "driver/telemetry/telemetry.h"

#include "driver/core/services.h"
#include "driver/telemetry/health_record_buffer.h"
#include "driver/telemetry/runtime_pointers.h"
#include "driver/telemetry/telemetry_state.h"

constinit void *HealthRecordBuffer = nullptr;
constinit TelemetryState gTelemetry = {nullptr, 0, 0, 1, 0};

void *ReserveHealthRecordBuffer(UINT64 size) {
  HealthRecordBuffer = PoolAllocZeroed(size);
  gTelemetry.HealthRecordSize = HealthRecordBuffer != nullptr ? size : 0;
  return HealthRecordBuffer;
}

void TelemetryConvertRuntimePointers(EFI_RUNTIME_SERVICES *runtime) {
  runtime->ConvertPointer(0, &HealthRecordBuffer);
}

void TelemetryModuleReset() {
  HealthRecordBuffer = nullptr;
  gTelemetry = {nullptr, 0, 0, 1, 0};
}
