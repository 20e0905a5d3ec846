// Construction of the tables, the EFIAPI trampolines of the boot services, events and TPL,
// the protocol database and the configuration tables.
#include "sim/firmware/firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "sim/firmware/firmware_internal.h"

namespace sim {

namespace {

std::atomic<Firmware *> gLive{nullptr};

char16_t gFirmwareVendor[] = u"platinit simulated firmware";

constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;

// ---- Boot-service trampolines -----------------------------------------------------------

EFIAPI EFI_TPL BsRaiseTpl(EFI_TPL tpl) {
  return LiveFirmware("RaiseTPL").RaiseTpl(tpl);
}
EFIAPI void BsRestoreTpl(EFI_TPL tpl) {
  LiveFirmware("RestoreTPL").RestoreTpl(tpl);
}

EFIAPI EFI_STATUS BsAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS *memory) {
  return LiveFirmware("AllocatePages")
      .AllocatePagesImpl(type, memoryType, pages, memory, __builtin_return_address(0));
}
EFIAPI EFI_STATUS BsFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return LiveFirmware("FreePages").FreePagesImpl(memory, pages);
}
EFIAPI EFI_STATUS BsGetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  LiveFirmware("GetMemoryMap").NoteUnsupported("GetMemoryMap");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  return LiveFirmware("AllocatePool")
      .AllocatePoolAt(type, size, buffer, __builtin_return_address(0));
}
EFIAPI EFI_STATUS BsFreePool(VOID *buffer) {
  return LiveFirmware("FreePool").FreePoolChecked(buffer);
}
EFIAPI EFI_STATUS BsCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                EFI_EVENT *event) {
  return LiveFirmware("CreateEvent")
      .CreateEventImpl(type, tpl, notify, context, nullptr, event, false);
}
EFIAPI EFI_STATUS BsCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                  const VOID *context, const EFI_GUID *group, EFI_EVENT *event) {
  return LiveFirmware("CreateEventEx")
      .CreateEventImpl(type, tpl, notify, context, group, event, true);
}
EFIAPI EFI_STATUS BsSetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  LiveFirmware("SetTimer").NoteUnsupported("SetTimer");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsWaitForEvent(UINTN, EFI_EVENT *, UINTN *) {
  LiveFirmware("WaitForEvent").NoteUnsupported("WaitForEvent");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsSignalEvent(EFI_EVENT event) {
  return LiveFirmware("SignalEvent").SignalEventImpl(event, TriggerKind::SignalEvent, nullptr);
}
EFIAPI EFI_STATUS BsCloseEvent(EFI_EVENT event) {
  return LiveFirmware("CloseEvent").CloseEventImpl(event);
}
EFIAPI EFI_STATUS BsCheckEvent(EFI_EVENT event) {
  return LiveFirmware("CheckEvent").CheckEventImpl(event);
}
EFIAPI EFI_STATUS BsInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                             EFI_INTERFACE_TYPE type, VOID *interface) {
  Firmware &fw = LiveFirmware("InstallProtocolInterface");
  if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return fw.InstallProtocolImpl(handle, protocol, interface);
}
EFIAPI EFI_STATUS BsReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                               VOID *oldInterface, VOID *newInterface) {
  return LiveFirmware("ReinstallProtocolInterface")
      .ReinstallProtocolImpl(handle, protocol, oldInterface, newInterface);
}
EFIAPI EFI_STATUS BsUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                               VOID *interface) {
  return LiveFirmware("UninstallProtocolInterface")
      .UninstallProtocolImpl(handle, protocol, interface);
}
EFIAPI EFI_STATUS BsHandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  return LiveFirmware("HandleProtocol").HandleProtocolImpl(handle, protocol, interface);
}
EFIAPI EFI_STATUS BsRegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event,
                                           VOID **registration) {
  return LiveFirmware("RegisterProtocolNotify")
      .RegisterProtocolNotifyImpl(protocol, event, registration);
}
EFIAPI EFI_STATUS BsLocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                 UINTN *bufferSize, EFI_HANDLE *buffer) {
  return LiveFirmware("LocateHandle").LocateHandleImpl(type, protocol, key, bufferSize, buffer);
}
EFIAPI EFI_STATUS BsLocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  LiveFirmware("LocateDevicePath").NoteUnsupported("LocateDevicePath");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsInstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  Firmware &fw = LiveFirmware("InstallConfigurationTable");
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return fw.InstallConfigurationTable(*guid, table);
}
EFIAPI EFI_STATUS BsLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                              EFI_HANDLE *) {
  LiveFirmware("LoadImage").NoteUnsupported("LoadImage");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsStartImage(EFI_HANDLE, UINTN *, CHAR16 **) {
  LiveFirmware("StartImage").NoteUnsupported("StartImage");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
  LiveFirmware("Exit").NoteUnsupported("Exit");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsUnloadImage(EFI_HANDLE) {
  LiveFirmware("UnloadImage").NoteUnsupported("UnloadImage");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsExitBootServices(EFI_HANDLE, UINTN) {
  LiveFirmware("ExitBootServices").NoteUnsupported("ExitBootServices");
  return EFI_UNSUPPORTED;
}
uint64_t gMonotonic = 0;
EFIAPI EFI_STATUS BsGetNextMonotonicCount(UINT64 *count) {
  LiveFirmware("GetNextMonotonicCount");
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = ++gMonotonic;
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS BsStall(UINTN microseconds) {
  LiveFirmware("Stall").Owner().Spend(uint64_t(microseconds) * 1000);
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS BsSetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) {
  LiveFirmware("SetWatchdogTimer");
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS BsConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *,
                                      BOOLEAN) {
  LiveFirmware("ConnectController").NoteUnsupported("ConnectController");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsDisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  LiveFirmware("DisconnectController").NoteUnsupported("DisconnectController");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsOpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface,
                                 EFI_HANDLE, EFI_HANDLE, UINT32 attributes) {
  return LiveFirmware("OpenProtocol").OpenProtocolImpl(handle, protocol, interface, attributes);
}
EFIAPI EFI_STATUS BsCloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE,
                                  EFI_HANDLE) {
  // GET_PROTOCOL-style opens keep no record, so there is nothing to close; report whether the
  // handle carries the protocol at all.
  void *interface = nullptr;
  EFI_STATUS status =
      LiveFirmware("CloseProtocol").HandleProtocolImpl(handle, protocol, &interface);
  if (status == EFI_UNSUPPORTED) return EFI_NOT_FOUND;
  return status;
}
EFIAPI EFI_STATUS BsOpenProtocolInformation(EFI_HANDLE, const EFI_GUID *,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
  LiveFirmware("OpenProtocolInformation").NoteUnsupported("OpenProtocolInformation");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  return LiveFirmware("ProtocolsPerHandle")
      .ProtocolsPerHandleImpl(handle, buffer, count, __builtin_return_address(0));
}
EFIAPI EFI_STATUS BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                       VOID *key, UINTN *count, EFI_HANDLE **buffer) {
  return LiveFirmware("LocateHandleBuffer")
      .LocateHandleBufferImpl(type, protocol, key, count, buffer, __builtin_return_address(0));
}
EFIAPI EFI_STATUS BsLocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  return LiveFirmware("LocateProtocol").LocateProtocolImpl(protocol, registration, interface);
}

// Pairs of (protocol GUID pointer, interface) up to a null GUID; a sane bound stops a list
// that is never terminated.
constexpr int kMaxProtocolPairs = 64;

EFIAPI EFI_STATUS BsInstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  Firmware &fw = LiveFirmware("InstallMultipleProtocolInterfaces");
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  for (int i = 0; i < kMaxProtocolPairs; ++i) {
    const EFI_GUID *guid = __builtin_va_arg(args, const EFI_GUID *);
    if (guid == nullptr) break;
    void *interface = __builtin_va_arg(args, void *);
    pairs.emplace_back(guid, interface);
  }
  __builtin_ms_va_end(args);
  EFI_HANDLE original = *handle;
  for (size_t i = 0; i < pairs.size(); ++i) {
    EFI_STATUS status = fw.InstallProtocolImpl(handle, pairs[i].first, pairs[i].second);
    if (EFI_ERROR(status)) {
      for (size_t j = i; j-- > 0;)
        fw.UninstallProtocolImpl(*handle, pairs[j].first, pairs[j].second);
      *handle = original;
      return status;
    }
  }
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS BsUninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  Firmware &fw = LiveFirmware("UninstallMultipleProtocolInterfaces");
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  for (int i = 0; i < kMaxProtocolPairs; ++i) {
    const EFI_GUID *guid = __builtin_va_arg(args, const EFI_GUID *);
    if (guid == nullptr) break;
    void *interface = __builtin_va_arg(args, void *);
    pairs.emplace_back(guid, interface);
  }
  __builtin_ms_va_end(args);
  for (size_t i = 0; i < pairs.size(); ++i) {
    EFI_STATUS status = fw.UninstallProtocolImpl(handle, pairs[i].first, pairs[i].second);
    if (EFI_ERROR(status)) {
      EFI_HANDLE h = handle;
      for (size_t j = i; j-- > 0;) fw.InstallProtocolImpl(&h, pairs[j].first, pairs[j].second);
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS BsCalculateCrc32(VOID *data, UINTN size, UINT32 *crc) {
  LiveFirmware("CalculateCrc32");
  if (data == nullptr || crc == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}
EFIAPI void BsCopyMem(VOID *destination, VOID *source, UINTN length) {
  LiveFirmware("CopyMem");
  if (length != 0) std::memmove(destination, source, length);
}
EFIAPI void BsSetMem(VOID *buffer, UINTN size, UINT8 value) {
  LiveFirmware("SetMem");
  if (size != 0) std::memset(buffer, value, size);
}

// ---- Runtime-service trampolines --------------------------------------------------------

EFIAPI EFI_STATUS RtGetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  return LiveFirmware("GetTime").GetTimeImpl(time, capabilities);
}
EFIAPI EFI_STATUS RtSetTime(EFI_TIME *) {
  LiveFirmware("SetTime").NoteUnsupported("SetTime");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  LiveFirmware("GetWakeupTime").NoteUnsupported("GetWakeupTime");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS RtSetWakeupTime(BOOLEAN, EFI_TIME *) {
  LiveFirmware("SetWakeupTime").NoteUnsupported("SetWakeupTime");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  LiveFirmware("SetVirtualAddressMap").NoteUnsupported("SetVirtualAddressMap");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS RtConvertPointer(UINTN disposition, VOID **address) {
  return LiveFirmware("ConvertPointer").ConvertPointerImpl(disposition, address);
}
EFIAPI EFI_STATUS RtGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                UINTN *size, VOID *data) {
  return LiveFirmware("GetVariable").GetVariableImpl(name, guid, attributes, size, data);
}
EFIAPI EFI_STATUS RtGetNextVariableName(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
  return LiveFirmware("GetNextVariableName").GetNextVariableNameImpl(size, name, guid);
}
EFIAPI EFI_STATUS RtSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                UINTN size, const VOID *data) {
  return LiveFirmware("SetVariable").SetVariableImpl(name, guid, attributes, size, data);
}
EFIAPI EFI_STATUS RtGetNextHighMonotonicCount(UINT32 *count) {
  LiveFirmware("GetNextHighMonotonicCount");
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = uint32_t(++gMonotonic >> 32);
  return EFI_SUCCESS;
}
EFIAPI void RtResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const VOID *data) {
  LiveFirmware("ResetSystem").ResetSystemImpl(type, status, size, data);
}
EFIAPI EFI_STATUS RtUpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  LiveFirmware("UpdateCapsule").NoteUnsupported("UpdateCapsule");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *,
                                             EFI_RESET_TYPE *) {
  LiveFirmware("QueryCapsuleCapabilities").NoteUnsupported("QueryCapsuleCapabilities");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS RtQueryVariableInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining,
                                      UINT64 *maxSize) {
  return LiveFirmware("QueryVariableInfo")
      .QueryVariableInfoImpl(attributes, maxStorage, remaining, maxSize);
}

// ---- DXE-service trampolines ------------------------------------------------------------

EFIAPI EFI_STATUS DsAddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base,
                                   UINT64 length, UINT64 capabilities) {
  return LiveFirmware("AddMemorySpace").AddMemorySpace(type, base, length, capabilities);
}
EFIAPI EFI_STATUS DsAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64,
                                        EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE) {
  LiveFirmware("AllocateMemorySpace").NoteUnsupported("AllocateMemorySpace");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsFreeMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  LiveFirmware("FreeMemorySpace").NoteUnsupported("FreeMemorySpace");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsRemoveMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  LiveFirmware("RemoveMemorySpace").NoteUnsupported("RemoveMemorySpace");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base,
                                             EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  return LiveFirmware("GetMemorySpaceDescriptor").GetMemorySpaceDescriptorImpl(base, descriptor);
}
EFIAPI EFI_STATUS DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                             UINT64 attributes) {
  return LiveFirmware("SetMemorySpaceAttributes")
      .SetMemorySpaceAttributesImpl(base, length, attributes);
}
EFIAPI EFI_STATUS DsGetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
  return LiveFirmware("GetMemorySpaceMap")
      .GetMemorySpaceMapImpl(count, map, __builtin_return_address(0));
}
EFIAPI EFI_STATUS DsAddIoSpace(EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64) {
  LiveFirmware("AddIoSpace").NoteUnsupported("AddIoSpace");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64,
                                    EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE) {
  LiveFirmware("AllocateIoSpace").NoteUnsupported("AllocateIoSpace");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsFreeIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  LiveFirmware("FreeIoSpace").NoteUnsupported("FreeIoSpace");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsRemoveIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  LiveFirmware("RemoveIoSpace").NoteUnsupported("RemoveIoSpace");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR *) {
  LiveFirmware("GetIoSpaceDescriptor").NoteUnsupported("GetIoSpaceDescriptor");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsGetIoSpaceMap(UINTN *, EFI_GCD_IO_SPACE_DESCRIPTOR **) {
  LiveFirmware("GetIoSpaceMap").NoteUnsupported("GetIoSpaceMap");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsDispatch() {
  LiveFirmware("Dispatch").NoteUnsupported("Dispatch");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsSchedule(EFI_HANDLE, const EFI_GUID *) {
  LiveFirmware("Schedule").NoteUnsupported("Schedule");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsTrust(EFI_HANDLE, const EFI_GUID *) {
  LiveFirmware("Trust").NoteUnsupported("Trust");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsProcessFirmwareVolume(const VOID *, UINTN, EFI_HANDLE *) {
  LiveFirmware("ProcessFirmwareVolume").NoteUnsupported("ProcessFirmwareVolume");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS DsSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  LiveFirmware("SetMemorySpaceCapabilities").NoteUnsupported("SetMemorySpaceCapabilities");
  return EFI_UNSUPPORTED;
}

bool ValidNotifyTpl(EFI_TPL tpl) {
  return tpl > TPL_APPLICATION && tpl < TPL_HIGH_LEVEL;
}

// 0x20000000 (runtime context) and the low two bits appear in the legacy signal types.
constexpr uint32_t kKnownEventBits =
    EVT_TIMER | EVT_RUNTIME | 0x20000000 | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x1 | 0x2;

}  // namespace

// ---- Small shared helpers ---------------------------------------------------------------

[[gnu::noinline]] EFI_STATUS CallImageEntry(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE imageHandle,
                                            EFI_SYSTEM_TABLE *systemTable) {
  return entry(imageHandle, systemTable);
}

[[gnu::noinline]] void CallEventNotify(EFI_EVENT_NOTIFY notify, EFI_EVENT event, void *context) {
  notify(event, context);
}

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

bool ReadName(const CHAR16 *name, size_t limit, std::u16string &out) {
  out.clear();
  for (size_t i = 0; i < limit; ++i) {
    if (name[i] == 0) return true;
    out.push_back(name[i]);
  }
  return false;
}

uint32_t Crc32(const void *data, size_t size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

const char *RegistrationKindName(RegistrationKind kind) {
  switch (kind) {
    case RegistrationKind::CreateEvent:
      return "CreateEvent";
    case RegistrationKind::CreateEventEx:
      return "CreateEventEx";
    case RegistrationKind::RegisterProtocolNotify:
      return "RegisterProtocolNotify";
    case RegistrationKind::StatusCodeListener:
      return "StatusCodeListener";
  }
  return "?";
}

const char *TriggerKindName(TriggerKind kind) {
  switch (kind) {
    case TriggerKind::SignalEvent:
      return "SignalEvent";
    case TriggerKind::EventGroup:
      return "EventGroup";
    case TriggerKind::ProtocolInstall:
      return "ProtocolInstall";
    case TriggerKind::CheckEvent:
      return "CheckEvent";
    case TriggerKind::StatusCode:
      return "StatusCode";
  }
  return "?";
}

// ---- Construction -----------------------------------------------------------------------

Firmware::Firmware(Machine &machine) : machine_(machine) {
  Firmware *expected = nullptr;
  if (!gLive.compare_exchange_strong(expected, this))
    throw std::logic_error("a simulated firmware is already alive in this process");

  boot_services_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, kDefaultSystemTableRevision,
                        sizeof(EFI_BOOT_SERVICES), 0, 0};
  boot_services_.RaiseTPL = BsRaiseTpl;
  boot_services_.RestoreTPL = BsRestoreTpl;
  boot_services_.AllocatePages = BsAllocatePages;
  boot_services_.FreePages = BsFreePages;
  boot_services_.GetMemoryMap = BsGetMemoryMap;
  boot_services_.AllocatePool = BsAllocatePool;
  boot_services_.FreePool = BsFreePool;
  boot_services_.CreateEvent = BsCreateEvent;
  boot_services_.SetTimer = BsSetTimer;
  boot_services_.WaitForEvent = BsWaitForEvent;
  boot_services_.SignalEvent = BsSignalEvent;
  boot_services_.CloseEvent = BsCloseEvent;
  boot_services_.CheckEvent = BsCheckEvent;
  boot_services_.InstallProtocolInterface = BsInstallProtocolInterface;
  boot_services_.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  boot_services_.UninstallProtocolInterface = BsUninstallProtocolInterface;
  boot_services_.HandleProtocol = BsHandleProtocol;
  boot_services_.Reserved = nullptr;
  boot_services_.RegisterProtocolNotify = BsRegisterProtocolNotify;
  boot_services_.LocateHandle = BsLocateHandle;
  boot_services_.LocateDevicePath = BsLocateDevicePath;
  boot_services_.InstallConfigurationTable = BsInstallConfigurationTable;
  boot_services_.LoadImage = BsLoadImage;
  boot_services_.StartImage = BsStartImage;
  boot_services_.Exit = BsExit;
  boot_services_.UnloadImage = BsUnloadImage;
  boot_services_.ExitBootServices = BsExitBootServices;
  boot_services_.GetNextMonotonicCount = BsGetNextMonotonicCount;
  boot_services_.Stall = BsStall;
  boot_services_.SetWatchdogTimer = BsSetWatchdogTimer;
  boot_services_.ConnectController = BsConnectController;
  boot_services_.DisconnectController = BsDisconnectController;
  boot_services_.OpenProtocol = BsOpenProtocol;
  boot_services_.CloseProtocol = BsCloseProtocol;
  boot_services_.OpenProtocolInformation = BsOpenProtocolInformation;
  boot_services_.ProtocolsPerHandle = BsProtocolsPerHandle;
  boot_services_.LocateHandleBuffer = BsLocateHandleBuffer;
  boot_services_.LocateProtocol = BsLocateProtocol;
  boot_services_.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  boot_services_.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  boot_services_.CalculateCrc32 = BsCalculateCrc32;
  boot_services_.CopyMem = BsCopyMem;
  boot_services_.SetMem = BsSetMem;
  boot_services_.CreateEventEx = BsCreateEventEx;

  runtime_services_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, kDefaultSystemTableRevision,
                           sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  runtime_services_.GetTime = RtGetTime;
  runtime_services_.SetTime = RtSetTime;
  runtime_services_.GetWakeupTime = RtGetWakeupTime;
  runtime_services_.SetWakeupTime = RtSetWakeupTime;
  runtime_services_.SetVirtualAddressMap = RtSetVirtualAddressMap;
  runtime_services_.ConvertPointer = RtConvertPointer;
  runtime_services_.GetVariable = RtGetVariable;
  runtime_services_.GetNextVariableName = RtGetNextVariableName;
  runtime_services_.SetVariable = RtSetVariable;
  runtime_services_.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  runtime_services_.ResetSystem = RtResetSystem;
  runtime_services_.UpdateCapsule = RtUpdateCapsule;
  runtime_services_.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  runtime_services_.QueryVariableInfo = RtQueryVariableInfo;

  dxe_services_.Hdr = {DXE_SERVICES_SIGNATURE, kDefaultSystemTableRevision,
                       sizeof(EFI_DXE_SERVICES), 0, 0};
  dxe_services_.AddMemorySpace = DsAddMemorySpace;
  dxe_services_.AllocateMemorySpace = DsAllocateMemorySpace;
  dxe_services_.FreeMemorySpace = DsFreeMemorySpace;
  dxe_services_.RemoveMemorySpace = DsRemoveMemorySpace;
  dxe_services_.GetMemorySpaceDescriptor = DsGetMemorySpaceDescriptor;
  dxe_services_.SetMemorySpaceAttributes = DsSetMemorySpaceAttributes;
  dxe_services_.GetMemorySpaceMap = DsGetMemorySpaceMap;
  dxe_services_.AddIoSpace = DsAddIoSpace;
  dxe_services_.AllocateIoSpace = DsAllocateIoSpace;
  dxe_services_.FreeIoSpace = DsFreeIoSpace;
  dxe_services_.RemoveIoSpace = DsRemoveIoSpace;
  dxe_services_.GetIoSpaceDescriptor = DsGetIoSpaceDescriptor;
  dxe_services_.GetIoSpaceMap = DsGetIoSpaceMap;
  dxe_services_.Dispatch = DsDispatch;
  dxe_services_.Schedule = DsSchedule;
  dxe_services_.Trust = DsTrust;
  dxe_services_.ProcessFirmwareVolume = DsProcessFirmwareVolume;
  dxe_services_.SetMemorySpaceCapabilities = DsSetMemorySpaceCapabilities;

  system_table_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, kDefaultSystemTableRevision,
                       sizeof(EFI_SYSTEM_TABLE), 0, 0};
  system_table_.FirmwareVendor = gFirmwareVendor;
  system_table_.FirmwareRevision = 0x00010000;
  system_table_.RuntimeServices = &runtime_services_;
  system_table_.BootServices = &boot_services_;

  clock_base_ = EFI_TIME{2024, 1, 1, 0, 0, 0, 0, 0, 0x07FF, 0, 0};
  gcd_.push_back(EFI_GCD_MEMORY_SPACE_DESCRIPTOR{0, 1ull << 48, 0, 0, EfiGcdMemoryTypeNonExistent,
                                                 nullptr, nullptr});

  auto image = std::make_unique<Handle>();
  image->Id = ++handle_serial_;
  image->Permanent = true;
  image_handle_ = image.get();
  handles_.push_back(std::move(image));

  InstallConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID, &dxe_services_);
  RefreshSystemTable();
}

Firmware::~Firmware() {
  for (auto &entry : pool_) std::free(entry.first);
  for (auto &entry : pages_)
    munmap(reinterpret_cast<void *>(entry.first), entry.second.Pages * EFI_PAGE_SIZE);
  Firmware *self = this;
  gLive.compare_exchange_strong(self, nullptr);
}

Firmware *Firmware::Current() {
  return gLive.load();
}

void Firmware::SetSystemTableRevision(uint32_t revision) {
  system_table_.Hdr.Revision = revision;
  boot_services_.Hdr.Revision = revision;
  runtime_services_.Hdr.Revision = revision;
  RefreshSystemTable();
}

void Firmware::RefreshSystemTable() {
  system_table_.NumberOfTableEntries = config_tables_.size();
  system_table_.ConfigurationTable = config_tables_.empty() ? nullptr : config_tables_.data();
  for (EFI_TABLE_HEADER *header :
       {&system_table_.Hdr, &boot_services_.Hdr, &runtime_services_.Hdr, &dxe_services_.Hdr}) {
    header->CRC32 = 0;
  }
  system_table_.Hdr.CRC32 = Crc32(&system_table_, sizeof system_table_);
  boot_services_.Hdr.CRC32 = Crc32(&boot_services_, sizeof boot_services_);
  runtime_services_.Hdr.CRC32 = Crc32(&runtime_services_, sizeof runtime_services_);
  dxe_services_.Hdr.CRC32 = Crc32(&dxe_services_, sizeof dxe_services_);
}

void Firmware::NameSymbol(const void *address, std::string name) {
  symbols_[address] = std::move(name);
}

std::string Firmware::SymbolName(const void *address) const {
  auto it = symbols_.find(address);
  if (it != symbols_.end()) return it->second;
  return HexText(reinterpret_cast<uintptr_t>(address));
}

void Firmware::NoteUnsupported(const char *service) {
  unsupported_.push_back(UnsupportedCall{service, phase_});
}

void Firmware::CheckBootProcessor(const char *service) {
  Processor *cpu = CurrentProcessor();
  if (cpu != nullptr && machine_.ProcessorCount() != 0 && cpu != &machine_.Bsp())
    machine_.Fault(std::string(service) + " called on application processor " +
                   std::to_string(cpu->Index()) +
                   "; firmware services belong to the boot processor");
}

void Firmware::LogRegistration(RegistrationRecord record) {
  record.Order = NextOrder();
  record.TimeNs = machine_.NowNs();
  record.Phase = phase_;
  registrations_.push_back(std::move(record));
}

// ---- TPL and event dispatch -------------------------------------------------------------

void Firmware::SetTplValue(EFI_TPL tpl) {
  if (tpl_controls_interrupts_ && machine_.ProcessorCount() != 0) {
    uint64_t &flags = machine_.Bsp().rflags;
    if (tpl >= TPL_HIGH_LEVEL && tpl_ < TPL_HIGH_LEVEL) flags &= ~uint64_t(0x200);
    if (tpl < TPL_HIGH_LEVEL && tpl_ >= TPL_HIGH_LEVEL) flags |= 0x200;
  }
  tpl_ = tpl;
}

EFI_TPL Firmware::RaiseTpl(EFI_TPL newTpl) {
  EFI_TPL old = tpl_;
  if (newTpl < old || newTpl > TPL_HIGH_LEVEL) {
    machine_.Fault("RaiseTPL(" + std::to_string(newTpl) + ") at TPL " + std::to_string(old) +
                   ": the new TPL must be at or above the current one and at most TPL_HIGH_LEVEL");
    return old;
  }
  SetTplValue(newTpl);
  return old;
}

void Firmware::RestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    machine_.Fault("RestoreTPL(" + std::to_string(oldTpl) + ") at TPL " + std::to_string(tpl_) +
                   ": a TPL can only be restored downward");
    return;
  }
  DispatchAbove(oldTpl);
  SetTplValue(oldTpl);
}

