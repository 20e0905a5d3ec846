// Events and TPL through the boot-services table: immediate and deferred dispatch, order on
// RestoreTPL, event groups, CloseEvent, CheckEvent and the registration/dispatch logs.
#include <gtest/gtest.h>

#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

// Each row splits the expected runs by the call that caused them: Immediate holds what was logged
// before SignalEvent returned, OnRestore what RestoreTPL let out. An event's position in EventTpls
// becomes its name in the log, so inserting a TPL in the middle renames every event after it in
// the expected lists.
struct SignalCase {
  const char *Label;
  EFI_TPL RaiseTo;                   // TPL held while signalling (TPL_APPLICATION: none)
  std::vector<EFI_TPL> EventTpls;    // events "e0", "e1", ... signalled in this order
  std::vector<NotifyRun> Immediate;  // ran inside the SignalEvent calls
  std::vector<NotifyRun> OnRestore;  // ran when the TPL was restored
};
void PrintTo(const SignalCase &c, std::ostream *os) {
  *os << c.Label;
}

class TplDispatchTest : public FirmwareTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(TplDispatchTest, RunsBelowNotifyTplAtOnceOtherwiseOnRestoreHighestFirst) {
  const SignalCase &c = GetParam();
  std::vector<NotifyRun> log;
  std::vector<EFI_EVENT> events;
  // The fixture's SignalEvent(probe, tpl) creates a signal-type event, while bs_->SignalEvent
  // below is the service that signals one. All probes append to the same log, which is what makes
  // the order across events comparable.
  for (size_t i = 0; i < c.EventTpls.size(); ++i)
    events.push_back(SignalEvent(NewProbe("e" + std::to_string(i), log), c.EventTpls[i]));

  // With RaiseTo equal to TPL_APPLICATION this raises to the level already held, which is legal
  // and changes nothing. The rows that hold no TPL can therefore share this path.
  EFI_TPL old = bs_->RaiseTPL(c.RaiseTo);
  EXPECT_EQ(old, TPL_APPLICATION);
  for (EFI_EVENT event : events) EXPECT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(log, c.Immediate);
  // Cleared so that the next comparison sees only what the restore ran, not the immediate runs a
  // second time.
  log.clear();
  bs_->RestoreTPL(old);
  EXPECT_EQ(log, c.OnRestore);
  EXPECT_EQ(fw_.CurrentTpl(), TPL_APPLICATION);
  EXPECT_TRUE(Faults().empty());
}

// HighestFirstThenFifo signals e0 at 8, e1 at 16, e2 at 8, e3 at 16 and e4 at 12 while
// TPL_HIGH_LEVEL (31) blocks them all. The restore to 4 then drains level 16 as e1, e3, level 12
// as e4 and level 8 as e0, e2: signalling order counts only within one level.
INSTANTIATE_TEST_SUITE_P(
    Cases, TplDispatchTest,
    ::testing::Values(
        SignalCase{"BelowRunsAtOnceAtItsTpl",
                   TPL_APPLICATION,
                   {TPL_CALLBACK, TPL_NOTIFY},
                   {{"e0", TPL_CALLBACK}, {"e1", TPL_NOTIFY}},
                   {}},
        SignalCase{"AtSameTplDeferred", TPL_CALLBACK, {TPL_CALLBACK}, {}, {{"e0", TPL_CALLBACK}}},
        SignalCase{"AboveCurrentRunsAtOnce",
                   TPL_CALLBACK,
                   {TPL_NOTIFY, TPL_CALLBACK},
                   {{"e0", TPL_NOTIFY}},
                   {{"e1", TPL_CALLBACK}}},
        SignalCase{"HighestFirstThenFifo",
                   TPL_HIGH_LEVEL,
                   {TPL_CALLBACK, TPL_NOTIFY, TPL_CALLBACK, TPL_NOTIFY, 12},
                   {},
                   {{"e1", TPL_NOTIFY},
                    {"e3", TPL_NOTIFY},
                    {"e4", 12},
                    {"e0", TPL_CALLBACK},
                    {"e2", TPL_CALLBACK}}}),
    [](const auto &info) { return std::string(info.param.Label); });

