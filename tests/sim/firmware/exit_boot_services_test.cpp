// The end of boot services: what ExitBootServices does in which order, the boot-services
// memory it takes away, the services left afterwards, ConvertPointer's one window, and the
// report of a whole boot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "sim/firmware/firmware_internal.h"
#include "sim/firmware/variables_model.h"
#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

using ::testing::HasSubstr;

// Events join these groups by GUID through CreateEventEx, so a wrong byte would give a group that
// nobody signals and a handler that never runs.
constexpr EFI_GUID kExitBootServicesGroup = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
constexpr EFI_GUID kVirtualAddressChangeGroup = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

// Handlers that call a boot service where firmware still allows it: a status-code listener
// and an exit-boot-services group member.
EFIAPI EFI_STATUS ListenerThatLocates(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32,
                                      EFI_GUID *, EFI_STATUS_CODE_DATA *) {
  // The status and the interface found are both dropped. What counts is that the call is made at
  // all: had boot services already ended, it would leave a fault that the test reads afterwards.
  void *iface = nullptr;
  sim::Firmware::Current()->BootServices()->LocateProtocol(&kTestProtocol, nullptr, &iface);
  return EFI_SUCCESS;
}

EFIAPI void GroupMemberThatLocates(EFI_EVENT, void *) {
  void *iface = nullptr;
  sim::Firmware::Current()->BootServices()->LocateProtocol(&kTestProtocol, nullptr, &iface);
}

// Three separate logs (reports, dispatches, the end record) carry an Order number from one common
// sequence, so comparing those numbers proves the sequence across logs: report, then group signal,
// then end.
TEST_F(FirmwareTest, ExitBootServicesReportsThenSignalsThenEndsBootServices) {
  ASSERT_EQ(rscModel_.Interface()->Register(ListenerThatLocates, TPL_HIGH_LEVEL), EFI_SUCCESS);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, GroupMemberThatLocates, nullptr,
                               &kExitBootServicesGroup, &event),
            EFI_SUCCESS);
  EXPECT_FALSE(fw_.BootServicesEnded());
  // The phase name is free text. It is copied into the end record, which is how the test tells
  // when boot services ended.
  fw_.SetPhase("exit");
  ASSERT_EQ(fw_.ExitBootServices(), EFI_SUCCESS);

  // The message after << is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(Faults().empty()) << Faults().front();
  ASSERT_EQ(rscModel_.Reports().size(), 1u);
  EXPECT_EQ(rscModel_.Reports()[0].Type, 0x00000001u);
  EXPECT_EQ(rscModel_.Reports()[0].Value, 0x03101019u);
  // Exactly two handlers ran, the listener for the report and then the group member. Their
  // function addresses identify them, so both must remain distinct functions.
  ASSERT_EQ(fw_.Dispatches().size(), 2u);
  EXPECT_EQ(fw_.Dispatches()[0].Notify, reinterpret_cast<const void *>(ListenerThatLocates));
  EXPECT_EQ(fw_.Dispatches()[1].Notify, reinterpret_cast<const void *>(GroupMemberThatLocates));
  EXPECT_LT(rscModel_.Reports()[0].Order, fw_.Dispatches()[1].Order);
  EXPECT_LT(fw_.Dispatches()[1].Order, fw_.BootServicesEnd().Order);
  EXPECT_TRUE(fw_.BootServicesEnded());
  EXPECT_EQ(fw_.BootServicesEnd().Phase, "exit");

  // The system table no longer offers boot services, and its CRC still holds.
  EFI_SYSTEM_TABLE *st = fw_.SystemTable();
  EXPECT_EQ(st->BootServices, nullptr);
  // The CRC field is itself among the bytes summed and counts as zero in the sum. The work is done
  // on a copy so that the live table keeps its stored value for the comparison.
  EFI_SYSTEM_TABLE copy = *st;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(sim::Crc32(&copy, sizeof copy), st->Hdr.CRC32);

  // A second exit is refused before it reports anything, so the report count stays at one.
  EXPECT_EQ(fw_.ExitBootServices(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rscModel_.Reports().size(), 1u);
}

