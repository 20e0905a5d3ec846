#include "driver/core/entry.h"

#include "driver/board/board.h"
#include "driver/core/identifiers.h"
#include "driver/core/module_state.h"
#include "driver/core/primitives.h"
#include "driver/core/services.h"
#include "driver/cpu/cpu.h"
#include "driver/hooks/hooks.h"
#include "driver/mtrr/ready_to_boot.h"
#include "driver/smbios/record_builder.h"
#include "driver/smbios/smbios_records.h"
#include "driver/telemetry/telemetry.h"
#include "uefi/protocols/smbios.h"

// Initialised statically, so no constructor has to run before the entry point.
constinit StartupState gStartup = {};

namespace {

// Waits only when the HOB is absent. Interrupts are off during the wait and come back on only if
// they were on at entry, so a caller that had them masked keeps them masked.
void SettleWait() {
  if (GuidHobFind(SettleWaitHob) != nullptr) return;
  const UINT64 flags = CpuFlagsGet();
  CpuIrqOff();
  TimerWaitTicks(kSettleWaitTicks);
  if (flags & kRflagsIf) CpuIrqOn();
}

// Add finds a record's end by its string set, so a payload goes to it only when the
// formatted area (its Length at byte 1, at least the 4-byte header) and a string set ending
// in two zero bytes both lie inside the payload.
bool HoldsWholeSmbiosRecord(const UINT8 *payload, UINTN size) {
  if (size < sizeof(EFI_SMBIOS_TABLE_HEADER)) return false;
  const UINTN length = payload[1];
  // A Length equal to size is refused too, since it leaves no room for the string set: a formatted
  // area of 24 bytes needs a payload of at least 26.
  if (length < sizeof(EFI_SMBIOS_TABLE_HEADER) || length >= size) return false;
  return SmbiosStringSetSize(payload + length, size - length) != 0;
}

void PassThroughSmbiosRecords() {
  EFI_SMBIOS_PROTOCOL *smbios = SmbiosLocate();
  if (smbios == nullptr) return;
  for (const EFI_HOB_GUID_TYPE *hob = GuidHobFind(SmbiosRecordHob); hob != nullptr;
       hob = GuidHobFindNext(SmbiosRecordHob, hob)) {
    if (!HoldsWholeSmbiosRecord(GuidHobPayload(hob), GuidHobPayloadSize(hob))) continue;
    // Set again for each record: the reserved value asks Add to choose a free handle, and Add
    // writes its choice back here.
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    auto *record =
        reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(const_cast<UINT8 *>(GuidHobPayload(hob)));
    smbios->Add(smbios, nullptr, &handle, record);
  }
}

void RegisterStatusCodeListener() {
  void *iface = nullptr;
  if (EFI_ERROR(
          gDriver.BootServices->LocateProtocol(&EFI_RSC_HANDLER_PROTOCOL_GUID, nullptr, &iface)))
    return;
  gDriver.RscHandler = static_cast<EFI_RSC_HANDLER_PROTOCOL *>(iface);
  // TPL_HIGH_LEVEL lets the handler call the listener at any priority level, so the listener must
  // not use services limited to a lower one.
  gDriver.RscHandler->Register(BootHealthStatusListener, TPL_HIGH_LEVEL);
}

void RewriteSetup() {
  static_assert(kSetupVariableSize == 3013);
  UINT8 buffer[kSetupVariableSize];  // opaque to this driver; written back exactly as read
  UINT32 attributes = 0;
  UINTN size = kSetupVariableSize;
  EFI_RUNTIME_SERVICES *rt = gDriver.RuntimeServices;
  // The size goes in as the buffer's capacity and comes back as the variable's length. A variable
  // above 3013 bytes fails the read and is left alone; a shorter one is written back at its own
  // length with its own attributes.
  if (EFI_ERROR(
          rt->GetVariable(kSetupVariableName, &SetupVariableGuid, &attributes, &size, buffer)))
    return;
  if (GuidHobFind(SetupRewriteHob) == nullptr) return;
  rt->SetVariable(kSetupVariableName, &SetupVariableGuid, attributes, size, buffer);
}

void ArmMemoryPopulationPrompt() {
  TokenPcdProtocol *pcd = CachedTokenPcd();
  if (pcd == nullptr || !pcd->GetBool(kMemoryPopulationInvalidToken)) return;
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MemoryPopulationPrompt, nullptr,
                                &event)))
    return;
  // The event is signalled for installations after this call; an interface already present does
  // not trigger the prompt.
  bs->RegisterProtocolNotify(&PlatformReadyProtocol, event, &registration);
}

