// The hand-off blocks of the board's earlier boot phase that OVMF's does not leave: the loader
// installs a copy of the firmware's HOB list with them appended, before the driver starts.
#pragma once

#include "uefi/base.h"

namespace loader {

// Copies the firmware's HOB list (up to its end-of-list block) into pool memory, appends the
// board's blocks (cache, processor, firmware-version, telemetry, aperture configuration) and
// the end of the list, and installs the copy as the HOB list configuration table. Prints one
// line per appended block with its payload, so that a scenario can state the same blocks.
void ExtendHobList();

}  // namespace loader
