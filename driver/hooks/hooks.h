// Boot-phase hooks: End-of-DXE boot script and TPM event, graphics aperture
// write-combining, and the memory population prompt.
#pragma once

#include "uefi/system_table.h"

EFIAPI void EndOfDxeBootScript(EFI_EVENT event, void *context);
EFIAPI void LogDmaProtectionDisabled(EFI_EVENT event, void *context);
EFIAPI void ApertureWriteCombine(EFI_EVENT event, void *context);
EFIAPI void MemoryPopulationPrompt(EFI_EVENT event, void *context);

void HooksModuleReset();
