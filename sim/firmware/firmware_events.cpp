// Events and task priority levels: RaiseTPL/RestoreTPL, notifications queued by TPL and run
// when the TPL drops below theirs, event groups, CloseEvent and CheckEvent, and the
// registration and dispatch logs.
#include <algorithm>

#include "sim/firmware/firmware_internal.h"
#include "sim/firmware/known_guids.h"
#include "sim/report/names.h"

namespace sim {

namespace {

// Both bounds are exclusive: with TPL_APPLICATION at 4 and TPL_HIGH_LEVEL at 31, 5 to 30 pass.
bool ValidNotifyTpl(EFI_TPL tpl) {
  return tpl > TPL_APPLICATION && tpl < TPL_HIGH_LEVEL;
}

// CheckEvent calls that find a wait event held off by the caller's TPL before the boot is taken
// to wait for ever: far more than any loop that drops its TPL again would make.
constexpr uint64_t kStarvedCheckLimit = 100000;

// 0x20000000 (runtime context) and the low two bits appear in the legacy signal types.
constexpr uint32_t kKnownEventBits =
    EVT_TIMER | EVT_RUNTIME | 0x20000000 | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x1 | 0x2;

}  // namespace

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

// The record is taken by value, so the stamp goes on the stored copy and the caller's own record
// stays unstamped.
void Firmware::LogRegistration(RegistrationRecord record) {
  Stamp(record);
  registrations_.push_back(std::move(record));
}

// ---- TPL and event dispatch -------------------------------------------------------------

void Firmware::SetTplValue(EFI_TPL tpl) {
  // Bit 0x200 of RFLAGS is the interrupt flag. It changes just when the TPL crosses
  // TPL_HIGH_LEVEL: 16 to 31 clears it, 31 to 16 sets it, and 8 to 16 leaves it as the running
  // code had it. Both tests need the old level, so tpl_ is assigned last.
  if (tpl_controls_interrupts_ && machine_.ProcessorCount() != 0) {
    uint64_t &flags = machine_.Bsp().rflags;
    if (tpl >= TPL_HIGH_LEVEL && tpl_ < TPL_HIGH_LEVEL) flags &= ~uint64_t(0x200);
    if (tpl < TPL_HIGH_LEVEL && tpl_ >= TPL_HIGH_LEVEL) flags |= 0x200;
  }
  tpl_ = tpl;
}

// Returns the previous TPL for the caller to hand back to RestoreTpl. Raising to the current level
// is accepted. A bad request reports a fault and leaves the TPL unchanged.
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
  // Dispatch comes before the drop. Going from 16 to 4 with a notification pending at 8 runs it at
  // 8 first, and the caller continues at 4 only after it has returned.
  DispatchAbove(oldTpl);
  SetTplValue(oldTpl);
}

// An event has at most one entry in the queue: signalling it again before it runs adds nothing,
// and the first trigger and GUID are the ones kept. Nothing runs here; the caller must follow up
// with DispatchAbove.
void Firmware::QueueNotify(Event &event, TriggerKind trigger, const EFI_GUID *guid) {
  if (event.Queued || event.Closed || event.Notify == nullptr) return;
  event.Queued = true;
  PendingNotify pending;
  pending.Target = &event;
  pending.Tpl = event.Tpl;
  // The rising serial gives the first-in, first-out order among entries of equal TPL.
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
    PendingNotify next = std::move(*best);
    pending_.erase(best);
    Event *event = next.Target;
    if (event != nullptr) {
      event->Queued = false;
      if (event->Closed) continue;
    }

    // The firmware's own events run without a record, and the handler running stays the one
    // that called into the firmware.
    const bool recorded = event == nullptr || !event->Internal;
    const void *code =
        event != nullptr ? reinterpret_cast<const void *>(event->Notify) : next.Listener;
    const std::string call = CallName(code, next.Trigger, next.Guid, event != nullptr);
    if (recorded && RefuseUnloadedCall(code, call + " called")) continue;

    DispatchRecord record;
    record.Notify = code;
    if (recorded) {
      Stamp(record);
      record.Event = event;
      record.EventId = event != nullptr ? event->Id : 0;
      record.Tpl = next.Tpl;
      record.Trigger = next.Trigger;
      record.TriggerGuid = next.Guid;
      dispatches_.push_back(record);
    }

    struct TplGuard {
      Firmware &fw;
      EFI_TPL saved;
      ~TplGuard() { fw.SetTplValue(saved); }
    } guard{*this, tpl_};
    SetTplValue(next.Tpl);
    const bool interrupts = InterruptsEnabled();
    ScopedValue<const void *> handler(running_handler_,
                                      recorded ? record.Notify : running_handler_);
    // Through a frame of its own: this function has a cleanup the unwinder may run.
    if (event != nullptr)
      CallEventNotify(event->Notify, event, event->Context);
    else
      next.Call();
    if (recorded) CheckReturn(call, next.Tpl, interrupts);
  }
}

std::string Firmware::CallName(const void *code, TriggerKind trigger, const EFI_GUID &guid,
                               bool notify) const {
  std::string name = SymbolName(code) + (notify ? " (notify function" : " (status-code listener");
  if (trigger == TriggerKind::EventGroup || trigger == TriggerKind::ProtocolInstall) {
    const char *known = KnownGuidName(guid);
    name += std::string(trigger == TriggerKind::EventGroup ? ", group " : ", installation of ") +
            (known != nullptr ? known : GuidToString(guid));
  }
  return name + ")";
}

