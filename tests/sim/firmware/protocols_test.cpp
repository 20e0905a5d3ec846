// The protocol database through the boot-services table: install/uninstall/reinstall,
// lookups, handle buffers in pool memory, and protocol notifications with their keys.
#include <gtest/gtest.h>

#include "driver/core/module_state.h"
#include "driver/core/services.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

// These tests drive a protocol database through the boot-services table bs_ and through the
// fixture's fw_ helpers, which reach the same database. The integers gA, gB and gC serve only as
// distinct interface addresses, so each check compares pointers and never the values behind them.
// A typical test installs interfaces, looks them up by GUID, handle or registration key, then
// removes them and looks again. Notification tests must register before the installation they want
// to observe, and they read the outcome from a log that the probes fill. The driver's own
// NotifyOnProtocol is tested last against gDriver, which must first be pointed at the simulated
// tables.
int gA = 1, gB = 2, gC = 3;

TEST_F(FirmwareTest, InstallLocateHandleProtocolAndUninstall) {
  EFI_HANDLE handle = nullptr;
  // A null handle asks for a new one, which the call writes back through the pointer. The later
  // installs pass that value in again and so add to the same handle.
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE, &gA),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  // A second instance of the same protocol on the same handle is refused.
  EXPECT_EQ(bs_->InstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE, &gB),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kOtherProtocol, EFI_NATIVE_INTERFACE, &gB),
            EFI_SUCCESS);

  void *interface = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&kTestProtocol, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &gA);
  EXPECT_EQ(bs_->HandleProtocol(handle, &kOtherProtocol, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &gB);
  // OpenProtocol also takes the agent that opens the protocol, here the image handle. It has to
  // give the same interface as the plain lookup.
  EXPECT_EQ(bs_->OpenProtocol(handle, &kTestProtocol, &interface, fw_.ImageHandle(), nullptr, 0x2),
            EFI_SUCCESS);
  EXPECT_EQ(interface, &gA);

  // Removal needs the exact interface pointer as well as the GUID. &gB is installed on this
  // handle, but under kOtherProtocol, so it does not match and kTestProtocol stays in place for
  // the next call.
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kTestProtocol, &gB), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kTestProtocol, &gA), EFI_SUCCESS);
  // The handle still carries kOtherProtocol, so it is valid and only the protocol is missing:
  // EFI_UNSUPPORTED. The same call on a dead handle, further down, gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs_->HandleProtocol(handle, &kTestProtocol, &interface), EFI_UNSUPPORTED);
  // The failed lookup has to clear the output. The variable held &gA from OpenProtocol, so a stale
  // pointer would show here.
  EXPECT_EQ(interface, nullptr);
  EXPECT_EQ(bs_->LocateProtocol(&kTestProtocol, nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);

  // The last protocol gone, the handle is gone too.
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kOtherProtocol, &gB), EFI_SUCCESS);
  EXPECT_EQ(bs_->HandleProtocol(handle, &kOtherProtocol, &interface), EFI_INVALID_PARAMETER);
  // The variable still holds the old, non-null value. Installing on it must be refused and must
  // not revive the handle; only a null handle asks for a new one.
  EXPECT_EQ(bs_->InstallProtocolInterface(&handle, &kOtherProtocol, EFI_NATIVE_INTERFACE, &gB),
            EFI_INVALID_PARAMETER);
}

