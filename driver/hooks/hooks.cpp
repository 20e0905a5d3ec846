#include "driver/hooks/hooks.h"

#include "driver/hooks/end_of_dxe.h"

// Filled by the boot-phase hooks subsystem.

void HooksModuleReset() {
  EndOfDxeModuleReset();
}