// After ExitBootServices only runtime services remain.
struct AfterExitCase {
  // Also used as the generated test's name, so it may hold only letters, digits and underscores,
  // and must be unique in the list.
  const char *Label;
  // A plain function pointer, so the lambdas in the table can capture nothing. They reach what
  // they need through the argument, globals or a Current() accessor.
  void (*Call)(sim::Firmware &);
  // Matched as a substring, so a case may give just the start of the message.
  const char *Fault;  // null: still allowed
};
// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const AfterExitCase &c, std::ostream *os) {
  *os << c.Label;
}

const AfterExitCase kAfterExitCases[] = {
    {"AllocatePool",
     [](sim::Firmware &fw) {
       // This case spells out the longest message, including the phase that the test body sets
       // after the exit. The other refused cases check just the name of the service and the
       // reason.
       void *p = nullptr;
       fw.BootServices()->AllocatePool(EfiBootServicesData, 8, &p);
     },
     "AllocatePool called after ExitBootServices, in phase 'late': boot services are gone"},
    {"LocateProtocol",
     [](sim::Firmware &fw) {
       void *p = nullptr;
       fw.BootServices()->LocateProtocol(&kTestProtocol, nullptr, &p);
     },
     "LocateProtocol called after ExitBootServices"},
    {"RaiseTpl", [](sim::Firmware &fw) { fw.BootServices()->RaiseTPL(TPL_APPLICATION); },
     "RaiseTPL called after ExitBootServices"},
    {"Stall", [](sim::Firmware &fw) { fw.BootServices()->Stall(1); },
     "Stall called after ExitBootServices"},
    {"DxeService",
     [](sim::Firmware &fw) {
       EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
       fw.DxeServices()->GetMemorySpaceDescriptor(0, &d);
     },
     "GetMemorySpaceDescriptor called after ExitBootServices"},
    {"ProtocolMember",
     [](sim::Firmware &) {
       // Protocol members count as boot services too. The interface comes from the current model
       // because the case is handed only the firmware, and the fault names both protocol and
       // member.
       sim::RscHandlerModel::Current()->Interface()->Register(ListenerThatLocates, TPL_NOTIFY);
     },
     "EFI_RSC_HANDLER_PROTOCOL.Register called after ExitBootServices"},
    {"SetVariable",
     [](sim::Firmware &fw) {
       // Runtime access is requested because a variable without it is out of reach after the exit.
       // The status is not looked at: the case shows only that the call raises no fault.
       fw.RuntimeServices()->SetVariable(kProbeName, &kTestGroup,
                                         EFI_VARIABLE_NON_VOLATILE |
                                             EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                             EFI_VARIABLE_RUNTIME_ACCESS,
                                         1, &gProbeByte);
     },
     nullptr},
    {"GetTime",
     [](sim::Firmware &fw) {
       EFI_TIME now{};
       fw.RuntimeServices()->GetTime(&now, nullptr);
     },
     nullptr},
    {"ConvertPointer",
     [](sim::Firmware &fw) {
       // A null pointer with disposition 1, the optional kind. Only the absence of a fault is
       // checked here; the status and verdict of conversions have their own cases further down.
       void *p = nullptr;
       fw.RuntimeServices()->ConvertPointer(1, &p);
     },
     nullptr},
};

class AfterExitTest : public FirmwareTest, public ::testing::WithParamInterface<AfterExitCase> {};

