// The QEMU q35 machine: where it differs from the reference board (PM block at 0x600, PCI
// Express window at 0xB0000000); everything else as the reference board.
#pragma once

#include <stdint.h>

namespace board {

inline constexpr const char *kName = "q35";

// PCI Express configuration space: two 256 MiB windows, the second right after the first.
inline constexpr uint64_t kPcieWindowBase = 0xB0000000;
inline constexpr uint64_t kPcieSecondWindowOffset = 0x10000000;

// Power-management I/O block; the ACPI PM timer counts 24 bits at 3579545 Hz.
inline constexpr uint16_t kPmIoBase = 0x600;
inline constexpr uint16_t kPmTimerPort = 0x608;
inline constexpr uint32_t kPmTimerHz = 3579545;

inline constexpr uint16_t kPostCodePort = 0x80;

// Power-management controller mailbox (memory mapped, uncached).
inline constexpr uint64_t kPmcMailboxBase = 0xFE000000;

// PCI locations (bus, device, function).
struct PciLocation {
  uint8_t Bus, Device, Function;
};
inline constexpr PciLocation kHostBridge = {0, 0, 0};
inline constexpr PciLocation kGraphics = {0, 2, 0};
inline constexpr PciLocation kPmcRegisterBlock = {0, 31, 5};
inline constexpr PciLocation kGigabitEthernet = {0, 31, 6};

// Memory type range registers at Ready to Boot.
// Boot-time window below 4 GiB that a register may make write-protected.
inline constexpr uint64_t kTopBootWindowBase = 0xFF000000;
inline constexpr uint64_t kTopBootWindowLength = 0x1000000;
// Graphics device: 64-bit aperture base address register.
inline constexpr uint16_t kGraphicsApertureBarOffset = 0x18;
// Host bridge: upper memory limit, low then high 32 bits; bits 20-38 are the limit.
inline constexpr uint16_t kUpperMemoryLimitOffset = 0xA8;
inline constexpr uint64_t kUpperMemoryLimitMask = 0x7FFFF00000;
// Made uncacheable when the aperture configuration HOB asks for it: [256 GiB, 512 GiB).
inline constexpr uint64_t kApertureConfigUcBase = 0x4000000000;
inline constexpr uint64_t kApertureConfigUcLength = 0x4000000000;

}  // namespace board
