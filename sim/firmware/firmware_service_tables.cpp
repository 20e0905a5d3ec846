// The service tables handed to the driver: the EFIAPI trampolines of the boot, runtime and
// DXE services, each of which reaches the live firmware, and the tables built from them.
#include <cstring>
#include <type_traits>

#include "sim/firmware/firmware_internal.h"
#include "sim/firmware/known_guids.h"

namespace sim {

namespace {

// A static, writable array, because the system table keeps a plain pointer to it that must stay
// valid as long as the table is in use.
char16_t gFirmwareVendor[] = u"platinit simulated firmware";

// ---- Calls firmware refuses ---------------------------------------------------------------

// One argument of a refused call as the report names it: numbers in hexadecimal, GUIDs by
// name or text, variable names quoted, other pointers as PointerText gives them.
template <class T>
std::string ArgText(const T &value) {
  // The branch is chosen at compile time from the argument's static type. A handle or event, being
  // an untyped pointer, ends in PointerText, and enums are converted to numbers.
  if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
    // Comes before the typed branches because those for GUIDs and names read through the pointer.
    if (value == nullptr) return "null";
    if constexpr (std::is_same_v<Pointee, EFI_GUID>) {
      const char *known = KnownGuidName(*value);
      return known != nullptr ? known : GuidToString(*value);
    } else if constexpr (std::is_same_v<Pointee, CHAR16>) {
      std::u16string name;
      // The limit keeps the report short and stops the read when a name has no terminator.
      return ReadName(value, 64, name) ? "\"" + Utf16ToUtf8(name) + "\""
                                       : "a name of 64+ characters";
    } else {
      return PointerText(reinterpret_cast<const void *>(value));
    }
  } else {
    return HexText(uint64_t(value));
  }
}

// The status a service answers the driver; an EFI_INVALID_PARAMETER is logged with the call
// and its arguments, for the verdict's warnings.
template <class... Args>
EFI_STATUS Answer(Firmware &fw, EFI_STATUS status, const char *service, const Args &...args) {
  // Other failures, such as EFI_NOT_FOUND, pass through unlogged. The trampolines write the
  // service call itself as the status argument, so it has already run when the arguments are
  // turned into text here.
  if (status != EFI_INVALID_PARAMETER) return status;
  std::string call = std::string(service) + "(";
  const char *separator = "";
  ((call += separator + ArgText(args), separator = ", "), ...);
  // The first argument gets an empty separator and each later one a comma, so the note reads like
  // a call, with the service name and its arguments in parentheses.
  fw.NoteRefusal(call + ")");
  return status;
}

// An interface handed out that the unloaded image installed: whoever gets it calls into code
// that is gone.
EFI_STATUS HandOut(Firmware &fw, EFI_STATUS status, const char *service, const EFI_GUID *protocol,
                   void **interface) {
  // The interface pointer is read only after success, when the service has filled it in. The check
  // belongs to the three services that hand out an interface: HandleProtocol, OpenProtocol and
  // LocateProtocol.
  if (status == EFI_SUCCESS && interface != nullptr && fw.InUnloadedImage(*interface))
    fw.RefuseUnloadedCall(*interface, std::string(service) + "(" + ArgText(protocol) +
                                          ") handed out an interface of the unloaded image");
  return status;
}

// ---- Boot-service trampolines -----------------------------------------------------------

EFIAPI EFI_TPL BsRaiseTpl(EFI_TPL tpl) {
  // The trampolines are plain functions because a service table holds bare function pointers with
  // no object argument. Each finds its Firmware through LiveFirmware, giving the name of the
  // service. This one returns a TPL, not a status, so Answer has no part in it.
  return LiveFirmware("RaiseTPL").RaiseTpl(tpl);
}
EFIAPI void BsRestoreTpl(EFI_TPL tpl) {
  LiveFirmware("RestoreTPL").RestoreTpl(tpl);
}

EFIAPI EFI_STATUS BsAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS *memory) {
  // The return address is taken in the trampoline itself, where it points into the code that
  // called the service. Taken any deeper, it would point back into this trampoline.
  Firmware &fw = LiveFirmware("AllocatePages");
  return Answer(fw,
                fw.AllocatePagesImpl(type, memoryType, pages, memory, __builtin_return_address(0)),
                "AllocatePages", type, memoryType, pages, memory);
}
EFIAPI EFI_STATUS BsFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  Firmware &fw = LiveFirmware("FreePages");
  return Answer(fw, fw.FreePagesImpl(memory, pages), "FreePages", memory, pages);
}
// The pattern for services that are not simulated: the arguments are ignored, the call is noted
// under its name, and the driver gets EFI_UNSUPPORTED. The table entry is still filled, so calling
// it does not jump through a null pointer.
EFIAPI EFI_STATUS BsGetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  LiveFirmware("GetMemoryMap").NoteUnsupported("GetMemoryMap");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  Firmware &fw = LiveFirmware("AllocatePool");
  // This function's frame record leads to the caller's: where the block is put down.
  const auto *frame = static_cast<const void *const *>(__builtin_frame_address(0));
  // frame[0] is the saved frame pointer of the caller, the first word of this function's own frame
  // record. Both it and the return address must be read here, not in a helper, or they would
  // describe the wrong function.
  return Answer(fw, fw.AllocatePoolAt(type, size, buffer, __builtin_return_address(0), frame[0]),
                "AllocatePool", type, size, buffer);
}
EFIAPI EFI_STATUS BsFreePool(VOID *buffer) {
  Firmware &fw = LiveFirmware("FreePool");
  return Answer(fw, fw.FreePoolChecked(buffer), "FreePool", buffer);
}
// Shares CreateEventImpl with CreateEventEx; a null group and the final false tell the two apart.
EFIAPI EFI_STATUS BsCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                EFI_EVENT *event) {
  Firmware &fw = LiveFirmware("CreateEvent");
  return Answer(fw, fw.CreateEventImpl(type, tpl, notify, context, nullptr, event, false),
                "CreateEvent", type, tpl, notify, context, event);
}
// Passes the event group through, and the final true marks the Ex form for CreateEventImpl.
EFIAPI EFI_STATUS BsCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                  const VOID *context, const EFI_GUID *group, EFI_EVENT *event) {
  Firmware &fw = LiveFirmware("CreateEventEx");
  return Answer(fw, fw.CreateEventImpl(type, tpl, notify, context, group, event, true),
                "CreateEventEx", type, tpl, notify, context, group, event);
}
EFIAPI EFI_STATUS BsSetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  LiveFirmware("SetTimer").NoteUnsupported("SetTimer");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsWaitForEvent(UINTN, EFI_EVENT *, UINTN *) {
  LiveFirmware("WaitForEvent").NoteUnsupported("WaitForEvent");
  return EFI_UNSUPPORTED;
}
// The trigger kind tells SignalEventImpl that the signal came through this service.
EFIAPI EFI_STATUS BsSignalEvent(EFI_EVENT event) {
  Firmware &fw = LiveFirmware("SignalEvent");
  return Answer(fw, fw.SignalEventImpl(event, TriggerKind::SignalEvent, nullptr), "SignalEvent",
                event);
}
EFIAPI EFI_STATUS BsCloseEvent(EFI_EVENT event) {
  Firmware &fw = LiveFirmware("CloseEvent");
  return Answer(fw, fw.CloseEventImpl(event), "CloseEvent", event);
}
EFIAPI EFI_STATUS BsCheckEvent(EFI_EVENT event) {
  Firmware &fw = LiveFirmware("CheckEvent");
  return Answer(fw, fw.CheckEventImpl(event), "CheckEvent", event);
}
EFIAPI EFI_STATUS BsInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                             EFI_INTERFACE_TYPE type, VOID *interface) {
  Firmware &fw = LiveFirmware("InstallProtocolInterface");
  // Only the native interface type is accepted. The refusal is made into a status instead of an
  // early return so that it still goes through Answer and is logged.
  const EFI_STATUS status = type != EFI_NATIVE_INTERFACE
                                ? EFI_INVALID_PARAMETER
                                : fw.InstallProtocolImpl(handle, protocol, interface);
  return Answer(fw, status, "InstallProtocolInterface", handle, protocol, type, interface);
}
EFIAPI EFI_STATUS BsReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                               VOID *oldInterface, VOID *newInterface) {
  // Old and new interface are passed in the order of the service's own signature; swapping them
  // would compile, as both are untyped pointers.
  Firmware &fw = LiveFirmware("ReinstallProtocolInterface");
  return Answer(fw, fw.ReinstallProtocolImpl(handle, protocol, oldInterface, newInterface),
                "ReinstallProtocolInterface", handle, protocol, oldInterface, newInterface);
}
EFIAPI EFI_STATUS BsUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                               VOID *interface) {
  Firmware &fw = LiveFirmware("UninstallProtocolInterface");
  return Answer(fw, fw.UninstallProtocolImpl(handle, protocol, interface),
                "UninstallProtocolInterface", handle, protocol, interface);
}
EFIAPI EFI_STATUS BsHandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  Firmware &fw = LiveFirmware("HandleProtocol");
  // The inner Answer runs first and performs the lookup; HandOut then inspects the pointer the
  // lookup stored. The status of the service comes out unchanged unless HandOut refuses the
  // interface.
  return HandOut(fw,
                 Answer(fw, fw.HandleProtocolImpl(handle, protocol, interface), "HandleProtocol",
                        handle, protocol, interface),
                 "HandleProtocol", protocol, interface);
}
EFIAPI EFI_STATUS BsRegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event,
                                           VOID **registration) {
  Firmware &fw = LiveFirmware("RegisterProtocolNotify");
  return Answer(fw, fw.RegisterProtocolNotifyImpl(protocol, event, registration),
                "RegisterProtocolNotify", protocol, event, registration);
}
// The caller supplies the buffer here, so no return address is passed on, unlike in
// LocateHandleBuffer.
EFIAPI EFI_STATUS BsLocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                 UINTN *bufferSize, EFI_HANDLE *buffer) {
  Firmware &fw = LiveFirmware("LocateHandle");
  return Answer(fw, fw.LocateHandleImpl(type, protocol, key, bufferSize, buffer), "LocateHandle",
                type, protocol, key, bufferSize, buffer);
}
EFIAPI EFI_STATUS BsLocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  LiveFirmware("LocateDevicePath").NoteUnsupported("LocateDevicePath");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsInstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  Firmware &fw = LiveFirmware("InstallConfigurationTable");
  // The implementation takes the GUID by reference, so a null pointer has to be refused before it
  // is dereferenced.
  const EFI_STATUS status =
      guid == nullptr ? EFI_INVALID_PARAMETER : fw.InstallConfigurationTable(*guid, table);
  return Answer(fw, status, "InstallConfigurationTable", guid, table);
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
// The memory map key is not checked: the simulator has no memory map to go stale.
EFIAPI EFI_STATUS BsExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey) {
  Firmware &fw = LiveFirmware("ExitBootServices");
  return Answer(fw, fw.ExitBootServices(), "ExitBootServices", imageHandle, mapKey);
}
// Incremented before it is handed out, so 0 is never returned as a count. It belongs to this file,
// not to a Firmware object.
uint64_t gMonotonic = 0;
EFIAPI EFI_STATUS BsGetNextMonotonicCount(UINT64 *count) {
  Firmware &fw = LiveFirmware("GetNextMonotonicCount");
  if (count == nullptr) return Answer(fw, EFI_INVALID_PARAMETER, "GetNextMonotonicCount", count);
  *count = ++gMonotonic;
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS BsStall(UINTN microseconds) {
  // Converts microseconds to nanoseconds: a stall of 50 spends 50000. The time is charged to the
  // firmware's owner instead of making the host wait.
  LiveFirmware("Stall").Owner().Spend(uint64_t(microseconds) * 1000);
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS BsSetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) {
  // The timer is accepted and otherwise ignored, so a driver that sets or disables it carries on.
  // LiveFirmware is still called with the service name, as in the other trampolines.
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
// The agent and controller handles are ignored; only the attributes reach OpenProtocolImpl, which
// matches CloseProtocol keeping no record of opens.
EFIAPI EFI_STATUS BsOpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface,
                                 EFI_HANDLE, EFI_HANDLE, UINT32 attributes) {
  Firmware &fw = LiveFirmware("OpenProtocol");
  return HandOut(fw,
                 Answer(fw, fw.OpenProtocolImpl(handle, protocol, interface, attributes),
                        "OpenProtocol", handle, protocol, interface, attributes),
                 "OpenProtocol", protocol, interface);
}
EFIAPI EFI_STATUS BsCloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE,
                                  EFI_HANDLE) {
  // GET_PROTOCOL-style opens keep no record, so there is nothing to close; report whether the
  // handle carries the protocol at all.
  void *interface = nullptr;
  EFI_STATUS status =
      LiveFirmware("CloseProtocol").HandleProtocolImpl(handle, protocol, &interface);
  // HandleProtocol says EFI_UNSUPPORTED when the handle lacks the protocol, while CloseProtocol
  // reports that case as EFI_NOT_FOUND. Other statuses are passed on as they are.
  if (status == EFI_UNSUPPORTED) return EFI_NOT_FOUND;
  return status;
}
EFIAPI EFI_STATUS BsOpenProtocolInformation(EFI_HANDLE, const EFI_GUID *,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
  LiveFirmware("OpenProtocolInformation").NoteUnsupported("OpenProtocolInformation");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BsProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  Firmware &fw = LiveFirmware("ProtocolsPerHandle");
  // The return address goes along because this service, like LocateHandleBuffer and
  // GetMemorySpaceMap, gives the caller a buffer it did not supply.
  return Answer(fw, fw.ProtocolsPerHandleImpl(handle, buffer, count, __builtin_return_address(0)),
                "ProtocolsPerHandle", handle, buffer, count);
}
EFIAPI EFI_STATUS BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                       VOID *key, UINTN *count, EFI_HANDLE **buffer) {
  Firmware &fw = LiveFirmware("LocateHandleBuffer");
  return Answer(
      fw,
      fw.LocateHandleBufferImpl(type, protocol, key, count, buffer, __builtin_return_address(0)),
      "LocateHandleBuffer", type, protocol, key, count, buffer);
}
EFIAPI EFI_STATUS BsLocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  Firmware &fw = LiveFirmware("LocateProtocol");
  return HandOut(fw,
                 Answer(fw, fw.LocateProtocolImpl(protocol, registration, interface),
                        "LocateProtocol", protocol, registration, interface),
                 "LocateProtocol", protocol, interface);
}