TEST_P(AfterExitTest, OnlyRuntimeServicesRemain) {
  const AfterExitCase &c = GetParam();
  // The exit comes first and the phase is renamed after it, so 'late' in a fault proves that it
  // was raised by the call under test and not by the exit itself.
  ASSERT_EQ(fw_.ExitBootServices(), EFI_SUCCESS);
  fw_.SetPhase("late");
  // Through the tables as a driver that cached them before the exit still reaches them.
  c.Call(fw_);
  if (c.Fault == nullptr) {
    EXPECT_TRUE(Faults().empty()) << Faults().front();
  } else {
    // Exactly one fault is required, so a single late call must not be reported twice or set off
    // further faults.
    ASSERT_EQ(Faults().size(), 1u) << ::testing::PrintToString(Faults());
    EXPECT_THAT(Faults()[0], HasSubstr(c.Fault));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterExitTest, ::testing::ValuesIn(kAfterExitCases),
                         [](const auto &info) { return std::string(info.param.Label); });

// After the exit a variable without runtime access no longer exists for the caller: it is not
// read and not listed, while one with runtime access still is.
TEST_F(FirmwareTest, AfterExitOnlyRuntimeVariablesAreSeen) {
  constexpr EFI_GUID vendor = {0x1D3E5A2B, 0x4C6D, 0x4E8F, {1, 2, 3, 4, 5, 6, 7, 8}};
  constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // The two variables share vendor and storage and differ in runtime access alone, so any
  // difference in what is seen later comes from that attribute.
  fw_.PresetVariable(u"BootOnly", vendor, kNvBs, {1});
  fw_.PresetVariable(u"Runtime", vendor, kNvBs | EFI_VARIABLE_RUNTIME_ACCESS, {2});
  EFI_RUNTIME_SERVICES *rt = fw_.RuntimeServices();
  // Only the status matters. The one-byte buffer fits the one-byte values preset above, so a size
  // error cannot hide the answer. The casts are needed because the UEFI prototypes take non-const
  // pointers.
  const auto read = [&](const char16_t *name) {
    uint8_t byte = 0;
    UINTN size = 1;
    return rt->GetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(name)),
                           const_cast<EFI_GUID *>(&vendor), nullptr, &size, &byte);
  };
  // Lists every visible variable. The walk starts from an empty name, and each call reads the
  // previous name and GUID and overwrites them with the next, so both must live outside the loop.
  // Any status but success ends it.
  const auto names = [&] {
    std::vector<std::u16string> seen;
    CHAR16 name[64] = {};
    EFI_GUID guid = {};
    for (;;) {
      // The size is both input and output, so it is set back to the full 128 bytes each round.
      // Otherwise a short name would shrink the room offered for the next one.
      UINTN size = sizeof name;
      if (rt->GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
      seen.emplace_back(reinterpret_cast<const char16_t *>(name));
    }
    return seen;
  };
  EXPECT_EQ(read(u"BootOnly"), EFI_SUCCESS);
  // The comparison is exact in content and order, so it also shows that no other variable is
  // visible in this fixture.
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"BootOnly", u"Runtime"}));
  ASSERT_EQ(fw_.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(read(u"BootOnly"), EFI_NOT_FOUND);
  EXPECT_EQ(read(u"Runtime"), EFI_SUCCESS);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"Runtime"}));
  // A name that no longer exists for the caller is no place to go on from.
  CHAR16 from[] = u"BootOnly";
  UINTN size = sizeof from;
  EFI_GUID guid = vendor;
  EXPECT_EQ(rt->GetNextVariableName(&size, from, &guid), EFI_INVALID_PARAMETER);
}