TEST_F(FirmwareTest, PartialRestoreRunsOnlyNotificationsAboveTheRestoredTpl) {
  std::vector<NotifyRun> log;
  EFI_EVENT callback = SignalEvent(NewProbe("callback", log), TPL_CALLBACK);
  EFI_EVENT notify = SignalEvent(NewProbe("notify", log), TPL_NOTIFY);
  bs_->RaiseTPL(TPL_HIGH_LEVEL);
  bs_->SignalEvent(callback);
  bs_->SignalEvent(notify);
  // A notification runs only when its TPL is strictly above the current one. Restoring to 8 lets
  // out the one at 16, but the one at 8 stays queued until the restore to 4.
  bs_->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(log, (std::vector<NotifyRun>{{"notify", TPL_NOTIFY}}));
  bs_->RestoreTPL(TPL_APPLICATION);
  // The log was not cleared, so this list repeats the first run and also shows that it did not
  // happen twice.
  EXPECT_EQ(log, (std::vector<NotifyRun>{{"notify", TPL_NOTIFY}, {"callback", TPL_CALLBACK}}));
}

TEST_F(FirmwareTest, SignalInsideNotifyRunsHigherAtOnceAndSameTplAfterwards) {
  std::vector<NotifyRun> log;
  Probe &outer = NewProbe("outer", log);
  Probe &same = NewProbe("same", log);
  Probe &higher = NewProbe("higher", log);
  EFI_EVENT outerEvent = SignalEvent(outer, TPL_CALLBACK);
  EFI_EVENT sameEvent = SignalEvent(same, TPL_CALLBACK);
  EFI_EVENT higherEvent = SignalEvent(higher, TPL_NOTIFY);
  // The links are set after all three events exist because a probe can only signal a handle that
  // has already been created. Outer signals an event at its own TPL, which has to wait for outer
  // to return; same signals one at 16, above its own 8, which runs before that SignalEvent
  // returns.
  outer.SignalFromNotify = sameEvent;
  same.SignalFromNotify = higherEvent;
  bs_->SignalEvent(outerEvent);
  EXPECT_EQ(log, (std::vector<NotifyRun>{
                     {"outer", TPL_CALLBACK}, {"same", TPL_CALLBACK}, {"higher", TPL_NOTIFY}}));
}

TEST_F(FirmwareTest, SignalWhilePendingQueuesOnce) {
  std::vector<NotifyRun> log;
  EFI_EVENT event = SignalEvent(NewProbe("e", log), TPL_CALLBACK);
  // TPL_NOTIFY keeps the TPL_CALLBACK event queued, so the second signal meets an event that is
  // still pending and adds no second run.
  bs_->RaiseTPL(TPL_NOTIFY);
  bs_->SignalEvent(event);
  bs_->SignalEvent(event);
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(log.size(), 1u);
  // Signal events do not stay signalled: each later signal runs the function again.
  bs_->SignalEvent(event);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(FirmwareTest, SignallingOneGroupMemberSignalsTheWholeGroup) {
  std::vector<NotifyRun> log;
  EFI_EVENT first = GroupEvent(NewProbe("first", log), TPL_CALLBACK, kTestGroup);
  GroupEvent(NewProbe("second", log), TPL_NOTIFY, kTestGroup);
  GroupEvent(NewProbe("elsewhere", log), TPL_CALLBACK, kOtherGroup);
  SignalEvent(NewProbe("plain", log), TPL_CALLBACK);

  // The whole group is queued before any member runs. That is why second, at TPL_NOTIFY, comes
  // ahead of first, although first was signalled and was created earlier. Neither the event in the
  // other group nor the plain one may appear.
  EXPECT_EQ(bs_->SignalEvent(first), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<NotifyRun>{{"second", TPL_NOTIFY}, {"first", TPL_CALLBACK}}));

  log.clear();
  // The return value is the number of events signalled: one for the group with a single member,
  // zero for a GUID that no event joined.
  EXPECT_EQ(fw_.SignalEventGroup(kOtherGroup), 1u);
  EXPECT_EQ(log, (std::vector<NotifyRun>{{"elsewhere", TPL_CALLBACK}}));
  EXPECT_EQ(fw_.SignalEventGroup(kTestProtocol), 0u);
}

