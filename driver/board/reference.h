// The reference board: fixed addresses of its chipset and devices.
#pragma once

#include <stdint.h>

namespace board {

inline constexpr const char *kName = "reference";

// PCI Express configuration space: two 256 MiB windows, the second right after the first.
inline constexpr uint64_t kPcieWindowBase = 0xC0000000;
inline constexpr uint64_t kPcieSecondWindowOffset = 0x10000000;

// Power-management I/O block; the ACPI PM timer counts 24 bits at 3579545 Hz.
inline constexpr uint16_t kPmIoBase = 0x1800;
inline constexpr uint16_t kPmTimerPort = 0x1808;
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

}  // namespace board