// Pool and pages are each tried with one boot-services type and one type that must survive, so the
// choice is shown to follow the memory type and not the way of allocating.
TEST_F(FirmwareTest, ExitBootServicesPoisonsBootServicesMemoryOnly) {
  void *bsPool = nullptr, *rtPool = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 24, &bsPool), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePool(EfiRuntimeServicesData, 24, &rtPool), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS bsPage = 0, nvsPage = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesCode, 2, &bsPage), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 1, &nvsPage), EFI_SUCCESS);
  // The fills differ from each other and from the poison, so a block that was skipped and a block
  // that was wrongly overwritten both show up.
  for (void *p : {bsPool, rtPool}) std::memset(p, 0x11, 24);
  for (EFI_PHYSICAL_ADDRESS p : {bsPage, nvsPage})
    std::memset(reinterpret_cast<void *>(p), 0x22, EFI_PAGE_SIZE);

  ASSERT_EQ(fw_.ExitBootServices(), EFI_SUCCESS);

  auto all = [](const void *p, size_t n, uint8_t value) {
    const auto *bytes = static_cast<const uint8_t *>(p);
    return std::all_of(bytes, bytes + n, [&](uint8_t b) { return b == value; });
  };
  EXPECT_TRUE(all(bsPool, 24, sim::kReclaimedPoison));
  // Both pages are checked, 8192 bytes, although only the first was filled above: the whole
  // allocation has to be poisoned, not just its first page.
  EXPECT_TRUE(all(reinterpret_cast<void *>(bsPage), 2 * EFI_PAGE_SIZE, sim::kReclaimedPoison));
  EXPECT_TRUE(all(rtPool, 24, 0x11));
  EXPECT_TRUE(all(reinterpret_cast<void *>(nvsPage), EFI_PAGE_SIZE, 0x22));

  // The record must list precisely what was poisoned. The counts of one hold only while the
  // fixture itself keeps no boot-services memory at the exit.
  const sim::ExitBootServicesRecord &end = fw_.BootServicesEnd();
  ASSERT_EQ(end.ReclaimedPool.size(), 1u);
  EXPECT_EQ(end.ReclaimedPool[0].Address, bsPool);
  ASSERT_EQ(end.ReclaimedPages.size(), 1u);
  EXPECT_EQ(end.ReclaimedPages[0].Address, bsPage);
  EXPECT_EQ(end.ReclaimedPages[0].Pages, 2u);
}

// ---- ConvertPointer ---------------------------------------------------------------------

// Memory of each kind ConvertPointer may be asked about.
class ConvertPointerTest : public FirmwareTest {
 protected:
  // Two memory-mapped windows of 0x10000000 bytes each. They touch without overlapping: the first
  // ends at 0xCFFFFFFF, just below the second.
  static constexpr uint64_t kRuntimeWindow = 0xC0000000, kPlainWindow = 0xD0000000;
  static constexpr size_t kBlock = 32;

  // All memory is taken here because allocation is a boot service and most cases convert after the
  // exit.
  void SetUp() override {
    ASSERT_EQ(bs_->AllocatePool(EfiRuntimeServicesData, kBlock, &runtimePool_), EFI_SUCCESS);
    ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, kBlock, &bootPool_), EFI_SUCCESS);
    ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, &runtimePage_),
              EFI_SUCCESS);
    // Both windows are given the runtime capability. Only the attributes set next differ, so the
    // cases show that the current attribute decides, not the capability.
    for (uint64_t base : {kRuntimeWindow, kPlainWindow})
      ASSERT_EQ(fw_.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, base, 0x10000000,
                                   EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
                EFI_SUCCESS);
    ASSERT_EQ(fw_.PresetMemorySpaceAttributes(kRuntimeWindow, 0x10000000,
                                              EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
              EFI_SUCCESS);
    ASSERT_EQ(fw_.PresetMemorySpaceAttributes(kPlainWindow, 0x10000000, EFI_MEMORY_UC),
              EFI_SUCCESS);
    // Added to each pointer that is converted: 0xC0001000 becomes 0xFFFF8000C0001000.
    fw_.SetVirtualOffset(0xFFFF800000000000ull);
  }

  // Runs `convert` from a virtual-address-change handler, inside SetVirtualAddressMap.
  void DuringVirtualAddressChange(std::function<void()> convert) {
    // An event handler is a plain function, so the closure is parked in a static that RunConvert
    // calls. Closures may capture the test's locals by reference, since the handler runs before
    // this helper returns.
    gConvert = std::move(convert);
    EFI_EVENT event = nullptr;
    // The event has to exist before the exit, because CreateEventEx is a boot service.
    ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RunConvert, nullptr,
                                 &kVirtualAddressChangeGroup, &event),
              EFI_SUCCESS);
    // The map can be set once, and only after the exit. The refused calls before and after must
    // not signal the group, or the tests would find more than one conversion recorded.
    EXPECT_EQ(fw_.SetVirtualAddressMap(), EFI_UNSUPPORTED) << "before ExitBootServices";
    ASSERT_EQ(fw_.ExitBootServices(), EFI_SUCCESS);
    ASSERT_EQ(fw_.SetVirtualAddressMap(), EFI_SUCCESS);
    EXPECT_EQ(fw_.SetVirtualAddressMap(), EFI_UNSUPPORTED) << "a second time";
  }

  static EFIAPI void RunConvert(EFI_EVENT, void *) { gConvert(); }
  static inline std::function<void()> gConvert;

  void *runtimePool_ = nullptr, *bootPool_ = nullptr;
  EFI_PHYSICAL_ADDRESS runtimePage_ = 0;
};