void Firmware::QueueNotify(Event &event, TriggerKind trigger, const EFI_GUID *guid) {
  if (event.Queued || event.Closed || event.Notify == nullptr) return;
  event.Queued = true;
  PendingNotify pending;
  pending.Target = &event;
  pending.Tpl = event.Tpl;
  pending.Serial = ++pending_serial_;
  pending.Trigger = trigger;
  if (guid != nullptr) pending.Guid = *guid;
  pending_.push_back(pending);
}

// Runs every pending notification whose TPL is above `floor`, highest TPL first and FIFO
// within a TPL, each at its own TPL. Notifications queued meanwhile join the same loop.
void Firmware::DispatchAbove(EFI_TPL floor) {
  for (;;) {
    auto best = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->Tpl <= floor) continue;
      if (best == pending_.end() || it->Tpl > best->Tpl ||
          (it->Tpl == best->Tpl && it->Serial < best->Serial))
        best = it;
    }
    if (best == pending_.end()) return;
    PendingNotify next = *best;
    pending_.erase(best);
    Event &event = *next.Target;
    event.Queued = false;
    if (event.Closed) continue;

    DispatchRecord record;
    record.Order = NextOrder();
    record.Notify = reinterpret_cast<const void *>(event.Notify);
    record.Event = &event;
    record.EventId = event.Id;
    record.Tpl = next.Tpl;
    record.Trigger = next.Trigger;
    record.TriggerGuid = next.Guid;
    record.TimeNs = machine_.NowNs();
    record.Phase = phase_;
    dispatches_.push_back(record);

    struct TplGuard {
      Firmware &fw;
      EFI_TPL saved;
      ~TplGuard() { fw.SetTplValue(saved); }
    } guard{*this, tpl_};
    SetTplValue(next.Tpl);
    // Through a frame of its own: this function has a cleanup the unwinder may run.
    CallEventNotify(event.Notify, &event, event.Context);
  }
}

