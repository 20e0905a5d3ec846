// Ready-to-Boot MTRR reprogramming of every processor.
#pragma once

#include "uefi/system_table.h"

EFIAPI void OnReadyToBootMtrrs(EFI_EVENT event, void *context);

void MtrrModuleReset();
