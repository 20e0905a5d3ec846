// The QEMU q35 machine: only where it differs from the reference board (the PM block at 0x600,
// and its timer and boot-script ports, the PCI Express window at 0xB0000000, no LAN, the
// name). Every other value is the reference board's: the using-directive makes them visible
// here, and a name declared here hides the reference board's.
#pragma once

#include <stdint.h>

#include "driver/board/reference.h"

namespace board::q35 {

using namespace board::reference;

inline constexpr const char *kName = "q35";

// PCI Express configuration space: the same two 256 MiB windows, from 0xB0000000.
inline constexpr uint64_t kPcieWindowBase = 0xB0000000;

// Power-management I/O block; the timer at the same offset in it.
inline constexpr uint16_t kPmIoBase = 0x600;
inline constexpr uint16_t kPmTimerPort = kPmIoBase + kPmTimerOffset;
static_assert(kPmTimerPort == 0x608);
inline constexpr uint16_t kPmScriptMaskedPort = kPmIoBase + kPmScriptMaskedOffset;
static_assert(kPmScriptMaskedPort == 0x630);
inline constexpr uint16_t kPmScriptStatusPort = kPmIoBase;
static_assert(kPmScriptStatusPort == 0x600);

// No LAN gate and no gigabit Ethernet function at bus 0 device 31: the LAN entry of the
// firmware-version record stays uncaptured and nothing there is read.
inline constexpr bool kHasLanPhy = false;

}  // namespace board::q35