// Pairs of (protocol GUID pointer, interface) up to a null GUID; a sane bound stops a list
// that is never terminated.
constexpr int kMaxProtocolPairs = 64;

// Installs the pairs in order as one unit: if one fails, those before it are removed again and the
// caller's handle value is restored. The whole list is read first, so the argument list is
// finished with before anything is installed.
EFIAPI EFI_STATUS BsInstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  Firmware &fw = LiveFirmware("InstallMultipleProtocolInterfaces");
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  // The service uses the Microsoft calling convention, so its variable arguments must be walked
  // with the ms_va variants; the ordinary va_list follows the host's convention.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  for (int i = 0; i < kMaxProtocolPairs; ++i) {
    const EFI_GUID *guid = __builtin_va_arg(args, const EFI_GUID *);
    // The terminator stands alone: no interface follows it, so the loop must stop before reading
    // one.
    if (guid == nullptr) break;
    void *interface = __builtin_va_arg(args, void *);
    pairs.emplace_back(guid, interface);
  }
  __builtin_ms_va_end(args);
  // Kept for the rollback, because installing on a null handle creates a new one and writes it
  // back through the pointer.
  EFI_HANDLE original = *handle;
  for (size_t i = 0; i < pairs.size(); ++i) {
    EFI_STATUS status = fw.InstallProtocolImpl(handle, pairs[i].first, pairs[i].second);
    if (EFI_ERROR(status)) {
      // Undoes in reverse order, starting from the pair before the failed one: if the third pair
      // (i = 2) fails, pairs 1 and 0 are removed. With i = 0 the body does not run.
      for (size_t j = i; j-- > 0;)
        fw.UninstallProtocolImpl(*handle, pairs[j].first, pairs[j].second);
      *handle = original;
      return status;
    }
  }
  return EFI_SUCCESS;
}

