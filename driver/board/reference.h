// The reference board: fixed addresses of its chipset and devices. Other boards take these
// values where they do not differ (q35.h).
#pragma once

#include <stdint.h>

namespace board::reference {

inline constexpr const char *kName = "reference";

// PCI Express configuration space: two 256 MiB windows, the second right after the first.
inline constexpr uint64_t kPcieWindowBase = 0xC0000000;
inline constexpr uint64_t kPcieSecondWindowOffset = 0x10000000;

// Power-management I/O block; the ACPI PM timer counts 24 bits at 3579545 Hz.
inline constexpr uint16_t kPmIoBase = 0x1800;
inline constexpr uint16_t kPmTimerOffset = 0x08;  // in the block
inline constexpr uint16_t kPmTimerPort = kPmIoBase + kPmTimerOffset;
static_assert(kPmTimerPort == 0x1808);
inline constexpr uint32_t kPmTimerHz = 3579545;
// The two registers of the block that the End-of-DXE boot script restores on resume from
// S3: a 32-bit one at offset 0x30 and a 16-bit one at the block's first port.
inline constexpr uint16_t kPmScriptMaskedOffset = 0x30;
inline constexpr uint16_t kPmScriptMaskedPort = kPmIoBase + kPmScriptMaskedOffset;
static_assert(kPmScriptMaskedPort == 0x1830);
inline constexpr uint16_t kPmScriptStatusPort = kPmIoBase;
static_assert(kPmScriptStatusPort == 0x1800);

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

// The LAN gate, read before the PHY: bit 0 of this register set means no LAN, and so does
// 0x7FFF in the register at this offset of the memory behind the register block's BAR0.
inline constexpr bool kHasLanPhy = true;
inline constexpr uint64_t kLanGateRegister = 0xFE001E44;
inline constexpr uint16_t kLanGateBlockOffset = 0x60;

// Memory type range registers at Ready to Boot.
// Boot-time window below 4 GiB that a register may make write-protected.
inline constexpr uint64_t kTopBootWindowBase = 0xFF000000;
inline constexpr uint64_t kTopBootWindowLength = 0x1000000;
// Graphics device: 64-bit aperture base address register, and the register whose bits 16-20
// give the aperture size as (field + 1) x 128 MiB.
inline constexpr uint16_t kGraphicsApertureBarOffset = 0x18;
inline constexpr uint16_t kGraphicsApertureSizeOffset = 0x60;
// Host bridge: upper memory limit, low then high 32 bits; bits 20-38 are the limit.
inline constexpr uint16_t kUpperMemoryLimitOffset = 0xA8;
inline constexpr uint64_t kUpperMemoryLimitMask = 0x7FFFF00000;
// Made uncacheable when the aperture configuration HOB asks for it: [256 GiB, 512 GiB).
inline constexpr uint64_t kApertureConfigUcBase = 0x4000000000;
inline constexpr uint64_t kApertureConfigUcLength = 0x4000000000;

}  // namespace board::reference
