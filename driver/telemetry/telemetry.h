// Platform telemetry: the telemetry table at Ready to Boot, hardware error records and the
// boot-time health listener.
#pragma once

#include "uefi/protocols/status_code.h"
#include "uefi/system_table.h"

EFIAPI void OnReadyToBootTelemetry(EFI_EVENT event, void *context);
EFIAPI EFI_STATUS BootHealthStatusListener(EFI_STATUS_CODE_TYPE codeType,
                                           EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                           EFI_GUID *callerId, EFI_STATUS_CODE_DATA *data);

void TelemetryModuleReset();
