// Platform telemetry: the telemetry table at Ready to Boot, hardware error records and the
// boot-time health listener.
#pragma once

#include "driver/telemetry/acpi_table.h"
#include "driver/telemetry/boot_health.h"

void TelemetryModuleReset();
