#include "driver/smbios/smbios_records.h"

#include "driver/core/services.h"
#include "driver/smbios/cache_handles.h"
#include "driver/smbios/fvi_records.h"

constinit EFI_SMBIOS_HANDLE CacheHandleTable[kCacheHandleTableEntries] = {};

// Cache and processor records. Not built yet: they publish nothing.
EFI_STATUS PublishCacheRecords() {
  return EFI_SUCCESS;
}
EFI_STATUS PublishProcessorRecords() {
  return EFI_SUCCESS;
}

void SmbiosClearCacheHandles() {
  for (auto &h : CacheHandleTable) h = 0;
}

void SmbiosModuleReset() {
  SmbiosClearCacheHandles();
  FviModuleReset();
}