// Mirror of the install service: removes the pairs in order and, if one fails, installs the
// removed ones again. The list is read in the same way, up to the null GUID or the bound.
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
      // InstallProtocolImpl takes a pointer to the handle, so it gets a local copy of the by-value
      // parameter.
      EFI_HANDLE h = handle;
      for (size_t j = i; j-- > 0;) fw.InstallProtocolImpl(&h, pairs[j].first, pairs[j].second);
      // Whatever the failing removal returned, the caller sees EFI_INVALID_PARAMETER, the status
      // UEFI gives for this service.
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS BsCalculateCrc32(VOID *data, UINTN size, UINT32 *crc) {
  Firmware &fw = LiveFirmware("CalculateCrc32");
  // An empty range is refused along with null pointers, and crc is written only after all three
  // checks have passed.
  if (data == nullptr || crc == nullptr || size == 0)
    return Answer(fw, EFI_INVALID_PARAMETER, "CalculateCrc32", data, size, crc);
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}
EFIAPI void BsCopyMem(VOID *destination, VOID *source, UINTN length) {
  LiveFirmware("CopyMem");
  // memmove is used because UEFI allows the two CopyMem buffers to overlap. A length of 0 touches
  // neither pointer, so they may be null then.
  if (length != 0) std::memmove(destination, source, length);
}
EFIAPI void BsSetMem(VOID *buffer, UINTN size, UINT8 value) {
  LiveFirmware("SetMem");
  if (size != 0) std::memset(buffer, value, size);
}