// Parameters are built before any fixture exists, so a case can only name its target. Base() turns
// the name into an address once SetUp has allocated the memory.
enum class Target {
  RuntimePool,
  RuntimePoolEnd,
  RuntimePage,
  RuntimeGcd,
  PlainGcd,
  BootPool,
  Stack,
  Null
};
// Where the conversion happens relative to SetVirtualAddressMap. Only During runs inside a
// handler.
enum class When { Before, During, After };

struct ConvertCase {
  const char *Label;
  When At;
  Target Pointer;
  uint64_t Offset;  // added to the target's base
  // 0 means the pointer must not be null; 1 lets a null pointer pass as it is.
  UINTN Disposition;
  EFI_STATUS Status;
  // Tells apart outcomes that share a status: memory of the wrong kind and a call at the wrong
  // time both give EFI_NOT_FOUND.
  sim::ConversionVerdict Verdict;
};
void PrintTo(const ConvertCase &c, std::ostream *os) {
  *os << c.Label;
}

class ConvertCaseTest : public ConvertPointerTest,
                        public ::testing::WithParamInterface<ConvertCase> {
 protected:
  // The stack address is passed in because it must belong to a local that is alive in the test
  // body during the conversion.
  uint64_t Base(Target t, const void *stack) const {
    switch (t) {
      case Target::RuntimePool:
        return reinterpret_cast<uintptr_t>(runtimePool_);
      case Target::RuntimePoolEnd:
        // Base plus 32 is the first address outside the 32-byte block, so it must not count as
        // runtime memory.
        return reinterpret_cast<uintptr_t>(runtimePool_) + kBlock;
      case Target::RuntimePage:
        return runtimePage_;
      case Target::RuntimeGcd:
        return kRuntimeWindow;
      case Target::PlainGcd:
        return kPlainWindow;
      case Target::BootPool:
        return reinterpret_cast<uintptr_t>(bootPool_);
      case Target::Stack:
        return reinterpret_cast<uintptr_t>(stack);
      case Target::Null:
        return 0;
    }
    // Every enumerator returns above. This covers a value outside the enum, so the function cannot
    // run off its end.
    return 0;
  }
};

using V = sim::ConversionVerdict;

TEST_P(ConvertCaseTest, ConvertsOnlyRuntimeMemoryWhileTheMapIsSet) {
  const ConvertCase &c = GetParam();
  int local = 0;
  // For RuntimeGcdRange this is 0xC0000000 + 0x1000 = 0xC0001000; for the null cases it stays 0.
  const uint64_t old = Base(c.Pointer, &local) + c.Offset;
  void *pointer = reinterpret_cast<void *>(old);
  EFI_STATUS status = EFI_SUCCESS;
  // Captured by reference, so the firmware sees the address of this very variable, which the
  // record is compared with below.
  auto convert = [&] { status = rt_->ConvertPointer(c.Disposition, &pointer); };
  switch (c.At) {
    case When::Before:
      convert();
      break;
    case When::During:
      DuringVirtualAddressChange(convert);
      break;
    case When::After:
      // An empty handler lets the map be set without converting anything, so the late call leaves
      // the only record.
      DuringVirtualAddressChange([] {});
      convert();
      break;
  }
  EXPECT_EQ(status, c.Status);
  // Only a real conversion moves the pointer. An optional null also returns success, yet stays 0
  // and does not become the bare offset.
  const uint64_t expected = c.Verdict == V::Converted ? old + 0xFFFF800000000000ull : old;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer), expected);
  // Refused calls are recorded as well, so one record is expected whatever the verdict.
  ASSERT_EQ(fw_.PointerConversions().size(), 1u);
  const sim::PointerConversion &record = fw_.PointerConversions()[0];
  EXPECT_EQ(record.Verdict, c.Verdict) << sim::ConversionVerdictText(record.Verdict);
  EXPECT_EQ(record.Status, c.Status);
  EXPECT_EQ(record.Address, &pointer);
  EXPECT_EQ(record.OldValue, old);
  EXPECT_EQ(record.NewValue, expected);
  // The record names the event handler that was running. Calls made straight from the test body
  // have none.
  EXPECT_EQ(record.Handler,
            c.At == When::During ? reinterpret_cast<const void *>(RunConvert) : nullptr);
  // A refused conversion shows in its status and record and is not a fault.
  EXPECT_TRUE(Faults().empty()) << Faults().front();
}

