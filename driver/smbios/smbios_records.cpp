#include "driver/smbios/smbios_records.h"

#include "driver/core/services.h"
#include "driver/smbios/cache_handles.h"

constinit EFI_SMBIOS_HANDLE CacheHandleTable[kCacheHandleTableEntries] = {};

// The record builders (cache and processor records, firmware-version records) belong to the
// SMBIOS records subsystem; until it lands these publish nothing. The protocol test stays
// here because the entry point's status depends on it.
EFI_STATUS PublishHobFviRecords() {
  void *smbios = nullptr;
  if (EFI_ERROR(gDriver.BootServices->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &smbios)))
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS PublishCacheRecords() {
  return EFI_SUCCESS;
}
EFI_STATUS PublishProcessorRecords() {
  return EFI_SUCCESS;
}

EFIAPI void PublishPlatformFviRecord(EFI_EVENT, void *) {}
EFIAPI void CaptureUndiVersion(EFI_EVENT, void *) {}
EFIAPI void CaptureGopVersion(EFI_EVENT, void *) {}

void SmbiosClearCacheHandles() {
  for (auto &h : CacheHandleTable) h = 0;
}

void SmbiosModuleReset() {
  SmbiosClearCacheHandles();
}