// ---- Runtime-service trampolines --------------------------------------------------------

EFIAPI EFI_STATUS RtGetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  // Runtime trampolines follow the same pattern as the boot ones: find the firmware by service
  // name, run the implementation, and let Answer log an invalid parameter.
  Firmware &fw = LiveFirmware("GetTime");
  return Answer(fw, fw.GetTimeImpl(time, capabilities), "GetTime", time, capabilities);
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
  // The name and GUID are passed to Answer as the caller's pointers, so a refused read is reported
  // with the variable's name in quotes, or as null if that was the fault.
  Firmware &fw = LiveFirmware("GetVariable");
  return Answer(fw, fw.GetVariableImpl(name, guid, attributes, size, data), "GetVariable", name,
                guid, attributes, size, data);
}
EFIAPI EFI_STATUS RtGetNextVariableName(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
  Firmware &fw = LiveFirmware("GetNextVariableName");
  return Answer(fw, fw.GetNextVariableNameImpl(size, name, guid), "GetNextVariableName", size, name,
                guid);
}
EFIAPI EFI_STATUS RtSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                UINTN size, const VOID *data) {
  // A refused write leaves two traces: the entry SetVariableImpl puts in the write log and the
  // note Answer makes with the full argument list.
  Firmware &fw = LiveFirmware("SetVariable");
  return Answer(fw, fw.SetVariableImpl(name, guid, attributes, size, data), "SetVariable", name,
                guid, attributes, size, data);
}
EFIAPI EFI_STATUS RtGetNextHighMonotonicCount(UINT32 *count) {
  Firmware &fw = LiveFirmware("GetNextHighMonotonicCount");
  if (count == nullptr)
    return Answer(fw, EFI_INVALID_PARAMETER, "GetNextHighMonotonicCount", count);
  *count = uint32_t(++gMonotonic >> 32);
  return EFI_SUCCESS;
}
EFIAPI void RtResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const VOID *data) {
  // Does not return to the driver: ResetSystemImpl throws PlatformReset, which unwinds through
  // this trampoline and the driver code that called it.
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
  // The outputs are written only on success, so the caller's three variables keep their old values
  // when the query is refused.
  Firmware &fw = LiveFirmware("QueryVariableInfo");
  return Answer(fw, fw.QueryVariableInfoImpl(attributes, maxStorage, remaining, maxSize),
                "QueryVariableInfo", attributes, maxStorage, remaining, maxSize);
}

