#include "driver/core/services.h"

#include "driver/core/primitives.h"
#include "driver/telemetry/runtime_pointers.h"

constinit DriverContext gDriver = {};

void *PoolAlloc(UINTN size) {
  void *block = nullptr;
  if (EFI_ERROR(gDriver.BootServices->AllocatePool(EfiBootServicesData, size, &block)))
    return nullptr;
  return block;
}

void *PoolAllocZeroed(UINTN size) {
  void *block = PoolAlloc(size);
  if (block != nullptr && size != 0) ZeroBytes(block, size);
  return block;
}

void *PoolAllocCopy(UINTN size, const void *source) {
  void *block = PoolAlloc(size);
  if (block != nullptr) MoveBytes(block, source, size);
  return block;
}

// On failure the old block is neither freed nor changed, so the caller still owns it. On success
// it is gone. Growing 16 bytes to 40 copies 16 and leaves 24 zero; shrinking 40 to 16 copies only
// 16.
void *PoolResize(UINTN oldSize, UINTN newSize, void *oldBlock) {
  void *block = PoolAlloc(newSize);
  if (block == nullptr) return nullptr;
  ZeroBytes(block, newSize);
  if (oldBlock != nullptr) {
    const UINTN keep = oldSize < newSize ? oldSize : newSize;
    if (keep != 0) MoveBytes(block, oldBlock, keep);
    gDriver.BootServices->FreePool(oldBlock);
  }
  return block;
}

EFI_STATUS FindConfigTable(const EFI_GUID &guid, void **table) {
  *table = nullptr;
  const EFI_SYSTEM_TABLE *st = gDriver.SystemTable;
  if (st->NumberOfTableEntries == 0) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, guid)) {
      *table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

const void *HobListGet() {
  if (gDriver.HobList == nullptr) {
    void *list = nullptr;
    // The status can be ignored because a failed search leaves list null.
    FindConfigTable(EFI_HOB_LIST_GUID, &list);
    gDriver.HobList = list;
  }
  return gDriver.HobList;
}

namespace {

// Where the walk must stop at `hob` itself: the end of the list, or a header that cannot
// be stepped over.
bool HobEndsWalk(const EFI_HOB_GENERIC_HEADER *hob) {
  const UINT16 type = HobTypeOf(hob);
  if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return true;
  const UINTN headerSize = type == EFI_HOB_TYPE_GUID_EXTENSION ? sizeof(EFI_HOB_GUID_TYPE)
                                                               : sizeof(EFI_HOB_GENERIC_HEADER);
  // A GUID HOB of length 16 could be stepped over but still ends the walk. The 24-byte minimum
  // also keeps GuidHobPayloadSize from wrapping below zero.
  return HobLengthOf(hob) < headerSize;
}

}  // namespace

const EFI_HOB_GENERIC_HEADER *HobWalkStart() {
  const auto *hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(HobListGet());
  if (hob == nullptr || HobEndsWalk(hob)) return nullptr;
  return hob;
}

const EFI_HOB_GENERIC_HEADER *HobWalkNext(const EFI_HOB_GENERIC_HEADER *hob) {
  const auto *next = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(
      reinterpret_cast<const UINT8 *>(hob) + HobLengthOf(hob));
  return HobEndsWalk(next) ? nullptr : next;
}

// Resuming after previous, which must be a HOB from this list, keeps a match from being returned
// twice.
const EFI_HOB_GUID_TYPE *GuidHobFindNext(const EFI_GUID &guid, const EFI_HOB_GUID_TYPE *previous) {
  const EFI_HOB_GENERIC_HEADER *hob =
      previous == nullptr ? HobWalkStart()
                          : HobWalkNext(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(previous));
  for (; hob != nullptr; hob = HobWalkNext(hob)) {
    if (HobTypeOf(hob) != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    const UINT8 *name = reinterpret_cast<const UINT8 *>(hob) + sizeof(EFI_HOB_GENERIC_HEADER);
    if (GuidBytesEqual(name, &guid)) return reinterpret_cast<const EFI_HOB_GUID_TYPE *>(hob);
  }
  return nullptr;
}

EFI_PCD_PROTOCOL *CachedPiPcd() {
  if (gDriver.PiPcd == nullptr) {
    void *iface = nullptr;
    if (!EFI_ERROR(gDriver.BootServices->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &iface)))
      gDriver.PiPcd = static_cast<EFI_PCD_PROTOCOL *>(iface);
  }
  return gDriver.PiPcd;
}

TokenPcdProtocol *CachedTokenPcd() {
  if (gDriver.TokenPcd == nullptr) {
    void *iface = nullptr;
    if (!EFI_ERROR(gDriver.BootServices->LocateProtocol(&TOKEN_PCD_PROTOCOL_GUID, nullptr, &iface)))
      gDriver.TokenPcd = static_cast<TokenPcdProtocol *>(iface);
  }
  return gDriver.TokenPcd;
}

EFI_EVENT NotifyOnProtocol(const EFI_GUID &protocol, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify,
                           void **registration) {
  EFI_EVENT event = nullptr;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, notifyTpl, notify, nullptr, &event);
  bs->RegisterProtocolNotify(&protocol, event, registration);
  // Registration reports only later installations, so this signal covers an instance that already
  // exists. The notify function must therefore tolerate running when the protocol is absent.
  bs->SignalEvent(event);
  return event;
}

bool SystemTableIsUefi2() {
  // The major version sits in the upper 16 bits, so 1.10 (0x0001000A) compares below 2.0
  // (0x00020000).
  return gDriver.SystemTable->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION;
}

EFI_STATUS CreateReadyToBootEvent(EFI_EVENT_NOTIFY notify, EFI_EVENT *event) {
  if (!SystemTableIsUefi2()) return EFI_UNSUPPORTED;
  // A notify-signal event needs a function, so a null notify is replaced by one that does nothing.
  return gDriver.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                             notify != nullptr ? notify : IgnoreEvent, nullptr,
                                             &EFI_EVENT_GROUP_READY_TO_BOOT, event);
}

EFIAPI void IgnoreEvent(EFI_EVENT, void *) {}

EFI_STATUS VariableReadAlloc(const CHAR16 *name, const EFI_GUID &vendor, void **block,
                             UINTN *sizeRead) {
  *block = nullptr;
  if (sizeRead != nullptr) *sizeRead = 0;
  UINTN size = 0;
  EFI_RUNTIME_SERVICES *rt = gDriver.RuntimeServices;
  EFI_STATUS status = rt->GetVariable(name, &vendor, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  void *data = PoolAlloc(size);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  *block = data;
  status = rt->GetVariable(name, &vendor, nullptr, &size, data);
  if (EFI_ERROR(status)) {
    gDriver.BootServices->FreePool(data);
    *block = nullptr;
    return status;
  }
  if (sizeRead != nullptr) *sizeRead = size;
  return EFI_SUCCESS;
}

EFIAPI void ConvertRuntimePointers(EFI_EVENT, void *) {
  TelemetryConvertRuntimePointers(gDriver.RuntimeServices);
}