void Firmware::CallListenerNow(const void *callback, TriggerKind trigger,
                               const std::function<void()> &fn) {
  const std::string call = CallName(callback, trigger, {}, false);
  if (RefuseUnloadedCall(callback, call + " called")) return;
  DispatchRecord record;
  Stamp(record);
  record.Notify = callback;
  record.Tpl = tpl_;
  record.Trigger = trigger;
  dispatches_.push_back(record);
  const EFI_TPL tpl = tpl_;
  const bool interrupts = InterruptsEnabled();
  ScopedValue<const void *> handler(running_handler_, callback);
  fn();
  CheckReturn(call, tpl, interrupts);
}

// Runs fn before returning if tpl is above the current TPL; otherwise it waits for a later
// dispatch with a lower floor. Unlike events, listeners have no queued flag, so one callback can
// be pending several times.
void Firmware::QueueListener(const void *callback, EFI_TPL tpl, TriggerKind trigger,
                             std::function<void()> fn) {
  PendingNotify pending;
  pending.Listener = callback;
  pending.Call = std::move(fn);
  pending.Tpl = tpl;
  pending.Serial = ++pending_serial_;
  pending.Trigger = trigger;
  pending_.push_back(std::move(pending));
  DispatchAbove(tpl_);
}

void Firmware::CancelQueuedListeners(const void *callback) {
  // A null Target marks a listener entry, so event notifications stay queued. Every pending call
  // of this callback goes.
  std::erase_if(pending_, [&](const PendingNotify &p) {
    return p.Target == nullptr && p.Listener == callback;
  });
}

// The handle is compared by address and not dereferenced, so an unknown value just yields null. A
// closed event is still in events_ but is reported as not found.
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

  // Rejected attempts are logged too, with the status they returned.
  auto fail = [&](EFI_STATUS status) {
    record.Status = status;
    LogRegistration(record);
    return status;
  };

  // The two legacy signal types stand for the exit-boot-services and virtual-address-change
  // groups; with an explicit group they are contradictory.
  const EFI_GUID *effectiveGroup = group;
  // The whole type value is compared, not single bits. Both legacy values include
  // EVT_NOTIFY_SIGNAL, so they still need a notify function and a valid TPL further down.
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
  // An event with neither notify bit drops its function, and its TPL was not checked. Signalling
  // it just sets Signaled.
  created->Notify = (wait || signal) ? notify : nullptr;
  created->Context = const_cast<void *>(context);
  if (effectiveGroup != nullptr) {
    created->HasGroup = true;
    created->Group = *effectiveGroup;
  }
  *event = created.get();
  // The raw pointer is taken before the move. The event lives on the heap, so this address, which
  // is also the caller's handle, stays the same as events_ grows.
  record.Event = created.get();
  record.EventId = created->Id;
  events_.push_back(std::move(created));
  LogRegistration(record);
  return EFI_SUCCESS;
}

EFI_EVENT Firmware::CreateFirmwareEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                        void *context) {
  const bool wait = (type & EVT_NOTIFY_WAIT) != 0, signal = (type & EVT_NOTIFY_SIGNAL) != 0;
  if ((type & ~kKnownEventBits) != 0 || (wait && signal)) return nullptr;
  if ((wait || signal) && (notify == nullptr || !ValidNotifyTpl(tpl))) return nullptr;
  auto created = std::make_unique<Event>();
  created->Id = ++event_serial_;
  created->Type = type;
  created->Tpl = tpl;
  created->Notify = (wait || signal) ? notify : nullptr;
  created->Context = context;
  created->Internal = true;
  EFI_EVENT handle = created.get();
  events_.push_back(std::move(created));
  return handle;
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
  // Signalling one member signals the whole group, and each queued notification is then recorded
  // as EventGroup with the group's GUID instead of the caller's trigger and guid.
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
  // Dispatching after the loop lets TPL decide the order across the group: a member at 16 runs
  // before one at 8 even if it was created later. Members at or below the current TPL stay queued.
  DispatchAbove(tpl_);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::SignalEvent(EFI_EVENT event) {
  return SignalEventImpl(event, TriggerKind::SignalEvent, nullptr);
}

// Needs no event handle, and an empty group is no error. The count includes members that have no
// notify function and those whose notification was already queued.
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

// The event is marked and not erased, so pointers to it held by a dispatch in progress or by the
// logs stay valid. Its pending notification is dropped unrun, and protocol registrations that
// target it are turned off.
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
    event->StarvedChecks = 0;
    return EFI_SUCCESS;
  }
  // Polled at or above its notify function's TPL, a wait event is never signalled: the loop
  // would spin for ever without time passing. The boot is stopped there, as a driver fault.
  if (!event->Queued || event->Tpl > tpl_) {
    event->StarvedChecks = 0;
  } else if (++event->StarvedChecks == kStarvedCheckLimit) {
    const std::string why = "CheckEvent polled a wait event " + std::to_string(kStarvedCheckLimit) +
                            " times at " + report::TplName(tpl_) + " in phase '" + phase_ +
                            "': its notify function runs at " + report::TplName(event->Tpl) +
                            ", which that TPL holds off, so the event is never signalled";
    machine_.Fault(why);
    HoldBoot(why + "; the wait never ends");
  }
  return EFI_NOT_READY;
}

}  // namespace sim
