#include "sim/report/names.h"

#include "driver/core/identifiers.h"
#include "sim/report/hex.h"
#include "sim/scenario/scenario.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/protocols/mp_services.h"
#include "uefi/protocols/pcd.h"
#include "uefi/protocols/s3_save_state.h"
#include "uefi/protocols/smbios.h"
#include "uefi/protocols/status_code.h"
#include "uefi/status_names.h"
#include "uefi/system_table.h"

namespace sim::report {

std::string StatusName(EFI_STATUS status) {
  if (const char *name = EfiStatusNameOf(status)) return name;
  return Hex(status, 16);
}

std::string TplName(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK: return "TPL_CALLBACK";
    case TPL_NOTIFY: return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
  }
  return std::to_string(tpl);
}

std::string GuidName(const EFI_GUID &guid) {
  static const std::pair<EFI_GUID, const char *> kNames[] = {
      {EFI_END_OF_DXE_EVENT_GROUP_GUID, "End of DXE"},
      {EFI_EVENT_GROUP_READY_TO_BOOT, "Ready to Boot"},
      {EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "exit boot services"},
      {EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, "virtual-address change"},
      {PlatformReadyProtocol, "PlatformReadyProtocol"},
      {EFI_PXE_BASE_CODE_PROTOCOL_GUID, "EFI_PXE_BASE_CODE_PROTOCOL"},
      {GopVersionProtocol, "GopVersionProtocol"},
      {EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL_GUID, "EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL"},
      {SharedDataAreaProtocol, "SharedDataAreaProtocol"},
      {EFI_SMBIOS_PROTOCOL_GUID, "EFI_SMBIOS_PROTOCOL"},
      {EFI_S3_SAVE_STATE_PROTOCOL_GUID, "EFI_S3_SAVE_STATE_PROTOCOL"},
      {EFI_RSC_HANDLER_PROTOCOL_GUID, "EFI_RSC_HANDLER_PROTOCOL"},
      {EFI_PCD_PROTOCOL_GUID, "EFI_PCD_PROTOCOL"},
      {TOKEN_PCD_PROTOCOL_GUID, "TokenPcdProtocol"},
      {EFI_MP_SERVICES_PROTOCOL_GUID, "EFI_MP_SERVICES_PROTOCOL"},
      {EFI_DXE_SERVICES_TABLE_GUID, "EFI_DXE_SERVICES"},
      {EFI_HOB_LIST_GUID, "HOB list"},
      {SettleWaitHob, "SettleWaitHob"},
      {SmbiosRecordHob, "SmbiosRecordHob"},
      {FviHob, "FVI HOB"},
      {SetupRewriteHob, "SetupRewriteHob"},
      {SetupVariableGuid, "Setup variable GUID"},
      {SaSetupVariableGuid, "SaSetup variable GUID"},
  };
  for (const auto &[g, name] : kNames)
    if (GuidEqual(g, guid)) return name;
  return GuidToString(guid);
}

}  // namespace sim::report