// ---- DXE-service trampolines ------------------------------------------------------------

EFIAPI EFI_STATUS DsAddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base,
                                   UINT64 length, UINT64 capabilities) {
  // Of the DXE services, those that add, describe, list or set the attributes of memory space are
  // carried out; I/O space, dispatching and the rest take the unsupported path.
  Firmware &fw = LiveFirmware("AddMemorySpace");
  return Answer(fw, fw.AddMemorySpace(type, base, length, capabilities), "AddMemorySpace", type,
                base, length, capabilities);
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
  Firmware &fw = LiveFirmware("GetMemorySpaceDescriptor");
  return Answer(fw, fw.GetMemorySpaceDescriptorImpl(base, descriptor), "GetMemorySpaceDescriptor",
                base, descriptor);
}
EFIAPI EFI_STATUS DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                             UINT64 attributes) {
  Firmware &fw = LiveFirmware("SetMemorySpaceAttributes");
  return Answer(fw, fw.SetMemorySpaceAttributesImpl(base, length, attributes),
                "SetMemorySpaceAttributes", base, length, attributes);
}
EFIAPI EFI_STATUS DsGetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
  Firmware &fw = LiveFirmware("GetMemorySpaceMap");
  // Takes its return address here for the same reason as AllocatePages: it must name the code that
  // asked for the map.
  return Answer(fw, fw.GetMemorySpaceMapImpl(count, map, __builtin_return_address(0)),
                "GetMemorySpaceMap", count, map);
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

