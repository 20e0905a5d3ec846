#include "driver/hooks/hooks.h"

// Filled by the boot-phase hooks subsystem.
EFIAPI void EndOfDxeBootScript(EFI_EVENT, void *) {}
EFIAPI void LogDmaProtectionDisabled(EFI_EVENT, void *) {}

void HooksModuleReset() {}
