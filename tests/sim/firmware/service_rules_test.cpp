// The rules firmware enforces on service calls: each service's TPL limit, called through the
// service tables as a driver calls them, and the rules (the end of boot services among them)
// failing whole boots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/documented.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

using ::testing::HasSubstr;

// ---- TPL limits -------------------------------------------------------------------------

struct Services {
  // The calls in the table are lambdas without captures, stored as plain function pointers, so the
  // tables reach them through this struct instead of through the fixture.
  EFI_BOOT_SERVICES *Bs;
  EFI_RUNTIME_SERVICES *Rt;
  void *Block;  // a pool block allocated at TPL_APPLICATION, for FreePool
};

// One service call made at one TPL. Fault is a part of the expected message, not the whole of it,
// since the firmware adds the phase.
struct TplCase {
  const char *Label;
  EFI_TPL At;
  // Returns nothing: a case is judged by the faults the firmware records, and the status of the
  // service is dropped.
  void (*Call)(Services &);
  const char *Fault;  // null: allowed
};
void PrintTo(const TplCase &c, std::ostream *os) {
  *os << c.Label;
}

// Several services appear on both sides of their limit, with the same call at the highest allowed
// level and again above it. AllocatePool, for instance, passes at TPL_NOTIFY and faults at
// TPL_HIGH_LEVEL, so a limit moved by one step in either direction fails a row. Stall, CopyMem and
// SignalEvent have rows at TPL_HIGH_LEVEL without a fault.
const TplCase kTplCases[] = {
    {"AllocatePoolAtHigh", TPL_HIGH_LEVEL,
     [](Services &s) {
       void *p = nullptr;
       s.Bs->AllocatePool(EfiBootServicesData, 8, &p);
     },
     "AllocatePool called at TPL_HIGH_LEVEL (allowed up to TPL_NOTIFY)"},
    {"AllocatePoolAtNotify", TPL_NOTIFY,
     [](Services &s) {
       void *p = nullptr;
       s.Bs->AllocatePool(EfiBootServicesData, 8, &p);
     },
     nullptr},
    {"FreePoolAtHigh", TPL_HIGH_LEVEL, [](Services &s) { s.Bs->FreePool(s.Block); },
     "FreePool called at TPL_HIGH_LEVEL (allowed up to TPL_NOTIFY)"},
    {"AllocatePagesAtHigh", TPL_HIGH_LEVEL,
     [](Services &s) {
       EFI_PHYSICAL_ADDRESS page = 0;
       s.Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page);
     },
     "AllocatePages called at TPL_HIGH_LEVEL (allowed up to TPL_NOTIFY)"},
    {"SetVariableAtNotify", TPL_NOTIFY,
     [](Services &s) {
       s.Rt->SetVariable(kProbeName, &kTestGroup, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &gProbeByte);
     },
     "SetVariable called at TPL_NOTIFY (allowed up to TPL_CALLBACK)"},
    {"SetVariableAtCallback", TPL_CALLBACK,
     [](Services &s) {
       // The same write as in the row before, so the TPL is the one thing that differs between the
       // fault and the pass.
       s.Rt->SetVariable(kProbeName, &kTestGroup, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &gProbeByte);
     },
     nullptr},
    {"GetVariableAtHigh", TPL_HIGH_LEVEL,
     [](Services &s) {
       // The variable need not exist and there is no buffer; what counts is the level at which the
       // call is made.
       UINTN size = 0;
       s.Rt->GetVariable(kProbeName, &kTestGroup, nullptr, &size, nullptr);
     },
     "GetVariable called at TPL_HIGH_LEVEL (allowed up to TPL_CALLBACK)"},
    {"GetNextVariableNameAtNotify", TPL_NOTIFY,
     [](Services &s) {
       // An empty name asks for the first variable, which makes this a valid request apart from
       // its TPL.
       CHAR16 name[8] = {0};
       UINTN size = sizeof name;
       EFI_GUID guid{};
       s.Rt->GetNextVariableName(&size, name, &guid);
     },
     "GetNextVariableName called at TPL_NOTIFY (allowed up to TPL_CALLBACK)"},
    {"GetTimeAtNotify", TPL_NOTIFY,
     [](Services &s) {
       EFI_TIME now{};
       s.Rt->GetTime(&now, nullptr);
     },
     "GetTime called at TPL_NOTIFY (allowed up to TPL_CALLBACK)"},
    {"CheckEventAtHigh", TPL_HIGH_LEVEL, [](Services &s) { s.Bs->CheckEvent(nullptr); },
     "CheckEvent called at TPL_HIGH_LEVEL (allowed below TPL_HIGH_LEVEL)"},
    {"CheckEventAtNotify", TPL_NOTIFY, [](Services &s) { s.Bs->CheckEvent(nullptr); }, nullptr},
    {"SignalEventAtHigh", TPL_HIGH_LEVEL, [](Services &s) { s.Bs->SignalEvent(nullptr); }, nullptr},
    {"CreateEventAtHigh", TPL_HIGH_LEVEL,
     [](Services &s) {
       EFI_EVENT event = nullptr;
       s.Bs->CreateEvent(0, 0, nullptr, nullptr, &event);
     },
     "CreateEvent called at TPL_HIGH_LEVEL (allowed up to TPL_NOTIFY)"},
    {"LocateProtocolAtHigh", TPL_HIGH_LEVEL,
     [](Services &s) {
       void *iface = nullptr;
       s.Bs->LocateProtocol(&kTestProtocol, nullptr, &iface);
     },
     "LocateProtocol called at TPL_HIGH_LEVEL (allowed up to TPL_NOTIFY)"},
    {"ConvertPointerAtHigh", TPL_HIGH_LEVEL,
     [](Services &s) {
       // 1 is EFI_OPTIONAL_PTR, which permits a null pointer, so the argument itself gives no
       // reason for a complaint.
       void *p = nullptr;
       s.Rt->ConvertPointer(1, &p);
     },
     "ConvertPointer called at TPL_HIGH_LEVEL (allowed up to TPL_NOTIFY)"},
    {"StallAtHigh", TPL_HIGH_LEVEL, [](Services &s) { s.Bs->Stall(1); }, nullptr},
    {"CopyMemAtHigh", TPL_HIGH_LEVEL,
     [](Services &s) {
       uint8_t to = 0;
       s.Bs->CopyMem(&to, &gProbeByte, 1);
     },
     nullptr},
};