// Fills in each entry by name, so the order of the lines does not matter. A service added to the
// table type needs its line here as well, or the driver would find whatever the table held before.
void FillBootServices(EFI_BOOT_SERVICES &table) {
  // The last two values are the checksum and the reserved field. The checksum stays 0 until
  // RefreshSystemTable computes it over the finished table.
  table.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, kDefaultSystemTableRevision, sizeof(EFI_BOOT_SERVICES),
               0, 0};
  table.RaiseTPL = BsRaiseTpl;
  table.RestoreTPL = BsRestoreTpl;
  table.AllocatePages = BsAllocatePages;
  table.FreePages = BsFreePages;
  table.GetMemoryMap = BsGetMemoryMap;
  table.AllocatePool = BsAllocatePool;
  table.FreePool = BsFreePool;
  table.CreateEvent = BsCreateEvent;
  table.SetTimer = BsSetTimer;
  table.WaitForEvent = BsWaitForEvent;
  table.SignalEvent = BsSignalEvent;
  table.CloseEvent = BsCloseEvent;
  table.CheckEvent = BsCheckEvent;
  table.InstallProtocolInterface = BsInstallProtocolInterface;
  table.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  table.UninstallProtocolInterface = BsUninstallProtocolInterface;
  table.HandleProtocol = BsHandleProtocol;
  // This slot is reserved in the UEFI table and has no service behind it.
  table.Reserved = nullptr;
  table.RegisterProtocolNotify = BsRegisterProtocolNotify;
  table.LocateHandle = BsLocateHandle;
  table.LocateDevicePath = BsLocateDevicePath;
  table.InstallConfigurationTable = BsInstallConfigurationTable;
  table.LoadImage = BsLoadImage;
  table.StartImage = BsStartImage;
  table.Exit = BsExit;
  table.UnloadImage = BsUnloadImage;
  table.ExitBootServices = BsExitBootServices;
  table.GetNextMonotonicCount = BsGetNextMonotonicCount;
  table.Stall = BsStall;
  table.SetWatchdogTimer = BsSetWatchdogTimer;
  table.ConnectController = BsConnectController;
  table.DisconnectController = BsDisconnectController;
  table.OpenProtocol = BsOpenProtocol;
  table.CloseProtocol = BsCloseProtocol;
  table.OpenProtocolInformation = BsOpenProtocolInformation;
  table.ProtocolsPerHandle = BsProtocolsPerHandle;
  table.LocateHandleBuffer = BsLocateHandleBuffer;
  table.LocateProtocol = BsLocateProtocol;
  table.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  table.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  table.CalculateCrc32 = BsCalculateCrc32;
  table.CopyMem = BsCopyMem;
  table.SetMem = BsSetMem;
  table.CreateEventEx = BsCreateEventEx;
}

// Same scheme as FillBootServices: the header without its checksum, then one trampoline per
// service.
void FillRuntimeServices(EFI_RUNTIME_SERVICES &table) {
  table.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, kDefaultSystemTableRevision,
               sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  table.GetTime = RtGetTime;
  table.SetTime = RtSetTime;
  table.GetWakeupTime = RtGetWakeupTime;
  table.SetWakeupTime = RtSetWakeupTime;
  table.SetVirtualAddressMap = RtSetVirtualAddressMap;
  table.ConvertPointer = RtConvertPointer;
  table.GetVariable = RtGetVariable;
  table.GetNextVariableName = RtGetNextVariableName;
  table.SetVariable = RtSetVariable;
  table.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  table.ResetSystem = RtResetSystem;
  table.UpdateCapsule = RtUpdateCapsule;
  table.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  table.QueryVariableInfo = RtQueryVariableInfo;
}

