// Telemetry's own state shared between its files.
#pragma once

// Held by the hardware-error record writer between its two runs; the one pointer the
// virtual-address change converts.
extern constinit void *HealthRecordBuffer;