TEST_F(FirmwareTest, LegacySignalTypesJoinTheirGroups) {
  std::vector<NotifyRun> log;
  Probe &probe = NewProbe("exit", log);
  Probe &vac = NewProbe("vac", log);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(
      bs_->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, ProbeNotify, &probe, &event),
      EFI_SUCCESS);
  // Reusing the handle variable is harmless, since closing or signalling by handle is not needed
  // here. The two events are told apart by their probes, and both are reached through their
  // groups.
  ASSERT_EQ(
      bs_->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, ProbeNotify, &vac, &event),
      EFI_SUCCESS);
  fw_.SignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(log, (std::vector<NotifyRun>{{"exit", TPL_NOTIFY}}));
  fw_.SignalEventGroup(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);
  EXPECT_EQ(log, (std::vector<NotifyRun>{{"exit", TPL_NOTIFY}, {"vac", TPL_NOTIFY}}));
  // The legacy type already implies a group, so CreateEventEx refuses it when the caller names a
  // group as well.
  EXPECT_EQ(bs_->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, ProbeNotify, &probe,
                               &kTestGroup, &event),
            EFI_INVALID_PARAMETER);
}

TEST_F(FirmwareTest, CloseEventCancelsPendingNotifyAndTheEventNeverRunsAgain) {
  std::vector<NotifyRun> log;
  EFI_EVENT closed = GroupEvent(NewProbe("closed", log), TPL_CALLBACK, kTestGroup);
  EFI_EVENT kept = GroupEvent(NewProbe("kept", log), TPL_CALLBACK, kTestGroup);
  bs_->RaiseTPL(TPL_NOTIFY);
  // Signalling kept queues closed too, because they share a group. Both are pending when closed is
  // closed on the next line.
  bs_->SignalEvent(kept);
  EXPECT_EQ(bs_->CloseEvent(closed), EFI_SUCCESS);
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(log, (std::vector<NotifyRun>{{"kept", TPL_CALLBACK}}));

  // The second half checks group membership rather than the queue: a later group signal must no
  // longer reach the closed event.
  log.clear();
  fw_.SignalEventGroup(kTestGroup);
  EXPECT_EQ(log, (std::vector<NotifyRun>{{"kept", TPL_CALLBACK}}));
  // A closed handle has to be recognised as stale and refused, by SignalEvent as well as by a
  // second CloseEvent.
  EXPECT_EQ(bs_->SignalEvent(closed), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->CloseEvent(closed), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw_.EventIsOpen(closed));
}

TEST_F(FirmwareTest, EventMayCloseItselfInsideItsNotify) {
  std::vector<NotifyRun> log;
  Probe &probe = NewProbe("once", log);
  probe.CloseSelf = true;
  EFI_EVENT event = GroupEvent(probe, TPL_CALLBACK, kTestGroup);
  fw_.SignalEventGroup(kTestGroup);
  // The first signal runs the probe, which closes its own event while the dispatcher is still
  // working on it. This second signal finds no member left, so the log stays at one entry, and
  // closing from inside the notify counts as no fault.
  fw_.SignalEventGroup(kTestGroup);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_FALSE(fw_.EventIsOpen(event));
  EXPECT_TRUE(Faults().empty());
}