void CapturePmcRegisters() {
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  void *iface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&SharedDataAreaProtocol, nullptr, &iface))) return;
  gStartup.SharedDataInterface = iface;
  gStartup.SharedDataArea = *static_cast<UINT8 **>(iface);

  // On input this is the highest acceptable address, on return the page's own. Staying below 4 GiB
  // is what lets the address fit the 32-bit field written at the end.
  EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
  if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &page))) return;
  gStartup.PmcCapture = reinterpret_cast<UINT32 *>(page);
  ZeroBytes(gStartup.PmcCapture, kPmcCaptureValues * sizeof(UINT32));
  for (UINTN k = 0; k < kPmcCaptureValues; ++k) {
    PmcMessage request = {{PmcCaptureOffset(k), 0, 0, 0}};
    PmcMessage reply = {};
    // Leaving here keeps the page's address out of the shared area, so it is published only after
    // all values were read. Value k = 7, for example, is requested at offset 0x1034.
    if (EFI_ERROR(PmcMailboxCall(request, &reply))) return;
    gStartup.PmcCapture[k] = reply.Word[0];
  }
  const UINT32 address = UINT32(page);
  MoveBytes(gStartup.SharedDataArea + kPmcCaptureAddressOffset, &address, sizeof(address));
}

void ArmDmaProtectionEvent() {
  auto *block = static_cast<UINT8 *>(PoolAllocZeroed(kSaSetupVariableSize));
  if (block == nullptr) return;
  UINTN size = kSaSetupVariableSize;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  const EFI_STATUS status = gDriver.RuntimeServices->GetVariable(
      kSaSetupVariableName, &SaSetupVariableGuid, nullptr, &size, block);
  // The setting is read only after a successful GetVariable; both outcomes reach FreePool below.
  if (!EFI_ERROR(status) && block[kDmaProtectionSettingOffset] == 0) {
    bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogDmaProtectionDisabled, nullptr,
                      &EFI_END_OF_DXE_EVENT_GROUP_GUID, &gDriver.EndOfDxeEvent);
  }
  bs->FreePool(block);
}

void MarkPcieWindowRuntime() {
  EFI_PCD_PROTOCOL *pcd = CachedPiPcd();
  if (pcd == nullptr || gDriver.DxeServices == nullptr) return;
  const UINT32 length = pcd->Get32(&PcieWindowTokenSpace, kPcieWindowLengthToken);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor = {};
  // Read first because SetMemorySpaceAttributes replaces the whole attribute set: the runtime bit
  // is added to what the window's base already has.
  if (EFI_ERROR(gDriver.DxeServices->GetMemorySpaceDescriptor(board::kPcieWindowBase, &descriptor)))
    return;
  gDriver.DxeServices->SetMemorySpaceAttributes(board::kPcieWindowBase, length,
                                                descriptor.Attributes | EFI_MEMORY_RUNTIME);
}

}  // namespace

void InitServicesAndNotifications(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable) {
  gDriver.SystemTable = systemTable;
  gDriver.BootServices = systemTable->BootServices;
  gDriver.RuntimeServices = systemTable->RuntimeServices;
  HobListGet();
  SettleWait();

  void *s3 = nullptr;
  if (!EFI_ERROR(
          gDriver.BootServices->LocateProtocol(&EFI_S3_SAVE_STATE_PROTOCOL_GUID, nullptr, &s3)))
    gDriver.S3SaveState = static_cast<EFI_S3_SAVE_STATE_PROTOCOL *>(s3);

  void *registration = nullptr;
  NotifyOnProtocol(PlatformReadyProtocol, TPL_CALLBACK, PublishPlatformFviRecord, &registration);
  NotifyOnProtocol(EFI_PXE_BASE_CODE_PROTOCOL_GUID, TPL_CALLBACK, CaptureUndiVersion,
                   &registration);
  NotifyOnProtocol(GopVersionProtocol, TPL_CALLBACK, CaptureGopVersion, &registration);

  PassThroughSmbiosRecords();

  EFI_EVENT event = nullptr;
  // Signalled during SetVirtualAddressMap, when pointers still used at runtime must change from
  // physical to virtual addresses.
  gDriver.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConvertRuntimePointers,
                                      nullptr, &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, &event);
  RegisterStatusCodeListener();
  if (SystemTableIsUefi2()) CreateReadyToBootEvent(OnReadyToBootTelemetry, &event);

  // Starts null because MarkPcieWindowRuntime tests the cached pointer before using it.
  void *dxe = nullptr;
  FindConfigTable(EFI_DXE_SERVICES_TABLE_GUID, &dxe);
  gDriver.DxeServices = static_cast<EFI_DXE_SERVICES *>(dxe);
}

