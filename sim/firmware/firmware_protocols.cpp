// The protocol database: handles, install, reinstall and uninstall, HandleProtocol and
// OpenProtocol, RegisterProtocolNotify, and the Locate services.
#include <algorithm>

#include "sim/firmware/firmware_internal.h"

namespace sim {

namespace {

// Keeps handles with their protocol entries and answers lookups in order of installation. Each
// entry takes a number from install_serial_, and a registration remembers the last number it has
// passed, so locating through it yields entries with greater numbers. An install or reinstall
// updates the database, logs the event and then notifies, in that order. Handles and registrations
// reach callers as raw pointers, which are matched against handles_ and notifies_ before they are
// used.
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;

}  // namespace

// The pointer is compared with known handles and not followed, so a stale or foreign value yields
// null. A handle that has died is still in the list but is treated as unknown.
Firmware::Handle *Firmware::FindHandle(EFI_HANDLE handle) const {
  if (handle == nullptr) return nullptr;
  for (const auto &candidate : handles_)
    if (candidate.get() == handle) return candidate->Alive ? candidate.get() : nullptr;
  return nullptr;
}

// Failures can be logged too, with their status. Calls with a null protocol return before this
// point and leave no event.
void Firmware::LogProtocolEvent(bool install, bool reinstall, EFI_HANDLE handle,
                                const EFI_GUID &protocol, void *interface, EFI_STATUS status) {
  ProtocolEvent event;
  Stamp(event);
  event.Install = install;
  event.Reinstall = reinstall;
  event.Handle = handle;
  event.Protocol = protocol;
  event.Interface = interface;
  event.Status = status;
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
    // An event without EVT_NOTIFY_SIGNAL has no function to queue here, so it is just marked as
    // signaled.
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
    // A handle holds a given protocol at most once, so a second install of the same GUID is
    // refused even with another interface.
    if (target == nullptr || target->Find(*protocol) != nullptr) {
      LogProtocolEvent(true, false, *handle, *protocol, interface, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
  } else {
    // A null *handle asks for a new handle. The object is held by unique_ptr, so its address,
    // which serves as the handle, stays the same when handles_ grows.
    auto created = std::make_unique<Handle>();
    created->Id = ++handle_serial_;
    target = created.get();
    handles_.push_back(std::move(created));
  }
  target->Protocols.push_back(Handle::Entry{*protocol, interface, ++install_serial_});
  *handle = target;
  LogProtocolEvent(true, false, target, *protocol, interface, EFI_SUCCESS);
  // Notification comes last: a notify function may look up the protocol, so the entry and the
  // caller's handle must already be in place.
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
        // GUID and interface must both match. The right GUID with another pointer gives
        // EFI_NOT_FOUND and leaves the entry installed.
        return GuidEqual(e.Protocol, *protocol) && e.Interface == interface;
      });
  if (it == target->Protocols.end()) {
    LogProtocolEvent(false, false, handle, *protocol, interface, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  target->Protocols.erase(it);
  // Removing the last protocol ends the handle's life unless it is permanent. The object is only
  // marked dead, so handles_ still owns it and later calls with the old pointer are refused.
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
  // The caller must name the interface now installed; otherwise nothing changes and nobody is
  // notified.
  if (entry == nullptr || entry->Interface != oldInterface) {
    LogProtocolEvent(true, true, handle, *protocol, newInterface, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  // A reinstalled instance counts as newly installed: it moves to the end of the order.
  entry->Interface = newInterface;
  // The greater serial lets registrations that had passed this entry find it again: with a
  // position of 5, an entry going from serial 3 to 6 is returned once more.
  entry->Serial = ++install_serial_;
  LogProtocolEvent(true, true, handle, *protocol, newInterface, EFI_SUCCESS);
  NotifyProtocolInstalled(*protocol);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::HandleProtocolImpl(EFI_HANDLE handle, const EFI_GUID *protocol,
                                        void **interface) {
  // 0x02 does not contain the test bit 0x04, so this is a plain lookup that needs a non-null
  // `interface`.
  return OpenProtocolImpl(handle, protocol, interface, 0x02);
}

EFI_STATUS Firmware::OpenProtocolImpl(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                                      uint32_t attributes) {
  // A test only asks whether the protocol is present: `interface` may be null and is not written.
  // The other attribute bits do not affect the result.
  bool test = (attributes & EFI_OPEN_PROTOCOL_TEST_PROTOCOL) != 0;
  if (protocol == nullptr || (interface == nullptr && !test)) return EFI_INVALID_PARAMETER;
  // Cleared before the handle is checked, so a failed lookup leaves null instead of an old
  // pointer.
  if (interface != nullptr && !test) *interface = nullptr;
  Handle *target = FindHandle(handle);
  if (target == nullptr) return EFI_INVALID_PARAMETER;
  Handle::Entry *entry = target->Find(*protocol);
  // An unknown or dead handle gives EFI_INVALID_PARAMETER, a live one without the protocol
  // EFI_UNSUPPORTED.
  if (entry == nullptr) return EFI_UNSUPPORTED;
  if (interface != nullptr && !test) *interface = entry->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::RegisterProtocolNotifyImpl(const EFI_GUID *protocol, EFI_EVENT handle,
                                                void **registration) {
  Event *event = FindEvent(handle);
  // The record is filled as far as the arguments allow, so that a refused registration is logged
  // too.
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
  // Starting at the newest serial skips the instances already installed; this registration yields
  // only later installs and reinstalls.
  created->Position = install_serial_;
  *registration = created.get();
  notifies_.push_back(std::move(created));
  LogRegistration(record);
  return EFI_SUCCESS;
}

namespace {

// A copy of one entry together with its handle, so that instances from several handles can be
// sorted without touching the database.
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
  // Handles are walked in order of creation, which need not be the order of installation: an older
  // handle may receive the protocol at serial 9 after a newer one got it at serial 4.
  std::sort(found.begin(), found.end(),
            [](const Instance &a, const Instance &b) { return a.Serial < b.Serial; });
  return found;
}

EFI_STATUS Firmware::LocateProtocolImpl(const EFI_GUID *protocol, void *registration,
                                        void **interface) {
  if (interface == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  // Without a registration the earliest instance is returned, and repeated calls give the same one
  // while it stays installed.
  if (registration == nullptr) {
    auto instances = InstancesOf(handles_, *protocol);
    if (instances.empty()) return EFI_NOT_FOUND;
    *interface = instances.front().Interface;
    return EFI_SUCCESS;
  }
  NotifyRegistration *key = nullptr;
  for (auto &candidate : notifies_)
    if (candidate.get() == registration) key = candidate.get();
  // An unknown registration gives EFI_NOT_FOUND here but EFI_INVALID_PARAMETER in
  // LocateHandleImpl.
  if (key == nullptr) return EFI_NOT_FOUND;
  // The GUID comes from the registration; the `protocol` argument only has to be non-null on this
  // path.
  for (const Instance &instance : InstancesOf(handles_, key->Protocol)) {
    if (instance.Serial <= key->Position) continue;
    // Each call moves on by one instance. With entries 7 and 9 and a position of 5, the first call
    // returns 7, the second 9 and the third EFI_NOT_FOUND.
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
        // The new position is only noted here, since the call may still end without delivering the
        // handle.
        nextPosition = instance.Serial;
        break;
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // A caller can pass size 0 to learn the size needed: three handles of 8 bytes report 24. The
  // null check on `buffer` comes later, so such a query may pass null.
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(found.begin(), found.end(), buffer);
  *bufferSize = needed;
  // The registration advances only once the handle has been copied out. Doing so earlier would let
  // a size query use up the handle.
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
  // With size 0 a non-empty result is always too big, so EFI_BUFFER_TOO_SMALL is the good answer
  // here and anything else ends the call.
  if (status != EFI_BUFFER_TOO_SMALL) return status == EFI_SUCCESS ? EFI_NOT_FOUND : status;
  void *block = nullptr;
  if (EFI_ERROR(AllocatePoolAt(EfiBootServicesData, size, &block, site)))
    return EFI_OUT_OF_RESOURCES;
  // This second call is the one that advances a registration, so a failed allocation above does
  // not lose the handle.
  status = LocateHandleImpl(type, protocol, key, &size, static_cast<EFI_HANDLE *>(block));
  if (EFI_ERROR(status)) {
    // The caller has not seen the block yet, so it has to be freed here.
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
  // A permanent handle can be alive without protocols; it is refused like an unknown one.
  if (target == nullptr || target->Protocols.empty()) return EFI_INVALID_PARAMETER;
  void *block = nullptr;
  size_t n = target->Protocols.size();
  if (EFI_ERROR(AllocatePoolAt(EfiBootServicesData, n * sizeof(EFI_GUID *), &block, site)))
    return EFI_OUT_OF_RESOURCES;
  auto **list = static_cast<EFI_GUID **>(block);
  for (size_t i = 0; i < n; ++i) {
    const EFI_GUID &guid = target->Protocols[i].Protocol;
    // The list points to copies held in interned_guids_, one per GUID. Pointers into Protocols
    // would dangle once that vector grows or an entry is removed.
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
  // Works on a copy of the handle, so passing null creates a new handle, which is returned. On
  // failure the result is null and `status` tells why.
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
  // Picks the same instance as LocateProtocolImpl without a registration. Null can also mean an
  // instance installed with a null interface.
  return instances.empty() ? nullptr : instances.front().Interface;
}

std::vector<InstalledProtocol> Firmware::InstalledProtocols() const {
  std::vector<InstalledProtocol> list;
  for (const auto &handle : handles_) {
    if (!handle->Alive) continue;
    // Sorts a copy and leaves the live entries alone. Sorting is needed because a reinstall renews
    // the serial but not the entry's place in the vector. The order holds within a handle, not
    // across handles.
    auto entries = handle->Protocols;
    std::sort(entries.begin(), entries.end(),
              [](const Handle::Entry &a, const Handle::Entry &b) { return a.Serial < b.Serial; });
    for (const auto &entry : entries)
      list.push_back(InstalledProtocol{handle.get(), entry.Protocol, entry.Interface});
  }
  return list;
}

}  // namespace sim
