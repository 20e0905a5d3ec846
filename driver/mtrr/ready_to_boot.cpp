#include "driver/mtrr/ready_to_boot.h"

// Filled by the MTRR subsystem.
EFIAPI void OnReadyToBootMtrrs(EFI_EVENT, void *) {}

void MtrrModuleReset() {}
