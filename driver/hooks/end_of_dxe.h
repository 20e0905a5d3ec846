// The two End-of-DXE handlers (declared in hooks.h): the S3 boot-script entries for the
// power-management block, and the TPM event "DMA Protection Disabled".
#pragma once

#include "uefi/base.h"

// Set once EndOfDxeBootScript has run to its end, protocol or not; FALSE at load.
extern constinit BOOLEAN BootScriptRecorded;

// Back to the load-time state: the flag cleared, the event storage zeroed.
void EndOfDxeModuleReset();
