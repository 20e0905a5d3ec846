// Firmware-version records (SMBIOS type 221): one per FVI hand-off block at start-up, and the
// platform record gathered from the version sources as the boot proceeds.
#include "driver/core/services.h"
#include "driver/smbios/smbios_records.h"

// Not built yet: publishes nothing. The protocol test stays because the entry point's
// status depends on it.
EFI_STATUS PublishHobFviRecords() {
  void *smbios = nullptr;
  if (EFI_ERROR(gDriver.BootServices->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &smbios)))
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFIAPI void PublishPlatformFviRecord(EFI_EVENT, void *) {}
EFIAPI void CaptureUndiVersion(EFI_EVENT, void *) {}
EFIAPI void CaptureGopVersion(EFI_EVENT, void *) {}
