// The driver's entry point and its two start-up halves.
#pragma once

#include "uefi/system_table.h"

extern "C" EFIAPI EFI_STATUS PlatformDriverEntry(EFI_HANDLE imageHandle,
                                                 EFI_SYSTEM_TABLE *systemTable);
void InitServicesAndNotifications(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
EFI_STATUS InitPlatform();

// Kept for the life of the driver by the start-up.
struct StartupState {
  void *SharedDataInterface;  // the SharedDataAreaProtocol interface
  UINT8 *SharedDataArea;      // read from the interface's first member
  UINT32 *PmcCapture;         // the ACPI NVS capture page, never freed
};
extern constinit StartupState gStartup;

// Offset of PMC value k: eight groups of six consecutive 32-bit registers, 0x30 apart.
constexpr UINT16 PmcCaptureOffset(UINTN k) {
  return UINT16(0x1000 + 0x30 * (k / 6) + 4 * (k % 6));
}