class TplLimitTest : public FirmwareTest, public ::testing::WithParamInterface<TplCase> {};

TEST_P(TplLimitTest, AServiceAboveItsLimitIsADriverFault) {
  const TplCase &c = GetParam();
  // The phase name becomes part of the fault text and is looked for below.
  fw_.SetPhase("probe");
  Services services{bs_, rt_, nullptr};
  // The block has to be allocated before the TPL goes up. AllocatePool at TPL_HIGH_LEVEL is a
  // fault itself and would spoil the count of one.
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 4, &services.Block), EFI_SUCCESS);
  EFI_TPL old = bs_->RaiseTPL(c.At);
  c.Call(services);
  // The level is lowered before the checks, so a failed assertion cannot end the test with the TPL
  // still raised.
  bs_->RestoreTPL(old);
  if (c.Fault == nullptr) {
    // The streamed front() is evaluated only when the expectation fails, which is when the list
    // has an entry.
    EXPECT_TRUE(Faults().empty()) << Faults().front();
  } else {
    // Exactly one fault is expected, which also shows that the allocation, RaiseTPL and RestoreTPL
    // around the call add none.
    ASSERT_EQ(Faults().size(), 1u) << ::testing::PrintToString(Faults());
    EXPECT_THAT(Faults()[0], HasSubstr(c.Fault));
    EXPECT_THAT(Faults()[0], HasSubstr("in phase 'probe'"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TplLimitTest, ::testing::ValuesIn(kTplCases),
                         [](const auto &info) { return std::string(info.param.Label); });

// A loop of bad calls is one fault per phase, not one per call.
TEST_F(FirmwareTest, ARepeatedTplFaultIsReportedOncePerPhase) {
  EFI_TPL old = bs_->RaiseTPL(TPL_HIGH_LEVEL);
  UINTN size = 0;
  // Nine calls in all, three for each pass, make two faults. Setting the phase to "first" a second
  // time does not start a new report, because the name is unchanged.
  for (const char *phase : {"first", "first", "second"}) {
    fw_.SetPhase(phase);
    for (int i = 0; i < 3; ++i) rt_->GetVariable(kProbeName, &kTestGroup, nullptr, &size, nullptr);
  }
  bs_->RestoreTPL(old);
  ASSERT_EQ(Faults().size(), 2u);
  EXPECT_THAT(Faults()[0], HasSubstr("'first'"));
  EXPECT_THAT(Faults()[1], HasSubstr("'second'"));
}

// ---- Whole boots -------------------------------------------------------------------------

// Driver-like code: a handler of another driver that breaks a rule, registered at the start
// of the entry phase and run where the boot runs it.
EFIAPI void AllocateAtHighLevel(EFI_EVENT, void *) {
  // A notify function gets just the event and its context, and the context is null here, so the
  // tables come from the current firmware.
  EFI_BOOT_SERVICES *bs = sim::Firmware::Current()->BootServices();
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  void *block = nullptr;
  bs->AllocatePool(EfiBootServicesData, 16, &block);
  // The TPL goes back down before FreePool, which has the same limit as AllocatePool; freeing at
  // the high level would add a second fault.
  bs->RestoreTPL(old);
  bs->FreePool(block);
}

EFIAPI void SetVariableInNotify(EFI_EVENT, void *) {
  // No RaiseTPL is needed: the event is created at TPL_NOTIFY, and its handler runs at that level,
  // one step above SetVariable's limit.
  sim::Firmware::Current()->RuntimeServices()->SetVariable(
      kProbeName, &kTestGroup, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &gProbeByte);
}

EFIAPI void LocateAfterExit(EFI_EVENT, void *) {
  void *iface = nullptr;
  sim::Firmware::Current()->BootServices()->LocateProtocol(&kTestProtocol, nullptr, &iface);
}

// Group chooses the point of the boot at which Handler runs, Tpl the level it runs at. Fault names
// the rule and the phase, so a fault raised at the wrong moment does not match.
struct BootCase {
  const char *Label;
  EFI_EVENT_NOTIFY Handler;
  EFI_TPL Tpl;
  EFI_GUID Group;
  const char *Fault;
};
void PrintTo(const BootCase &c, std::ostream *os) {
  *os << c.Label;
}

class RuleBootTest : public ::testing::TestWithParam<BootCase> {};

TEST_P(RuleBootTest, AHandlerBreakingARuleFailsTheBoot) {
  const BootCase &c = GetParam();
  sim::BootOptions options;
  // The hook is called with a phase, and the early return keeps the event to a single
  // registration. ASSERT_EQ in it leaves the lambda, not the test. The lambda refers to c, which
  // outlives RunBoot.
  options.AtPhaseStart = [&](sim::Firmware &fw, sim::PhaseId phase) {
    if (phase != sim::PhaseId::Entry) return;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(fw.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, c.Tpl, c.Handler, nullptr,
                                               &c.Group, &event),
              EFI_SUCCESS);
  };
  const sim::BootResult r = sim::RunBoot(sim::ScenarioBuilder().Build(), options);
  EXPECT_FALSE(r.Passed());
  // Contains lets the boot record other faults beside the expected one.
  EXPECT_THAT(r.Faults, ::testing::Contains(HasSubstr(c.Fault)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleBootTest,
    ::testing::Values(
        BootCase{"AllocatePoolAtHighLevel", AllocateAtHighLevel, TPL_CALLBACK, documented::EndOfDxe,
                 "AllocatePool called at TPL_HIGH_LEVEL (allowed up to TPL_NOTIFY), in phase "
                 "'end-of-dxe'"},
        BootCase{"SetVariableAtNotify", SetVariableInNotify, TPL_NOTIFY, documented::ReadyToBoot,
                 "SetVariable called at TPL_NOTIFY (allowed up to TPL_CALLBACK), in phase "
                 "'ready-to-boot'"},
        BootCase{"BootServiceAfterExit", LocateAfterExit, TPL_NOTIFY,
                 documented::VirtualAddressChange,
                 "LocateProtocol called after ExitBootServices, in phase "
                 "'virtual-address-change': boot services are gone"}),
    [](const auto &info) { return std::string(info.param.Label); });

TEST(RuleBoot, TheMinimalAndTheReferenceBoardsBreakNoRule) {
  // The counterpart of the cases above, which also use the builder's default board: without the
  // extra handler it boots with no fault, so a failure there comes from the handler.
  for (const sim::Scenario &s : {sim::ScenarioBuilder().Build(), sim::ReferenceScenario()}) {
    const sim::BootResult r = sim::RunBoot(s);
    EXPECT_TRUE(r.Passed()) << s.name << ": " << r.Faults.front();
  }
}

}  // namespace
}  // namespace firmware_test