// Offsets sit on the edges: 31 is the last byte of the 32-byte block, 0xFFF the last of a 4 KiB
// page, and RuntimePoolEnd plus 0 the first address past the block.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertCaseTest,
    ::testing::Values(ConvertCase{"RuntimePool", When::During, Target::RuntimePool, 8, 0,
                                  EFI_SUCCESS, V::Converted},
                      ConvertCase{"RuntimePoolLastByte", When::During, Target::RuntimePool, 31, 0,
                                  EFI_SUCCESS, V::Converted},
                      ConvertCase{"RuntimePoolOnePastTheEnd", When::During, Target::RuntimePoolEnd,
                                  0, 0, EFI_NOT_FOUND, V::NotRuntimeMemory},
                      ConvertCase{"RuntimePage", When::During, Target::RuntimePage, 0xFFF, 0,
                                  EFI_SUCCESS, V::Converted},
                      ConvertCase{"RuntimeGcdRange", When::During, Target::RuntimeGcd, 0x1000, 0,
                                  EFI_SUCCESS, V::Converted},
                      ConvertCase{"GcdRangeWithoutRuntime", When::During, Target::PlainGcd, 0x1000,
                                  0, EFI_NOT_FOUND, V::NotRuntimeMemory},
                      ConvertCase{"BootServicesPool", When::During, Target::BootPool, 0, 0,
                                  EFI_NOT_FOUND, V::NotRuntimeMemory},
                      ConvertCase{"HostStack", When::During, Target::Stack, 0, 0, EFI_NOT_FOUND,
                                  V::NotRuntimeMemory},
                      ConvertCase{"NullPointer", When::During, Target::Null, 0, 0,
                                  EFI_INVALID_PARAMETER, V::NullPointer},
                      ConvertCase{"OptionalNullPointer", When::During, Target::Null, 0, 1,
                                  EFI_SUCCESS, V::OptionalNull},
                      ConvertCase{"RuntimePoolBeforeExit", When::Before, Target::RuntimePool, 0, 0,
                                  EFI_NOT_FOUND, V::OutsideVirtualMap},
                      ConvertCase{"RuntimePoolAfterTheMapIsSet", When::After, Target::RuntimePool,
                                  0, 0, EFI_NOT_FOUND, V::OutsideVirtualMap}),
    [](const auto &info) { return std::string(info.param.Label); });

// Here the address of the pointer is null, not the pointer's value. The status is the same as for
// a null pointer, so only the verdict tells the two apart.
TEST_F(ConvertPointerTest, NoAddressOfAPointerIsInvalid) {
  EFI_STATUS status = EFI_SUCCESS;
  DuringVirtualAddressChange([&] { status = rt_->ConvertPointer(0, nullptr); });
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  ASSERT_EQ(fw_.PointerConversions().size(), 1u);
  EXPECT_EQ(fw_.PointerConversions()[0].Verdict, V::NoPointer);
  EXPECT_FALSE(sim::ConversionAllowed(V::NoPointer));
}

// ---- A whole boot and its report ---------------------------------------------------------

// Another driver's state: a runtime block it converts a pointer into, and a boot-services
// block it keeps past ExitBootServices and converts by mistake.
struct LateDriver {
  void *RuntimeBlock = nullptr;
  void *BootBlock = nullptr;
  // The two pointers handed to ConvertPointer are kept apart from the block addresses, so
  // converting them leaves the blocks' original addresses usable.
  void *ToRuntime = nullptr;
  void *ToBoot = nullptr;
  uint8_t BootByteAfterExit = 0;
} gLate;

