// What the driver's virtual-address-change handler asks of telemetry: the one pointer it
// keeps for the runtime, converted in place.
#pragma once

#include "uefi/system_table.h"

// Converts the hardware-error record writer's buffer pointer with `runtime`'s ConvertPointer
// (debug disposition 0).
void TelemetryConvertRuntimePointers(EFI_RUNTIME_SERVICES *runtime);
