// Telemetry's own state shared between its files.
#pragma once

#include "uefi/base.h"

// Held by the hardware-error record writer between its two runs; the one pointer the
// virtual-address change converts.
extern constinit void *HealthRecordBuffer;

// Allocates HealthRecordBuffer (zeroed, `size` bytes) at Ready to Boot for the writer's second
// run, which runs inside ExitBootServices where no pool may be allocated or freed. The block
// is never freed: the OS takes boot-services pool back with the rest. Null on failure.
void *ReserveHealthRecordBuffer(UINT64 size);
