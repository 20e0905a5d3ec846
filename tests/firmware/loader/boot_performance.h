// The firmware performance data table the board's firmware would publish (OVMF installs
// none): an FPDT whose basic boot performance pointer record points at an FBPT in reserved
// memory, with the OS loader's times taken from a clock the loader reads.
#pragma once

#include "uefi/base.h"

namespace loader {

// Calibrates the processor's time-stamp counter on the ACPI PM timer at `pmTimerPort`
// (3.579545 MHz), so that a counter reading becomes nanoseconds since reset.
void CalibrateClock(UINT32 pmTimerPort);
// Now, in nanoseconds since reset; 0 before the clock is calibrated.
UINT64 NanosecondsSinceReset();

// Builds the FBPT and installs the FPDT through EFI_ACPI_TABLE_PROTOCOL.
void InstallBootPerformanceTable();
// Writes the OS-loader LoadImage or StartImage start time (now) into the FBPT and prints it.
void StampOsLoaderLoadImage();
void StampOsLoaderStartImage();

}  // namespace loader