// Entries that are not simulated are still given a function, which notes the call and returns
// EFI_UNSUPPORTED.
void FillDxeServices(EFI_DXE_SERVICES &table) {
  table.Hdr = {DXE_SERVICES_SIGNATURE, kDefaultSystemTableRevision, sizeof(EFI_DXE_SERVICES), 0, 0};
  table.AddMemorySpace = DsAddMemorySpace;
  table.AllocateMemorySpace = DsAllocateMemorySpace;
  table.FreeMemorySpace = DsFreeMemorySpace;
  table.RemoveMemorySpace = DsRemoveMemorySpace;
  table.GetMemorySpaceDescriptor = DsGetMemorySpaceDescriptor;
  table.SetMemorySpaceAttributes = DsSetMemorySpaceAttributes;
  table.GetMemorySpaceMap = DsGetMemorySpaceMap;
  table.AddIoSpace = DsAddIoSpace;
  table.AllocateIoSpace = DsAllocateIoSpace;
  table.FreeIoSpace = DsFreeIoSpace;
  table.RemoveIoSpace = DsRemoveIoSpace;
  table.GetIoSpaceDescriptor = DsGetIoSpaceDescriptor;
  table.GetIoSpaceMap = DsGetIoSpaceMap;
  table.Dispatch = DsDispatch;
  table.Schedule = DsSchedule;
  table.Trust = DsTrust;
  table.ProcessFirmwareVolume = DsProcessFirmwareVolume;
  table.SetMemorySpaceCapabilities = DsSetMemorySpaceCapabilities;
}

}  // namespace

// Fills the three service tables and links two of them into the system table. Only addresses are
// stored, so the caller must keep boot and runtime in place for as long as the system table is
// used. Consoles, configuration tables and checksums are left to SetConsoles and
// RefreshSystemTable.
void BuildServiceTables(EFI_SYSTEM_TABLE &table, EFI_BOOT_SERVICES &boot,
                        EFI_RUNTIME_SERVICES &runtime, EFI_DXE_SERVICES &dxe) {
  FillBootServices(boot);
  FillRuntimeServices(runtime);
  FillDxeServices(dxe);
  table.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, kDefaultSystemTableRevision, sizeof(EFI_SYSTEM_TABLE), 0,
               0};
  table.FirmwareVendor = gFirmwareVendor;
  table.FirmwareRevision = 0x00010000;
  table.RuntimeServices = &runtime;
  // The DXE services get no pointer, because the system table has no field for them; under the PI
  // specification a driver finds them through a configuration table.
  table.BootServices = &boot;
}

// Gives the system, boot and runtime tables the same revision, while the DXE table keeps its own.
// The revision lies inside the range covered by each checksum, so the refresh has to come last.
void Firmware::SetSystemTableRevision(uint32_t revision) {
  system_table_.Hdr.Revision = revision;
  boot_services_.Hdr.Revision = revision;
  runtime_services_.Hdr.Revision = revision;
  RefreshSystemTable();
}

// Null is accepted for either console. Its handle is then cleared too, so the table does not show
// a handle without a protocol.
void Firmware::SetConsoles(EFI_HANDLE inHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in,
                           EFI_HANDLE outHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out) {
  system_table_.ConsoleInHandle = in != nullptr ? inHandle : nullptr;
  system_table_.ConIn = in;
  system_table_.ConsoleOutHandle = out != nullptr ? outHandle : nullptr;
  system_table_.ConOut = out;
  // Standard error shares the output console, handle and protocol alike, so with no output console
  // it is null as well.
  system_table_.StandardErrorHandle = system_table_.ConsoleOutHandle;
  system_table_.StdErr = out;
  RefreshSystemTable();
}

// Brings the system table up to date with config_tables_ and recomputes all four checksums. It has
// to run after any change to a table or to that vector; a changed table would otherwise carry an
// outdated checksum.
void Firmware::RefreshSystemTable() {
  system_table_.NumberOfTableEntries = config_tables_.size();
  // Growing the vector can move its storage, so the address is taken afresh each time. An empty
  // list is published as null with a count of 0.
  system_table_.ConfigurationTable = config_tables_.empty() ? nullptr : config_tables_.data();
  for (EFI_TABLE_HEADER *header :
       {&system_table_.Hdr, &boot_services_.Hdr, &runtime_services_.Hdr, &dxe_services_.Hdr}) {
    // A table's checksum is defined with its own CRC32 field set to 0; leaving the old value in
    // would make the result depend on the previous refresh.
    header->CRC32 = 0;
  }
  // Computed after the count and the table pointer have been set, as both lie inside the system
  // table. It covers the pointers to the other tables but not their contents, so the order of
  // these four lines is free.
  system_table_.Hdr.CRC32 = Crc32(&system_table_, sizeof system_table_);
  boot_services_.Hdr.CRC32 = Crc32(&boot_services_, sizeof boot_services_);
  runtime_services_.Hdr.CRC32 = Crc32(&runtime_services_, sizeof runtime_services_);
  dxe_services_.Hdr.CRC32 = Crc32(&dxe_services_, sizeof dxe_services_);
}

}  // namespace sim