void Firmware::RunListener(const void *callback, EFI_TPL tpl, TriggerKind trigger,
                           const std::function<void()> &fn) {
  DispatchRecord record;
  record.Order = NextOrder();
  record.Notify = callback;
  record.Tpl = std::max(tpl, tpl_);
  record.Trigger = trigger;
  record.TimeNs = machine_.NowNs();
  record.Phase = phase_;
  dispatches_.push_back(record);
  if (tpl <= tpl_) {
    // Already at or above the listener's TPL: it runs at the current TPL.
    fn();
    return;
  }
  EFI_TPL old = tpl_;
  struct TplGuard {
    Firmware &fw;
    EFI_TPL saved;
    bool done = false;
    ~TplGuard() {
      if (!done) fw.SetTplValue(saved);
    }
  } guard{*this, old};
  SetTplValue(tpl);
  fn();
  guard.done = true;
  RestoreTpl(old);
}

Firmware::Event *Firmware::FindEvent(EFI_EVENT event) const {
  if (event == nullptr) return nullptr;
  for (const auto &candidate : events_)
    if (candidate.get() == event) return candidate->Closed ? nullptr : candidate.get();
  return nullptr;
}

bool Firmware::EventIsOpen(EFI_EVENT event) const {
  return FindEvent(event) != nullptr;
}

