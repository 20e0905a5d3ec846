#include "driver/hooks/hooks.h"

#include "driver/hooks/end_of_dxe.h"

// Filled by the boot-phase hooks subsystem.
EFIAPI void ApertureWriteCombine(EFI_EVENT, void *) {}
EFIAPI void MemoryPopulationPrompt(EFI_EVENT, void *) {}

void HooksModuleReset() {
  EndOfDxeModuleReset();
}