EFI_STATUS InitPlatform() {
  cpu::Out8(board::kPostCodePort, kPostCodeStart);
  // This status becomes the driver's result, yet a failure does not stop the steps below.
  const EFI_STATUS status = PublishHobFviRecords();

  void *registration = nullptr;
  NotifyOnProtocol(EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL_GUID, TPL_NOTIFY, ApertureWriteCombine,
                   &registration);
  RewriteSetup();
  ArmMemoryPopulationPrompt();
  CapturePmcRegisters();

  gDriver.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EndOfDxeBootScript, nullptr,
                                      &EFI_END_OF_DXE_EVENT_GROUP_GUID, &gDriver.EndOfDxeEvent);
  EFI_EVENT event = nullptr;
  if (SystemTableIsUefi2()) CreateReadyToBootEvent(OnReadyToBootMtrrs, &event);

  // Processor records refer to cache records by handle, so old handles are cleared and the cache
  // records published first.
  SmbiosClearCacheHandles();
  PublishCacheRecords();
  PublishProcessorRecords();

  ArmDmaProtectionEvent();
  MarkPcieWindowRuntime();
  cpu::Out8(board::kPostCodePort, kPostCodeEnd);
  return status;
}

namespace {

// The second half's error as a status code: a minor error of a DXE boot-service driver,
// the operation saying which (EFI_UNSUPPORTED: no SMBIOS protocol; EFI_OUT_OF_RESOURCES: a
// firmware-version record buffer), with this driver as the caller.
void ReportStartupError(EFI_STATUS status) {
  void *iface = nullptr;
  if (EFI_ERROR(gDriver.BootServices->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID,
                                                     nullptr, &iface)))
    return;
  const EFI_STATUS_CODE_VALUE operation = status == EFI_UNSUPPORTED ? EFI_SW_EC_UNSUPPORTED
                                          : status == EFI_OUT_OF_RESOURCES
                                              ? EFI_SW_EC_OUT_OF_RESOURCES
                                              : EFI_SW_EC_NON_SPECIFIC;
  static_cast<EFI_STATUS_CODE_PROTOCOL *>(iface)->ReportStatusCode(
      EFI_ERROR_CODE | EFI_ERROR_MINOR, EFI_SOFTWARE_DXE_BS_DRIVER | operation, 0,
      &PlatformDriverCallerId, nullptr);
}

}  // namespace

// The entry point always succeeds. By the time the second half's status is known, the first
// half has registered handlers that live in this image, and the firmware unloads an image
// whose entry point returns an error: its events and listener would then call code that is
// gone. The second half's error is reported as a status code instead, where firmware logs
// show it.
extern "C" EFIAPI EFI_STATUS PlatformDriverEntry(EFI_HANDLE imageHandle,
                                                 EFI_SYSTEM_TABLE *systemTable) {
  InitServicesAndNotifications(imageHandle, systemTable);
  const EFI_STATUS status = InitPlatform();
  if (EFI_ERROR(status)) ReportStartupError(status);
  return EFI_SUCCESS;
}

void DriverModuleReset() {
  // These assignments only drop pointers and release no page or event, so the reset belongs
  // between boots, not within one.
  gDriver = {};
  gStartup = {};
  SmbiosModuleReset();
  HooksModuleReset();
  MtrrModuleReset();
  TelemetryModuleReset();
}