EFI_STATUS Firmware::CreateEventImpl(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                     const void *context, const EFI_GUID *group, EFI_EVENT *event,
                                     bool ex) {
  RegistrationRecord record;
  record.Kind = ex ? RegistrationKind::CreateEventEx : RegistrationKind::CreateEvent;
  record.Notify = reinterpret_cast<const void *>(notify);
  record.Tpl = tpl;
  record.EventType = type;
  if (group != nullptr) {
    record.HasGuid = true;
    record.Guid = *group;
  }

  auto fail = [&](EFI_STATUS status) {
    record.Status = status;
    LogRegistration(record);
    return status;
  };

  // The two legacy signal types stand for the exit-boot-services and virtual-address-change
  // groups; with an explicit group they are contradictory.
  const EFI_GUID *effectiveGroup = group;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (group != nullptr) return fail(EFI_INVALID_PARAMETER);
    effectiveGroup = type == EVT_SIGNAL_EXIT_BOOT_SERVICES
                         ? &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES
                         : &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
    record.HasGuid = true;
    record.Guid = *effectiveGroup;
  }
  if (event == nullptr) return fail(EFI_INVALID_PARAMETER);
  if ((type & ~kKnownEventBits) != 0) return fail(EFI_INVALID_PARAMETER);
  bool wait = (type & EVT_NOTIFY_WAIT) != 0;
  bool signal = (type & EVT_NOTIFY_SIGNAL) != 0;
  if (wait && signal) return fail(EFI_INVALID_PARAMETER);
  if ((wait || signal) && (notify == nullptr || !ValidNotifyTpl(tpl)))
    return fail(EFI_INVALID_PARAMETER);

  auto created = std::make_unique<Event>();
  created->Id = ++event_serial_;
  created->Type = type;
  created->Tpl = tpl;
  created->Notify = (wait || signal) ? notify : nullptr;
  created->Context = const_cast<void *>(context);
  if (effectiveGroup != nullptr) {
    created->HasGroup = true;
    created->Group = *effectiveGroup;
  }
  *event = created.get();
  record.Event = created.get();
  record.EventId = created->Id;
  events_.push_back(std::move(created));
  LogRegistration(record);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::SignalEventImpl(EFI_EVENT handle, TriggerKind trigger, const EFI_GUID *guid) {
  Event *event = FindEvent(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  auto signalOne = [&](Event &target, TriggerKind kind, const EFI_GUID *why) {
    if ((target.Type & EVT_NOTIFY_SIGNAL) != 0) {
      QueueNotify(target, kind, why);
    } else {
      target.Signaled = true;
    }
  };
  if (event->HasGroup) {
    EFI_GUID group = event->Group;
    size_t count = events_.size();
    for (size_t i = 0; i < count; ++i) {
      Event &member = *events_[i];
      if (!member.Closed && member.HasGroup && GuidEqual(member.Group, group))
        signalOne(member, TriggerKind::EventGroup, &group);
    }
  } else {
    signalOne(*event, trigger, guid);
  }
  DispatchAbove(tpl_);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::SignalEvent(EFI_EVENT event) {
  return SignalEventImpl(event, TriggerKind::SignalEvent, nullptr);
}

size_t Firmware::SignalEventGroup(const EFI_GUID &group) {
  size_t members = 0;
  size_t count = events_.size();
  for (size_t i = 0; i < count; ++i) {
    Event &member = *events_[i];
    if (member.Closed || !member.HasGroup || !GuidEqual(member.Group, group)) continue;
    ++members;
    if ((member.Type & EVT_NOTIFY_SIGNAL) != 0)
      QueueNotify(member, TriggerKind::EventGroup, &group);
    else
      member.Signaled = true;
  }
  DispatchAbove(tpl_);
  return members;
}

EFI_STATUS Firmware::CloseEventImpl(EFI_EVENT handle) {
  Event *event = FindEvent(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  event->Closed = true;
  event->Queued = false;
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&](const PendingNotify &p) { return p.Target == event; }),
                 pending_.end());
  for (auto &registration : notifies_)
    if (registration->Target == event) registration->Alive = false;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::CheckEventImpl(EFI_EVENT handle) {
  Event *event = FindEvent(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if ((event->Type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  if (!event->Signaled && (event->Type & EVT_NOTIFY_WAIT) != 0) {
    // A wait event's notify function is how its producer gets a chance to signal it.
    QueueNotify(*event, TriggerKind::CheckEvent, nullptr);
    DispatchAbove(tpl_);
  }
  if (event->Closed) return EFI_INVALID_PARAMETER;
  if (event->Signaled) {
    event->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

// ---- Protocol database ------------------------------------------------------------------

Firmware::Handle *Firmware::FindHandle(EFI_HANDLE handle) const {
  if (handle == nullptr) return nullptr;
  for (const auto &candidate : handles_)
    if (candidate.get() == handle) return candidate->Alive ? candidate.get() : nullptr;
  return nullptr;
}

void Firmware::LogProtocolEvent(bool install, bool reinstall, EFI_HANDLE handle,
                                const EFI_GUID &protocol, void *interface, EFI_STATUS status) {
  ProtocolEvent event;
  event.Order = NextOrder();
  event.Install = install;
  event.Reinstall = reinstall;
  event.Handle = handle;
  event.Protocol = protocol;
  event.Interface = interface;
  event.Status = status;
  event.TimeNs = machine_.NowNs();
  event.Phase = phase_;
  protocol_events_.push_back(event);
}

// Signals every live registration for the protocol; as with the protocol lock of real
// firmware, all are queued before any of them runs.
void Firmware::NotifyProtocolInstalled(const EFI_GUID &protocol) {
  size_t count = notifies_.size();
  for (size_t i = 0; i < count; ++i) {
    NotifyRegistration &registration = *notifies_[i];
    if (!registration.Alive || !GuidEqual(registration.Protocol, protocol)) continue;
    Event &event = *registration.Target;
    if (event.Closed) continue;
    if ((event.Type & EVT_NOTIFY_SIGNAL) != 0)
      QueueNotify(event, TriggerKind::ProtocolInstall, &protocol);
    else
      event.Signaled = true;
  }
  DispatchAbove(tpl_);
}

EFI_STATUS Firmware::InstallProtocolImpl(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                         void *interface) {
  if (handle == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle *target = nullptr;
  if (*handle != nullptr) {
    target = FindHandle(*handle);
    if (target == nullptr || target->Find(*protocol) != nullptr) {
      LogProtocolEvent(true, false, *handle, *protocol, interface, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
  } else {
    auto created = std::make_unique<Handle>();
    created->Id = ++handle_serial_;
    target = created.get();
    handles_.push_back(std::move(created));
  }
  target->Protocols.push_back(Handle::Entry{*protocol, interface, ++install_serial_});
  *handle = target;
  LogProtocolEvent(true, false, target, *protocol, interface, EFI_SUCCESS);
  NotifyProtocolInstalled(*protocol);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::UninstallProtocolImpl(EFI_HANDLE handle, const EFI_GUID *protocol,
                                           void *interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle *target = FindHandle(handle);
  if (target == nullptr) return EFI_INVALID_PARAMETER;
  auto it =
      std::find_if(target->Protocols.begin(), target->Protocols.end(), [&](const Handle::Entry &e) {
        return GuidEqual(e.Protocol, *protocol) && e.Interface == interface;
      });
  if (it == target->Protocols.end()) {
    LogProtocolEvent(false, false, handle, *protocol, interface, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  target->Protocols.erase(it);
  if (target->Protocols.empty() && !target->Permanent) target->Alive = false;
  LogProtocolEvent(false, false, handle, *protocol, interface, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::ReinstallProtocolImpl(EFI_HANDLE handle, const EFI_GUID *protocol,
                                           void *oldInterface, void *newInterface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle *target = FindHandle(handle);
  if (target == nullptr) return EFI_INVALID_PARAMETER;
  Handle::Entry *entry = target->Find(*protocol);
  if (entry == nullptr || entry->Interface != oldInterface) {
    LogProtocolEvent(true, true, handle, *protocol, newInterface, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  // A reinstalled instance counts as newly installed: it moves to the end of the order.
  entry->Interface = newInterface;
  entry->Serial = ++install_serial_;
  LogProtocolEvent(true, true, handle, *protocol, newInterface, EFI_SUCCESS);
  NotifyProtocolInstalled(*protocol);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::HandleProtocolImpl(EFI_HANDLE handle, const EFI_GUID *protocol,
                                        void **interface) {
  return OpenProtocolImpl(handle, protocol, interface, 0x02);
}

EFI_STATUS Firmware::OpenProtocolImpl(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                                      uint32_t attributes) {
  bool test = (attributes & EFI_OPEN_PROTOCOL_TEST_PROTOCOL) != 0;
  if (protocol == nullptr || (interface == nullptr && !test)) return EFI_INVALID_PARAMETER;
  if (interface != nullptr && !test) *interface = nullptr;
  Handle *target = FindHandle(handle);
  if (target == nullptr) return EFI_INVALID_PARAMETER;
  Handle::Entry *entry = target->Find(*protocol);
  if (entry == nullptr) return EFI_UNSUPPORTED;
  if (interface != nullptr && !test) *interface = entry->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::RegisterProtocolNotifyImpl(const EFI_GUID *protocol, EFI_EVENT handle,
                                                void **registration) {
  Event *event = FindEvent(handle);
  RegistrationRecord record;
  record.Kind = RegistrationKind::RegisterProtocolNotify;
  record.Event = handle;
  if (protocol != nullptr) {
    record.HasGuid = true;
    record.Guid = *protocol;
  }
  if (event != nullptr) {
    record.Notify = reinterpret_cast<const void *>(event->Notify);
    record.Tpl = event->Tpl;
    record.EventId = event->Id;
    record.EventType = event->Type;
  }
  if (protocol == nullptr || event == nullptr || registration == nullptr) {
    record.Status = EFI_INVALID_PARAMETER;
    LogRegistration(record);
    return EFI_INVALID_PARAMETER;
  }
  auto created = std::make_unique<NotifyRegistration>();
  created->Protocol = *protocol;
  created->Target = event;
  created->Position = install_serial_;
  *registration = created.get();
  notifies_.push_back(std::move(created));
  LogRegistration(record);
  return EFI_SUCCESS;
}

namespace {

struct Instance {
  uint64_t Serial;
  EFI_HANDLE Handle;
  void *Interface;
};

}  // namespace

// Instances of `protocol` in installation order.
static std::vector<Instance> InstancesOf(
    const std::vector<std::unique_ptr<Firmware::Handle>> &handles, const EFI_GUID &protocol) {
  std::vector<Instance> found;
  for (const auto &handle : handles) {
    if (!handle->Alive) continue;
    for (const auto &entry : handle->Protocols)
      if (GuidEqual(entry.Protocol, protocol))
        found.push_back(Instance{entry.Serial, handle.get(), entry.Interface});
  }
  std::sort(found.begin(), found.end(),
            [](const Instance &a, const Instance &b) { return a.Serial < b.Serial; });
  return found;
}

EFI_STATUS Firmware::LocateProtocolImpl(const EFI_GUID *protocol, void *registration,
                                        void **interface) {
  if (interface == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration == nullptr) {
    auto instances = InstancesOf(handles_, *protocol);
    if (instances.empty()) return EFI_NOT_FOUND;
    *interface = instances.front().Interface;
    return EFI_SUCCESS;
  }
  NotifyRegistration *key = nullptr;
  for (auto &candidate : notifies_)
    if (candidate.get() == registration) key = candidate.get();
  if (key == nullptr) return EFI_NOT_FOUND;
  for (const Instance &instance : InstancesOf(handles_, key->Protocol)) {
    if (instance.Serial <= key->Position) continue;
    key->Position = instance.Serial;
    *interface = instance.Interface;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Firmware::LocateHandleImpl(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                      void *key, UINTN *bufferSize, EFI_HANDLE *buffer) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  NotifyRegistration *registration = nullptr;
  uint64_t nextPosition = 0;
  switch (type) {
    case AllHandles:
      for (const auto &handle : handles_)
        if (handle->Alive && !handle->Protocols.empty()) found.push_back(handle.get());
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (const Instance &instance : InstancesOf(handles_, *protocol))
        found.push_back(instance.Handle);
      break;
    case ByRegisterNotify:
      for (auto &candidate : notifies_)
        if (candidate.get() == key) registration = candidate.get();
      if (registration == nullptr) return EFI_INVALID_PARAMETER;
      // One new handle per call, as the key advances.
      for (const Instance &instance : InstancesOf(handles_, registration->Protocol)) {
        if (instance.Serial <= registration->Position) continue;
        found.push_back(instance.Handle);
        nextPosition = instance.Serial;
        break;
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(found.begin(), found.end(), buffer);
  *bufferSize = needed;
  if (registration != nullptr) registration->Position = nextPosition;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::LocateHandleBufferImpl(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                            void *key, UINTN *count, EFI_HANDLE **buffer,
                                            const void *site) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status = LocateHandleImpl(type, protocol, key, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status == EFI_SUCCESS ? EFI_NOT_FOUND : status;
  void *block = nullptr;
  if (EFI_ERROR(AllocatePoolAt(EfiBootServicesData, size, &block, site)))
    return EFI_OUT_OF_RESOURCES;
  status = LocateHandleImpl(type, protocol, key, &size, static_cast<EFI_HANDLE *>(block));
  if (EFI_ERROR(status)) {
    FreePoolChecked(block);
    return status;
  }
  *buffer = static_cast<EFI_HANDLE *>(block);
  *count = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::ProtocolsPerHandleImpl(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count,
                                            const void *site) {
  if (buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Handle *target = FindHandle(handle);
  if (target == nullptr || target->Protocols.empty()) return EFI_INVALID_PARAMETER;
  void *block = nullptr;
  size_t n = target->Protocols.size();
  if (EFI_ERROR(AllocatePoolAt(EfiBootServicesData, n * sizeof(EFI_GUID *), &block, site)))
    return EFI_OUT_OF_RESOURCES;
  auto **list = static_cast<EFI_GUID **>(block);
  for (size_t i = 0; i < n; ++i) {
    const EFI_GUID &guid = target->Protocols[i].Protocol;
    auto &slot = interned_guids_[guid];
    if (!slot) slot = std::make_unique<EFI_GUID>(guid);
    list[i] = slot.get();
  }
  *buffer = list;
  *count = n;
  return EFI_SUCCESS;
}

EFI_HANDLE Firmware::InstallProtocol(const EFI_GUID &protocol, void *interface, EFI_HANDLE handle,
                                     EFI_STATUS *status) {
  EFI_HANDLE target = handle;
  EFI_STATUS result = InstallProtocolImpl(&target, &protocol, interface);
  if (status != nullptr) *status = result;
  return EFI_ERROR(result) ? nullptr : target;
}

EFI_STATUS Firmware::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol,
                                       void *interface) {
  return UninstallProtocolImpl(handle, &protocol, interface);
}

void *Firmware::FindProtocol(const EFI_GUID &protocol) const {
  auto instances = InstancesOf(handles_, protocol);
  return instances.empty() ? nullptr : instances.front().Interface;
}

std::vector<InstalledProtocol> Firmware::InstalledProtocols() const {
  std::vector<InstalledProtocol> list;
  for (const auto &handle : handles_) {
    if (!handle->Alive) continue;
    auto entries = handle->Protocols;
    std::sort(entries.begin(), entries.end(),
              [](const Handle::Entry &a, const Handle::Entry &b) { return a.Serial < b.Serial; });
    for (const auto &entry : entries)
      list.push_back(InstalledProtocol{handle.get(), entry.Protocol, entry.Interface});
  }
  return list;
}

// ---- Configuration tables ---------------------------------------------------------------

EFI_STATUS Firmware::InstallConfigurationTable(const EFI_GUID &guid, void *table) {
  auto it =
      std::find_if(config_tables_.begin(), config_tables_.end(),
                   [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEqual(e.VendorGuid, guid); });
  if (table == nullptr) {
    if (it == config_tables_.end()) return EFI_NOT_FOUND;
    config_tables_.erase(it);
  } else if (it != config_tables_.end()) {
    it->VendorTable = table;
  } else {
    config_tables_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  }
  RefreshSystemTable();
  SignalEventGroup(guid);
  return EFI_SUCCESS;
}

void *Firmware::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &entry : config_tables_)
    if (GuidEqual(entry.VendorGuid, guid)) return entry.VendorTable;
  return nullptr;
}

const void *Firmware::InstallHobList(const std::vector<uint8_t> &list) {
  auto memory = std::make_unique<uint8_t[]>(list.size());
  std::copy(list.begin(), list.end(), memory.get());
  uint8_t *base = memory.get();
  uint64_t start = reinterpret_cast<uintptr_t>(base);
  uint64_t end = start + list.size();

  // End-of-list HOB, found by a walk that stops at anything it cannot step over.
  uint64_t endOfList = end;
  for (size_t offset = 0; offset + sizeof(EFI_HOB_GENERIC_HEADER) <= list.size();) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, base + offset, sizeof header);
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      endOfList = start + offset;
      break;
    }
    if (header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    offset += header.HobLength;
  }
  if (list.size() >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    EFI_HOB_HANDOFF_INFO_TABLE phit;
    std::memcpy(&phit, base, sizeof phit);
    if (phit.Header.HobType == EFI_HOB_TYPE_HANDOFF &&
        phit.Header.HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
      phit.EfiMemoryBottom = start;
      phit.EfiMemoryTop = end;
      phit.EfiFreeMemoryBottom = end;
      phit.EfiFreeMemoryTop = end;
      phit.EfiEndOfHobList = endOfList;
      std::memcpy(base, &phit, sizeof phit);
    }
  }
  hob_lists_.push_back(std::move(memory));
  InstallConfigurationTable(EFI_HOB_LIST_GUID, base);
  return base;
}

}  // namespace sim
