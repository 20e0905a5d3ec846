// The driver-wide record of cached firmware pointers.
#pragma once

#include "uefi/dxe_services.h"
#include "uefi/protocols/pcd.h"
#include "uefi/protocols/s3_save_state.h"
#include "uefi/protocols/status_code.h"
#include "uefi/system_table.h"

// Start-up stores the system, boot and runtime table pointers first, because the later lookups go
// through them. A protocol pointer whose lookup failed stays null, so test it before use.
struct DriverContext {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_PCD_PROTOCOL *PiPcd;
  TokenPcdProtocol *TokenPcd;
  const void *HobList;
  EFI_S3_SAVE_STATE_PROTOCOL *S3SaveState;
  EFI_RSC_HANDLER_PROTOCOL *RscHandler;
  EFI_DXE_SERVICES *DxeServices;
  EFI_EVENT EndOfDxeEvent;
};

// All null at load.
extern constinit DriverContext gDriver;