EFIAPI void LateConvert(EFI_EVENT, void *) {
  // Runs after the exit, so this byte is expected to hold the poison and no longer the fill
  // written at entry.
  gLate.BootByteAfterExit = *static_cast<uint8_t *>(gLate.BootBlock);
  EFI_RUNTIME_SERVICES *rt = sim::Firmware::Current()->RuntimeServices();
  // The order of these two calls fixes the order of the first two entries in the report: one
  // allowed, then one refused.
  rt->ConvertPointer(0, &gLate.ToRuntime);
  rt->ConvertPointer(0, &gLate.ToBoot);
}

TEST(ExitBootServicesBoot, TheReportShowsWhatWasReclaimedAndWhatWasConverted) {
  // The state is global, so values from an earlier run in the same process are cleared first.
  gLate = {};
  sim::BootOptions options;
  options.AtPhaseStart = [](sim::Firmware &fw, sim::PhaseId phase) {
    // The hook is called for other phases as well; without this check the blocks and the handler
    // would be set up again each time.
    if (phase != sim::PhaseId::Entry) return;
    EFI_BOOT_SERVICES *bs = fw.BootServices();
    ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 16, &gLate.RuntimeBlock), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &gLate.BootBlock), EFI_SUCCESS);
    std::memset(gLate.BootBlock, 0x5A, 16);
    // Points 4 bytes into the block, so the report has to recognise an address inside a runtime
    // block and not just its start.
    gLate.ToRuntime = static_cast<uint8_t *>(gLate.RuntimeBlock) + 4;
    gLate.ToBoot = gLate.BootBlock;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LateConvert, nullptr,
                                &kVirtualAddressChangeGroup, &event),
              EFI_SUCCESS);
  };
  const sim::BootResult r = sim::RunBoot(sim::ScenarioBuilder().Build(), options);
  // The boot-services block still held when boot services end is a leak: the one fault.
  ASSERT_EQ(r.Faults.size(), 1u) << ::testing::PrintToString(r.Faults);
  // The runtime block was allocated first and is #1, so this one is #2. Pool taken earlier in the
  // boot would shift the number. The text after "by " is not pinned.
  EXPECT_THAT(r.Faults[0], ::testing::StartsWith("pool block #2 (16 bytes, EfiBootServicesData, "
                                                 "allocated in phase 'entry' by "));
  EXPECT_THAT(r.Faults[0], ::testing::HasSubstr(") still held at ExitBootServices: a leak"));
  EXPECT_EQ(gLate.BootByteAfterExit, sim::kReclaimedPoison);

  const nlohmann::json j = sim::report::BootReportJson(r);
  const auto &reclaimed = j["boot_services_end"]["reclaimed_pool_blocks"];
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(reclaimed[0]["size"], 16);
  EXPECT_EQ(reclaimed[0]["allocated_in"], "entry");
  const auto &conversions = j["pointer_conversions"];
  // This handler joined the group before the driver's entry point, so it converts first.
  ASSERT_EQ(conversions.size(), 3u);
  EXPECT_EQ(conversions[0]["allowed"], true);
  EXPECT_EQ(conversions[0]["status"], "EFI_SUCCESS");
  EXPECT_EQ(conversions[1]["allowed"], false);
  EXPECT_EQ(conversions[1]["status"], "EFI_NOT_FOUND");
  EXPECT_EQ(conversions[1]["verdict"], "refused: not runtime memory");
  // The third conversion is the driver's own, and the report gives its handler and the pointer's
  // location by name instead of by address.
  EXPECT_EQ(conversions[2]["handler"], "ConvertRuntimePointers");
  EXPECT_EQ(conversions[2]["pointer_at"], "HealthRecordBuffer");

  const std::string text = sim::report::BootReportText({r});
  EXPECT_THAT(text, HasSubstr("reclaimed and filled with 0xEB: 1 pool block(s) [#"));
  EXPECT_THAT(text, HasSubstr("refused: not runtime memory -> EFI_NOT_FOUND"));
  EXPECT_THAT(text, HasSubstr("converted (runtime memory) to 0x"));
}

