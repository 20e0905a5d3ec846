// SMBIOS records the driver publishes: pass-through, cache and processor, firmware versions.
#pragma once

#include "uefi/protocols/smbios.h"
#include "uefi/system_table.h"

// Adds one type-221 record per FVI hand-off block. EFI_UNSUPPORTED without the SMBIOS
// protocol, EFI_OUT_OF_RESOURCES when a record buffer cannot be allocated.
EFI_STATUS PublishHobFviRecords();
// Forgets the handles of earlier cache records; the start-up runs it before publishing them.
void SmbiosClearCacheHandles();
EFI_STATUS PublishCacheRecords();
EFI_STATUS PublishProcessorRecords();

EFIAPI void PublishPlatformFviRecord(EFI_EVENT event, void *context);
EFIAPI void CaptureUndiVersion(EFI_EVENT event, void *context);
EFIAPI void CaptureGopVersion(EFI_EVENT event, void *context);

void SmbiosModuleReset();
