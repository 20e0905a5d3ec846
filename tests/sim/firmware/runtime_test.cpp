// GetTime and ResetSystem through the runtime-services table (ConvertPointer is with the end
// of boot services, in exit_boot_services_test.cpp).
#include <gtest/gtest.h>

#include "driver/core/module_state.h"
#include "driver/core/services.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

// A row gives the clock base, the virtual nanoseconds since then and the time GetTime should
// report. The time zone in Expected stays 0 even where Base has another, because the test compares
// the zone with Base.
struct TimeCase {
  const char *Label;
  EFI_TIME Base;
  uint64_t ElapsedNs;
  EFI_TIME Expected;
};
// googletest finds this overload by argument-dependent lookup and prints the label for a
// parameter; without it a failure would show the struct as raw bytes.
void PrintTo(const TimeCase &c, std::ostream *os) {
  *os << c.Label;
}

class GetTimeTest : public FirmwareTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(GetTimeTest, IsTheBasePlusVirtualTime) {
  const TimeCase &c = GetParam();
  fw_.SetClockBase(c.Base);
  // The virtual clock is put at the value directly, so the row that spans a whole day costs no
  // real waiting.
  machine_.Clock().Set(c.ElapsedNs);
  EFI_TIME now{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(rt_->GetTime(&now, &caps), EFI_SUCCESS);
  ExpectSameTime(now, c.Expected);
  // The zone has to come through unchanged: a base with zone 60 still reports 60 after the time
  // has moved on.
  EXPECT_EQ(now.TimeZone, c.Base.TimeZone);
  // caps starts zeroed, so a nonzero resolution shows that GetTime filled the optional record.
  EXPECT_NE(caps.Resolution, 0u);
}

// 64 bits wide on purpose: 86400 * kSecond is 86,400,000,000,000, far beyond 32 bits.
constexpr uint64_t kSecond = 1000000000ull;

// The rows cover the carries. In Seconds, 42 s after 10:20:30 is 10:21:12 and the extra 7 ns land
// in Nanosecond. In NewYear, half a second on top of 500000000 ns makes one full second, which
// carries up to the year. 2100 divides by 100 but not by 400, so February 28 is followed by March
// 1. Labels become test names, so they need to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, GetTimeTest,
                         ::testing::Values(TimeCase{"AtBase",
                                                    {2024, 1, 1, 0, 0, 0, 0, 0, 0x7FF, 0, 0},
                                                    0,
                                                    {2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
                                           TimeCase{"Seconds",
                                                    {2024, 3, 15, 10, 20, 30, 0, 0, 60, 0, 0},
                                                    42 * kSecond + 7,
                                                    {2024, 3, 15, 10, 21, 12, 0, 7, 0, 0, 0}},
                                           TimeCase{"LeapDay",
                                                    {2024, 2, 28, 23, 59, 59, 0, 0, 0, 0, 0},
                                                    1 * kSecond,
                                                    {2024, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0}},
                                           TimeCase{
                                               "NewYear",
                                               {2023, 12, 31, 23, 59, 59, 0, 500000000, 0, 0, 0},
                                               kSecond / 2,
                                               {2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
                                           TimeCase{"CenturyNoLeap",
                                                    {2100, 2, 28, 12, 0, 0, 0, 0, 0, 0, 0},
                                                    86400 * kSecond,
                                                    {2100, 3, 1, 12, 0, 0, 0, 0, 0, 0, 0}}),
                         [](const auto &info) { return std::string(info.param.Label); });

TEST_F(FirmwareTest, GetTimeWithoutARecordIsInvalid) {
  EXPECT_EQ(rt_->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EFI_TIME now{};
  EXPECT_EQ(rt_->GetTime(&now, nullptr), EFI_SUCCESS);
}

// ---- ResetSystem ------------------------------------------------------------------------

EFIAPI EFI_STATUS ConvertPointerThatShutsDown(UINTN, VOID **) {
  // In the simulator ResetSystem throws sim::PlatformReset, so control leaves this function here
  // and passes up through its caller.
  sim::Firmware::Current()->RuntimeServices()->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0,
                                                           nullptr);
  return EFI_SUCCESS;  // never reached
}

// ConvertRuntimePointers is an EFIAPI function of the driver library, built the way the
// driver is built (freestanding, no exceptions, unwind tables): the reset unwinds through it.
// The call goes through CallEventNotify: a handler in the frame that makes the EFIAPI call
// itself would resume with the registers the unwinder cannot restore (RSI, RDI, XMM6-15).
TEST_F(FirmwareTest, ResetSystemUnwindsThroughAnEfiapiDriverFrame) {
  DriverModuleReset();
  // The table is copied so that the replaced ConvertPointer stays out of the firmware's own table.
  // The copy has to live as long as gDriver is used to make the call below.
  EFI_RUNTIME_SERVICES patched = *rt_;
  patched.ConvertPointer = ConvertPointerThatShutsDown;
  gDriver.RuntimeServices = &patched;
  fw_.SetPhase("virtual-address-change");
  // A try block takes the place of EXPECT_THROW because the type carried by the exception is
  // checked too.
  bool caught = false;
  try {
    sim::CallEventNotify(ConvertRuntimePointers, nullptr, nullptr);
  } catch (const sim::PlatformReset &reset) {
    caught = true;
    EXPECT_EQ(reset.Type, EfiResetShutdown);
  }
  EXPECT_TRUE(caught);
  // Reset() is an optional; the assertion stops the test before the lines below would dereference
  // an empty one.
  ASSERT_TRUE(fw_.Reset().has_value());
  EXPECT_EQ(fw_.Reset()->Type, EfiResetShutdown);
  EXPECT_EQ(fw_.Reset()->Phase, "virtual-address-change");
}

EFIAPI void NotifyThatResets(EFI_EVENT, void *) {
  // sizeof counts the terminator, so four bytes are passed: 'b', 'y', 'e' and 0. The array dies
  // with this frame during the unwind, yet the test compares the bytes afterwards, so the
  // firmware's record needs a copy of its own.
  const char data[] = "bye";
  sim::Firmware::Current()->RuntimeServices()->ResetSystem(EfiResetCold, EFI_DEVICE_ERROR,
                                                           sizeof data, data);
}

// The reset also leaves through the firmware's own dispatch and the driver's
// NotifyOnProtocol, and the TPL is back where it was.
TEST_F(FirmwareTest, ResetSystemFromANotifyUnwindsThroughDispatchAndTheDriver) {
  DriverModuleReset();
  gDriver.SystemTable = fw_.SystemTable();
  gDriver.BootServices = bs_;
  gDriver.RuntimeServices = rt_;
  void *key = nullptr;
  // The handler runs inside this call, not at some later signal, so the exception has to cross the
  // driver's frame as well as the firmware's dispatch.
  EXPECT_THROW(NotifyOnProtocol(kTestProtocol, TPL_NOTIFY, NotifyThatResets, &key),
               sim::PlatformReset);
  // The handler was registered at TPL_NOTIFY; an unwind that skipped the restore would leave that
  // level behind for the next call.
  EXPECT_EQ(fw_.CurrentTpl(), TPL_APPLICATION);
  ASSERT_TRUE(fw_.Reset().has_value());
  EXPECT_EQ(fw_.Reset()->Type, EfiResetCold);
  EXPECT_EQ(fw_.Reset()->Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(fw_.Reset()->Data, (std::vector<uint8_t>{'b', 'y', 'e', 0}));
}

EFIAPI EFI_STATUS EntryThatShutsDown(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable) {
  systemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS ListenerThatShutsDown(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32,
                                        EFI_GUID *, EFI_STATUS_CODE_DATA *) {
  sim::Firmware::Current()->RuntimeServices()->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0,
                                                           nullptr);
  return EFI_SUCCESS;
}

TEST_F(FirmwareTest, ResetFromAnImageEntryOrAListenerLeavesTheFirmwareConsistent) {
  // A local that is read again after the resets: if an unwind brought back wrong registers or a
  // wrong stack pointer, these strings would no longer be found intact.
  std::vector<std::string> alive = {"kept", "across", "the", "reset"};
  EXPECT_THROW(sim::CallImageEntry(EntryThatShutsDown, fw_.ImageHandle(), fw_.SystemTable()),
               sim::PlatformReset);
  EXPECT_EQ(alive.back(), "reset");

  // Bit 9 (0x200) of RFLAGS is the interrupt flag, bit 1 is fixed at one. The flag starts set so
  // that the check below can tell whether it was put back after the listener's reset.
  machine_.Bsp().rflags = 0x202;
  ASSERT_EQ(rscModel_.Interface()->Register(ListenerThatShutsDown, TPL_HIGH_LEVEL), EFI_SUCCESS);
  // The listener runs within the report itself, so its reset leaves through ReportStatusCode.
  EXPECT_THROW(rscModel_.ReportStatusCode(EFI_PROGRESS_CODE, EFI_SW_BS_PC_EXIT_BOOT_SERVICES),
               sim::PlatformReset);
  EXPECT_EQ(fw_.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(machine_.Bsp().rflags & 0x200, 0x200u);
  EXPECT_EQ(alive.front(), "kept");
  // The generic helper for any other EFIAPI call.
  EFI_STATUS status = sim::CallEfiapi([&] { return bs_->Stall(1); });
  EXPECT_EQ(status, EFI_SUCCESS);
}

// ---- Unsupported services ---------------------------------------------------------------

TEST_F(FirmwareTest, UnsupportedServicesSayWhatWasCalled) {
  EXPECT_EQ(rt_->SetVirtualAddressMap(0, 0, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(bs_->SetTimer(nullptr, TimerCancel, 0), EFI_UNSUPPORTED);
  // Both calls are logged in call order, so entry 0 is the SetVirtualAddressMap call.
  ASSERT_EQ(fw_.UnsupportedCalls().size(), 2u);
  EXPECT_EQ(fw_.UnsupportedCalls()[0].Service, "SetVirtualAddressMap");
}

}  // namespace
}  // namespace firmware_test