TEST_F(FirmwareTest, LocateProtocolReturnsTheFirstInstalledInstance) {
  EFI_HANDLE first = fw_.InstallProtocol(kTestProtocol, &gA);
  // Without a handle argument this goes on a handle of its own. The same protocol twice on one
  // handle would be refused.
  fw_.InstallProtocol(kTestProtocol, &gB);
  void *interface = nullptr;
  ASSERT_EQ(bs_->LocateProtocol(&kTestProtocol, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &gA);
  EXPECT_EQ(fw_.UninstallProtocol(first, kTestProtocol, &gA), EFI_SUCCESS);
  ASSERT_EQ(bs_->LocateProtocol(&kTestProtocol, nullptr, &interface), EFI_SUCCESS);
  // With the first instance gone, the next oldest moves up and becomes the answer.
  EXPECT_EQ(interface, &gB);
}

TEST_F(FirmwareTest, RegistrationKeyHandsOutEachNewInstanceOnce) {
  fw_.InstallProtocol(kTestProtocol, &gA);  // before registration: never handed out by the key
  std::vector<NotifyRun> log;
  EFI_EVENT event = SignalEvent(NewProbe("notify", log), TPL_CALLBACK);
  void *key = nullptr;
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kTestProtocol, event, &key), EFI_SUCCESS);
  // It starts non-null so that the check after the failed lookup proves the call wrote null.
  void *interface = &gC;
  EXPECT_EQ(bs_->LocateProtocol(&kTestProtocol, key, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);

  fw_.InstallProtocol(kTestProtocol, &gB);
  fw_.InstallProtocol(kOtherProtocol, &gA);  // another protocol: no signal
  fw_.InstallProtocol(kTestProtocol, &gC);
  EXPECT_EQ(log.size(), 2u);  // signalled on every later installation

  // Each successful lookup with the key moves past one installation. The two that came after
  // registration are &gB and &gC, so the third lookup finds nothing.
  ASSERT_EQ(bs_->LocateProtocol(&kTestProtocol, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &gB);
  ASSERT_EQ(bs_->LocateProtocol(&kTestProtocol, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &gC);
  EXPECT_EQ(bs_->LocateProtocol(&kTestProtocol, key, &interface), EFI_NOT_FOUND);
  // Without the key the first instance is still the answer.
  ASSERT_EQ(bs_->LocateProtocol(&kTestProtocol, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &gA);
}

TEST_F(FirmwareTest, ReinstallCountsAsANewInstallation) {
  std::vector<NotifyRun> log;
  EFI_EVENT event = SignalEvent(NewProbe("notify", log), TPL_CALLBACK);
  void *key = nullptr;
  EFI_HANDLE handle = fw_.InstallProtocol(kTestProtocol, &gA);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kTestProtocol, event, &key), EFI_SUCCESS);
  // The old interface must match what is installed. &gB is not, so nothing changes and no event is
  // signalled; the log size of 1 below counts only the successful call.
  EXPECT_EQ(bs_->ReinstallProtocolInterface(handle, &kTestProtocol, &gB, &gC), EFI_NOT_FOUND);
  ASSERT_EQ(bs_->ReinstallProtocolInterface(handle, &kTestProtocol, &gA, &gB), EFI_SUCCESS);
  EXPECT_EQ(log.size(), 1u);
  void *interface = nullptr;
  // The key was registered after the first installation, so it can find something only because the
  // reinstall queued the handle anew, now with &gB.
  ASSERT_EQ(bs_->LocateProtocol(&kTestProtocol, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &gB);
}

TEST_F(FirmwareTest, ClosedEventStopsItsProtocolNotification) {
  std::vector<NotifyRun> log;
  EFI_EVENT event = SignalEvent(NewProbe("notify", log), TPL_CALLBACK);
  void *key = nullptr;
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kTestProtocol, event, &key), EFI_SUCCESS);
  // The registration itself is not withdrawn. Closing the event alone must be enough to keep the
  // probe from running.
  bs_->CloseEvent(event);
  fw_.InstallProtocol(kTestProtocol, &gA);
  EXPECT_TRUE(log.empty());
}

TEST_F(FirmwareTest, NotificationsOfOneInstallationRunAfterAllAreQueued) {
  // Two registrations at different TPLs for the same protocol: the higher TPL runs first.
  std::vector<NotifyRun> log;
  EFI_EVENT low = SignalEvent(NewProbe("callback", log), TPL_CALLBACK);
  // The higher-TPL event is registered second. If each event were dispatched as soon as it was
  // signalled, "callback" would come first in the log.
  EFI_EVENT high = SignalEvent(NewProbe("notify", log), TPL_NOTIFY);
  void *key1 = nullptr, *key2 = nullptr;
  bs_->RegisterProtocolNotify(&kTestProtocol, low, &key1);
  bs_->RegisterProtocolNotify(&kTestProtocol, high, &key2);
  fw_.InstallProtocol(kTestProtocol, &gA);
  EXPECT_EQ(log, (std::vector<NotifyRun>{{"notify", TPL_NOTIFY}, {"callback", TPL_CALLBACK}}));
}

TEST_F(FirmwareTest, LocateHandleBufferListsHandlesInInstallationOrderInPoolMemory) {
  EFI_HANDLE h1 = fw_.InstallProtocol(kOtherProtocol, &gA);
  EFI_HANDLE h2 = fw_.InstallProtocol(kTestProtocol, &gA);
  // This separates two orders. By handle creation the list would be h1, h2, h3; by installation of
  // kTestProtocol it is h2, h1, h3.
  fw_.InstallProtocol(kTestProtocol, &gB, h1);  // later installation on the older handle
  EFI_HANDLE h3 = fw_.InstallProtocol(kTestProtocol, &gC);

  for (int repeat = 0; repeat < 2; ++repeat) {  // same order on repeated calls
    UINTN count = 0;
    EFI_HANDLE *buffer = nullptr;
    ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kTestProtocol, nullptr, &count, &buffer),
              EFI_SUCCESS);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(buffer[0], h2);
    EXPECT_EQ(buffer[1], h1);
    EXPECT_EQ(buffer[2], h3);
    // The buffer is the one block held, because each round frees it before the next. A block left
    // from the first round would make this 2 in the second.
    auto held = fw_.HeldBlocks();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].Address, buffer);
    EXPECT_EQ(held[0].Size, 3 * sizeof(EFI_HANDLE));
    EXPECT_EQ(bs_->FreePool(buffer), EFI_SUCCESS);
  }

  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 3u);  // the image handle carries no protocol and is not listed
  // A listing of all handles follows handle creation, so h1 comes first here although it came
  // second in the search by protocol.
  EXPECT_EQ(buffer[0], h1);
  bs_->FreePool(buffer);

  // Both outputs still hold values from the last call, a count of 3 and a freed pointer, so the
  // checks below prove that a failed search resets them.
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kTestGroup, nullptr, &count, &buffer),
            EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(fw_.HeldBlocks().empty());
}