// A listener registered at TPL_HIGH_LEVEL runs at the TPL of ExitBootServices' caller
// (TPL_APPLICATION), so it may still write a variable, as the boot-health listener does.
constexpr EFI_GUID kRscHandlerProtocol = {
    0x86212936, 0x0E76, 0x41C8, {0xA0, 0x3A, 0x2A, 0xF2, 0xFC, 0x1C, 0x39, 0xE2}};
constexpr CHAR16 kHealth[] = u"ProbeHealth";

EFIAPI EFI_STATUS WriteAtExit(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE value, UINT32, EFI_GUID *,
                              EFI_STATUS_CODE_DATA *) {
  // Listeners also hear other status codes. Only the value that ExitBootServices reports leads to
  // a write, so the variable is not written in an earlier phase.
  if (value != 0x03101019) return EFI_UNSUPPORTED;
  return sim::Firmware::Current()->RuntimeServices()->SetVariable(
      kHealth, &kTestGroup,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1,
      &gProbeByte);
}

TEST(ExitBootServicesBoot, AHighLevelListenerWritesAVariableAtTheReportersTpl) {
  sim::BootOptions options;
  options.AtPhaseStart = [](sim::Firmware &fw, sim::PhaseId phase) {
    if (phase != sim::PhaseId::Entry) return;
    void *iface = nullptr;
    // There is no fixture here, so the protocol is located through boot services, which also needs
    // it to be installed by the time the entry phase starts.
    ASSERT_EQ(fw.BootServices()->LocateProtocol(&kRscHandlerProtocol, nullptr, &iface),
              EFI_SUCCESS);
    auto *rsc = static_cast<EFI_RSC_HANDLER_PROTOCOL *>(iface);
    ASSERT_EQ(rsc->Register(WriteAtExit, TPL_HIGH_LEVEL), EFI_SUCCESS);
  };
  const sim::BootResult r = sim::RunBoot(sim::ScenarioBuilder().Build(), options);
  EXPECT_TRUE(r.Passed()) << r.Faults.front();
  // The flag is needed because the loop alone would pass if no write to this variable had been
  // logged.
  bool written = false;
  for (const auto &w : r.Log<sim::VariableLog>().Writes)
    if (w.Name == kHealth) {
      written = true;
      EXPECT_EQ(w.Status, EFI_SUCCESS);
      EXPECT_EQ(w.Phase, "exit-boot-services");
    }
  EXPECT_TRUE(written);
  bool ran = false;
  // Every dispatch of the listener is checked, including those for codes it turns down: each must
  // run at the caller's TPL although it registered at TPL_HIGH_LEVEL.
  for (const auto &d : r.Dispatches)
    if (d.Notify == reinterpret_cast<const void *>(WriteAtExit)) {
      ran = true;
      EXPECT_EQ(d.Tpl, TPL_APPLICATION);
    }
  EXPECT_TRUE(ran);
}

TEST(ExitBootServicesBoot, ABootEndedEarlierSaysSo) {
  sim::BootOptions options;
  options.AtPhaseStart = [](sim::Firmware &fw, sim::PhaseId phase) {
    // Resetting at ReadyToBoot ends the boot before the exit, so the result holds a reset and no
    // end of boot services.
    if (phase == sim::PhaseId::ReadyToBoot)
      fw.RuntimeServices()->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  };
  const sim::BootResult r = sim::RunBoot(sim::ScenarioBuilder().Build(), options);
  EXPECT_TRUE(r.Reset.has_value());
  // The JSON form gives null where the text form has a sentence, so a reader must test for null
  // before looking for reclaimed blocks.
  EXPECT_TRUE(sim::report::BootReportJson(r)["boot_services_end"].is_null());
  EXPECT_THAT(sim::report::BootReportText({r}), HasSubstr("ExitBootServices was not reached"));
}

}  // namespace
}  // namespace firmware_test