TEST_F(FirmwareTest, CheckEventOnWaitEvents) {
  std::vector<NotifyRun> log;
  Probe &probe = NewProbe("wait", log);
  EFI_EVENT wait = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, ProbeNotify, &probe, &wait), EFI_SUCCESS);
  // CheckEvent on an unsignalled wait event calls the notify function before it gives up. This
  // probe only logs and does not signal, so the answer is still EFI_NOT_READY.
  EXPECT_EQ(bs_->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(log, (std::vector<NotifyRun>{{"wait", TPL_NOTIFY}}));  // producer's chance to signal
  EXPECT_EQ(fw_.SignalEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(wait), EFI_NOT_READY);  // the check consumed the signal

  EFI_EVENT signal = SignalEvent(NewProbe("signal", log), TPL_CALLBACK);
  // Events of type EVT_NOTIFY_SIGNAL cannot be polled, so this is an error and not merely "not
  // ready".
  EXPECT_EQ(bs_->CheckEvent(signal), EFI_INVALID_PARAMETER);
}

struct CreateCase {
  const char *Label;
  uint32_t Type;
  EFI_TPL Tpl;
  bool WithNotify;
  EFI_STATUS Expected;
};
void PrintTo(const CreateCase &c, std::ostream *os) {
  *os << c.Label;
}

class CreateEventTest : public FirmwareTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateEventTest, ValidatesTypeTplAndNotify) {
  const CreateCase &c = GetParam();
  std::vector<NotifyRun> log;
  Probe &probe = NewProbe("p", log);
  EFI_EVENT event = nullptr;
  // The probe is passed as context even when there is no notify function, so a refusal in the
  // NoNotify row comes from the missing function alone.
  EXPECT_EQ(bs_->CreateEvent(c.Type, c.Tpl, c.WithNotify ? ProbeNotify : nullptr, &probe, &event),
            c.Expected);
  // Refused creations are logged as well, with the status the caller got. The assertion has to
  // stop the test here if the log is empty, because back() on an empty vector is undefined.
  ASSERT_FALSE(fw_.Registrations().empty());
  EXPECT_EQ(fw_.Registrations().back().Status, c.Expected);
}