TEST_F(FirmwareTest, LocateHandleBufferFailsCleanlyWhenThePoolFails) {
  fw_.InstallProtocol(kTestProtocol, &gA);
  // Armed after the installation, so that the allocation which fails is the one for the handle
  // buffer.
  fw_.FailAllocationNumber(1);
  UINTN count = 7;
  EFI_HANDLE *buffer = nullptr;
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kTestProtocol, nullptr, &count, &buffer),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(fw_.HeldBlocks().empty());
}

TEST_F(FirmwareTest, LocateHandleReportsTheSizeItNeeds) {
  EFI_HANDLE h1 = fw_.InstallProtocol(kTestProtocol, &gA);
  EFI_HANDLE h2 = fw_.InstallProtocol(kTestProtocol, &gB);
  EFI_HANDLE buffer[2] = {};
  // Room for one handle where two match. The call must fail and write back the size for both,
  // which the second call then uses unchanged.
  UINTN size = sizeof(EFI_HANDLE);
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kTestProtocol, nullptr, &size, buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kTestProtocol, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], h1);
  EXPECT_EQ(buffer[1], h2);
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
}

// The driver's own NotifyOnProtocol: the notify function runs once at registration and
// again at every later installation.
struct DriverSeen {
  int Runs = 0;
  int Found = 0;
} gSeen;

// Runs counts every call and Found only those where the protocol exists, which tells the run at
// registration apart from the runs after an installation.
EFIAPI void CountingNotify(EFI_EVENT, void *) {
  ++gSeen.Runs;
  void *interface = nullptr;
  if (!EFI_ERROR(gDriver.BootServices->LocateProtocol(&kTestProtocol, nullptr, &interface)))
    ++gSeen.Found;
}

TEST_F(FirmwareTest, DriverNotifyOnProtocolRunsAtRegistrationAndOnEachInstallation) {
  // The driver library and CountingNotify take their services from gDriver, so it has to be filled
  // before NotifyOnProtocol is called.
  DriverModuleReset();
  gDriver.SystemTable = fw_.SystemTable();
  gDriver.BootServices = bs_;
  gDriver.RuntimeServices = rt_;
  gSeen = {};
  void *key = nullptr;
  EFI_EVENT event = NotifyOnProtocol(kTestProtocol, TPL_CALLBACK, CountingNotify, &key);
  EXPECT_NE(event, nullptr);
  EXPECT_EQ(gSeen.Runs, 1);
  EXPECT_EQ(gSeen.Found, 0);
  fw_.InstallProtocol(kTestProtocol, &gA);
  fw_.InstallProtocol(kTestProtocol, &gB);
  // One run at registration plus two installations make 3. The first found nothing, so Found is 2.
  EXPECT_EQ(gSeen.Runs, 3);
  EXPECT_EQ(gSeen.Found, 2);
}

TEST_F(FirmwareTest, ProtocolLogAndInstalledList) {
  fw_.SetPhase("scenario");
  EFI_HANDLE handle = fw_.InstallProtocol(kTestProtocol, &gA);
  fw_.InstallProtocol(kOtherProtocol, &gB, handle);
  EFI_STATUS status = EFI_SUCCESS;
  // The handle already has kOtherProtocol, so the helper returns null and hands the reason back
  // through status.
  EXPECT_EQ(fw_.InstallProtocol(kOtherProtocol, &gC, handle, &status), nullptr);
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  auto installed = fw_.InstalledProtocols();
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_TRUE(GuidEqual(installed[1].Protocol, kOtherProtocol));
  EXPECT_EQ(installed[1].Interface, &gB);
  const auto &events = fw_.ProtocolEvents();
  // The log keeps attempts and the installed list keeps results: the refused third call appears
  // here with its status, but not among the two installed entries.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(events[0].Phase, "scenario");
  EXPECT_EQ(fw_.FindProtocol(kOtherProtocol), &gB);
  EXPECT_EQ(fw_.FindProtocol(kTestGroup), nullptr);
}

}  // namespace
}  // namespace firmware_test