// For an event with a notify function the TPL must lie strictly between TPL_APPLICATION and
// TPL_HIGH_LEVEL; both ends have a row that is refused. A type of 0 has no notification, so
// neither its TPL of 0 nor its null function is held against it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateEventTest,
    ::testing::Values(
        CreateCase{"Callback", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
        CreateCase{"NoNotify", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
        CreateCase{"ApplicationTpl", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true,
                   EFI_INVALID_PARAMETER},
        CreateCase{"HighLevelTpl", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
        CreateCase{"WaitAndSignal", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true,
                   EFI_INVALID_PARAMETER},
        CreateCase{"UnknownBits", 0x00001000, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
        CreateCase{"PlainEventNeedsNoNotify", 0, 0, false, EFI_SUCCESS}),
    [](const auto &info) { return std::string(info.param.Label); });

TEST_F(FirmwareTest, TplMisuseIsAFaultAndLeavesTheTplAlone) {
  EXPECT_EQ(bs_->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  // A refused raise still returns the current TPL and leaves it at TPL_NOTIFY. It adds one fault,
  // and the upward restore below adds the second.
  EXPECT_EQ(bs_->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);  // lower than current
  EXPECT_EQ(fw_.CurrentTpl(), TPL_NOTIFY);
  bs_->RestoreTPL(TPL_HIGH_LEVEL);  // upward
  EXPECT_EQ(fw_.CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(Faults().size(), 2u);
  bs_->RestoreTPL(TPL_APPLICATION);
}

TEST_F(FirmwareTest, HighLevelMasksInterruptsAndDroppingBelowUnmasks) {
  // 0x200 is the interrupt flag in RFLAGS, and 0x2 is the bit that always reads as one. Starting
  // with interrupts enabled makes both the masking and the unmasking visible.
  machine_.Bsp().rflags = 0x202;
  EFI_TPL old = bs_->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(machine_.Bsp().rflags & 0x200, 0u);
  bs_->RestoreTPL(old);
  EXPECT_EQ(machine_.Bsp().rflags & 0x200, 0x200u);
  // Below TPL_HIGH_LEVEL the interrupt flag is the caller's business.
  machine_.Bsp().rflags = 0x2;
  old = bs_->RaiseTPL(TPL_NOTIFY);
  bs_->RestoreTPL(old);
  // The flag was clear before the raise, so a RestoreTPL that set it on every call would fail
  // here.
  EXPECT_EQ(machine_.Bsp().rflags & 0x200, 0u);
}

// Does nothing when run; the test needs only its address, which NameSymbol ties to a readable name
// in the logs.
EFIAPI void NamedNotify(EFI_EVENT, void *) {}

TEST_F(FirmwareTest, RegistrationAndDispatchLogsShowWhatRanWhen) {
  fw_.NameSymbol(reinterpret_cast<const void *>(&NamedNotify), "NamedNotify");
  fw_.SetPhase("entry");
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NamedNotify, nullptr,
                               &EFI_EVENT_GROUP_READY_TO_BOOT, &event),
            EFI_SUCCESS);
  void *key = nullptr;
  EFI_EVENT notifyEvent = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NamedNotify, nullptr, &notifyEvent),
            EFI_SUCCESS);
  // The event must exist first, because this call only binds it to a protocol GUID. It makes the
  // third registration, after the two event creations.
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kTestProtocol, notifyEvent, &key), EFI_SUCCESS);

  // Moves the simulated clock so that the dispatch below has a time to show. The later check is
  // "at least 1234" because other calls may spend time too.
  machine_.Spend(1234);
  fw_.SetPhase("ready-to-boot");
  fw_.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  int dummy = 0;
  fw_.SetPhase("installs");
  fw_.InstallProtocol(kTestProtocol, &dummy);

  const auto &regs = fw_.Registrations();
  ASSERT_EQ(regs.size(), 3u);
  EXPECT_EQ(regs[0].Kind, sim::RegistrationKind::CreateEventEx);
  EXPECT_TRUE(regs[0].HasGuid && GuidEqual(regs[0].Guid, EFI_EVENT_GROUP_READY_TO_BOOT));
  EXPECT_EQ(regs[0].Tpl, TPL_NOTIFY);
  EXPECT_EQ(fw_.SymbolName(regs[0].Notify), "NamedNotify");
  EXPECT_EQ(regs[0].Phase, "entry");
  EXPECT_EQ(regs[1].Kind, sim::RegistrationKind::CreateEvent);
  EXPECT_EQ(regs[2].Kind, sim::RegistrationKind::RegisterProtocolNotify);
  EXPECT_TRUE(GuidEqual(regs[2].Guid, kTestProtocol));
  // RegisterProtocolNotify takes no TPL, so the log entry carries that of the event it was given.
  EXPECT_EQ(regs[2].Tpl, TPL_CALLBACK);
  EXPECT_LT(regs[0].Order, regs[1].Order);

  const auto &runs = fw_.Dispatches();
  ASSERT_EQ(runs.size(), 2u);
  // Both events use the same notify function, so the runs are told apart by event handle and not
  // by function.
  EXPECT_EQ(runs[0].Event, event);
  EXPECT_EQ(runs[0].Tpl, TPL_NOTIFY);
  EXPECT_EQ(runs[0].Trigger, sim::TriggerKind::EventGroup);
  EXPECT_EQ(runs[0].Phase, "ready-to-boot");
  EXPECT_GE(runs[0].TimeNs, 1234u);
  EXPECT_EQ(runs[1].Event, notifyEvent);
  EXPECT_EQ(runs[1].Trigger, sim::TriggerKind::ProtocolInstall);
  EXPECT_TRUE(GuidEqual(runs[1].TriggerGuid, kTestProtocol));
  // Registrations and dispatches are numbered from one sequence, which is what allows an entry of
  // one log to be ordered against an entry of the other.
  EXPECT_GT(runs[1].Order, regs[2].Order);
  EXPECT_EQ(fw_.SymbolName(nullptr), "0x0");
}

}  // namespace
}  // namespace firmware_test
