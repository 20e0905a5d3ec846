// What the firmware judges in the driver's own code, planted by test doubles of the entry
// point and its handlers: a return at another TPL or with interrupts masked, boot-services
// memory held when boot services end, calls into an image unloaded after its entry point
// failed (faults); calls firmware refused, pointer conversions it could not make and handlers
// that ran again (warnings).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "driver/core/context.h"
#include "driver/core/services.h"
#include "sim/firmware/firmware_internal.h"
#include "sim/protocols/rsc_handler.h"
#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "uefi/protocols/status_code.h"

namespace {

using ::testing::HasSubstr;

// The case that runs: what the entry point does, and whether it fails.
struct Double {
  std::function<void(EFI_SYSTEM_TABLE *)> Entry;
  EFI_STATUS Returns = EFI_SUCCESS;
};
Double gDouble;
bool gNotified = false;
void *gKeptPointer = nullptr;  // a pointer the double keeps for the runtime
void *gOtherPointer = nullptr;

EFI_BOOT_SERVICES *Bs() {
  return sim::Firmware::Current()->BootServices();
}

EFIAPI EFI_STATUS DoubleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable) {
  gDouble.Entry(systemTable);
  return gDouble.Returns;
}
EFIAPI void RaisesTpl(EFI_EVENT, void *) {
  gNotified = true;
  Bs()->RaiseTPL(TPL_NOTIFY);
}
EFIAPI void MasksInterrupts(EFI_EVENT, void *) {
  gNotified = true;
  sim::Firmware::Current()->Owner().Bsp().rflags &= ~uint64_t(0x200);
}
EFIAPI void StaysOpen(EFI_EVENT, void *) {
  gNotified = true;
}
EFIAPI EFI_STATUS ListenerRaisesTpl(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32, EFI_GUID *,
                                    EFI_STATUS_CODE_DATA *) {
  Bs()->RaiseTPL(TPL_NOTIFY);
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS QuietListener(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32, EFI_GUID *,
                                EFI_STATUS_CODE_DATA *) {
  return EFI_SUCCESS;
}
// Memory handed out at the entry point, and given back or taken where firmware forbids it:
// inside ExitBootServices.
void *gEntryBlock = nullptr;
EFI_PHYSICAL_ADDRESS gEntryPage = 0;
EFIAPI EFI_STATUS ListenerUsesPool(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32, EFI_GUID *,
                                   EFI_STATUS_CODE_DATA *) {
  Bs()->FreePool(gEntryBlock);
  void *scratch = nullptr;
  Bs()->AllocatePool(EfiRuntimeServicesData, 16, &scratch);  // outlives boot services
  return EFI_SUCCESS;
}
EFIAPI void ExitMemberUsesPages(EFI_EVENT, void *) {
  gNotified = true;
  Bs()->FreePages(gEntryPage, 1);
  EFI_PHYSICAL_ADDRESS page = 0;
  Bs()->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &page);
}
// A routine of the driver's kind that keeps what the driver's pool routine gave it.
__attribute__((noinline)) void KeepsABlock() {
  gEntryBlock = PoolAllocZeroed(24);
}

EFIAPI void ConvertsWhatItShouldNot(EFI_EVENT, void *) {
  EFI_RUNTIME_SERVICES *rt = sim::Firmware::Current()->RuntimeServices();
  rt->ConvertPointer(0, &gKeptPointer);   // kept, but not into runtime memory
  rt->ConvertPointer(0, &gOtherPointer);  // not a pointer the driver named
  rt->ConvertPointer(0, nullptr);         // no address at all
}

constexpr EFI_GUID kEndOfDxe = {
    0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};
constexpr EFI_GUID kReadyToBoot = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
constexpr EFI_GUID kExitBootServices = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
constexpr EFI_GUID kVirtualAddressChange = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
constexpr EFI_GUID kRscHandler = {
    0x86212936, 0x0E76, 0x41C8, {0xA0, 0x3A, 0x2A, 0xF2, 0xFC, 0x1C, 0x39, 0xE2}};
// A protocol of the double's own.
constexpr EFI_GUID kOwnProtocol = {
    0x5E1C5E1C, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
uint64_t gOwnInterface[4] = {};

void OnGroup(const EFI_GUID &group, EFI_EVENT_NOTIFY notify) {
  EFI_EVENT event = nullptr;
  Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &group, &event);
}
void Listen(EFI_RSC_HANDLER_CALLBACK callback) {
  void *rsc = nullptr;
  Bs()->LocateProtocol(&kRscHandler, nullptr, &rsc);
  static_cast<EFI_RSC_HANDLER_PROTOCOL *>(rsc)->Register(callback, TPL_HIGH_LEVEL);
}

struct PlantedBoot {
  sim::BootResult Result;
  std::vector<std::string> Warnings;
};

PlantedBoot Boot(Double d, sim::ScenarioBuilder board = sim::ScenarioBuilder::Reference()) {
  gDouble = std::move(d);
  gNotified = false;
  gKeptPointer = reinterpret_cast<void *>(0x1234);
  gOtherPointer = nullptr;
  sim::BootOptions options;
  options.Entry = DoubleEntry;
  options.AtPhaseStart = [](sim::Firmware &fw, sim::PhaseId phase) {
    if (phase == sim::PhaseId::Entry) {
      for (const auto &[fn, name] :
           {std::pair{reinterpret_cast<const void *>(&DoubleEntry), "DoubleEntry"},
            std::pair{reinterpret_cast<const void *>(&RaisesTpl), "RaisesTpl"},
            std::pair{reinterpret_cast<const void *>(&MasksInterrupts), "MasksInterrupts"},
            std::pair{reinterpret_cast<const void *>(&StaysOpen), "StaysOpen"},
            std::pair{reinterpret_cast<const void *>(&ListenerRaisesTpl), "ListenerRaisesTpl"},
            std::pair{reinterpret_cast<const void *>(&QuietListener), "QuietListener"},
            std::pair{reinterpret_cast<const void *>(&ConvertsWhatItShouldNot),
                      "ConvertsWhatItShouldNot"},
            std::pair{reinterpret_cast<const void *>(&ListenerUsesPool), "ListenerUsesPool"},
            std::pair{reinterpret_cast<const void *>(&KeepsABlock), "KeepsABlock"},
            std::pair{reinterpret_cast<const void *>(&ExitMemberUsesPages), "ExitMemberUsesPages"}})
        fw.NameSymbol(fn, name);
      fw.NoteRuntimePointer(&gKeptPointer);
    }
    // Another driver looks for the double's protocol.
    if (phase == sim::PhaseId::EndOfDxe) {
      void *found = nullptr;
      fw.BootServices()->LocateProtocol(&kOwnProtocol, nullptr, &found);
    }
  };
  PlantedBoot run{sim::RunBoot(board.Build(), options), {}};
  // Static data of the test binary is named by its offset, which moves with every build.
  const std::regex module("platinit_tests\\+0x[0-9A-F]+");
  for (const auto &w : sim::report::BootWarnings(run.Result))
    run.Warnings.push_back(std::regex_replace(sim::report::WarningText(w), module, "DATA"));
  return run;
}

// Each planted fault fails the boot and is named with the call and the phase.
TEST(DriverRules, WhatBreaksABoardIsAFault) {
  const struct {
    const char *name;
    Double plant;
    std::vector<std::string> faults;  // a part of each fault, in order
    bool notified;                    // whether the planted handler ran
  } cases[] = {
      {"the entry point returns at a raised TPL",
       {[](EFI_SYSTEM_TABLE *st) { st->BootServices->RaiseTPL(TPL_CALLBACK); }},
       {"DoubleEntry (the entry point) returned at TPL_CALLBACK, called at TPL_APPLICATION, in "
        "phase 'entry'",
        // The loader then ends boot services at the TPL left behind, which firmware refuses.
        "ExitBootServices called at TPL_CALLBACK (allowed only at TPL_APPLICATION), in phase "
        "'exit-boot-services'"},
       false},
      {"the entry point returns with interrupts masked",
       {[](EFI_SYSTEM_TABLE *) {
         sim::Firmware::Current()->Owner().Bsp().rflags &= ~uint64_t(0x200);
       }},
       {"DoubleEntry (the entry point) returned with interrupts masked, called with them "
        "enabled, in phase 'entry'"},
       false},
      {"a notify function returns at a raised TPL",
       {[](EFI_SYSTEM_TABLE *) { OnGroup(kEndOfDxe, RaisesTpl); }},
       {"RaisesTpl (notify function, group End of DXE) returned at TPL_NOTIFY, called at "
        "TPL_CALLBACK, in phase 'end-of-dxe'"},
       true},
      {"a notify function returns with interrupts masked",
       {[](EFI_SYSTEM_TABLE *) { OnGroup(kReadyToBoot, MasksInterrupts); }},
       {"MasksInterrupts (notify function, group Ready to Boot) returned with interrupts masked, "
        "called with them enabled, in phase 'ready-to-boot'"},
       true},
      {"the status-code listener returns at a raised TPL",
       {[](EFI_SYSTEM_TABLE *) { Listen(ListenerRaisesTpl); }},
       {"ListenerRaisesTpl (status-code listener) returned at TPL_NOTIFY, called at "
        "TPL_APPLICATION, in phase 'exit-boot-services'"},
       false},
      {"boot-services pages held when boot services end",
       {[](EFI_SYSTEM_TABLE *st) {
         EFI_PHYSICAL_ADDRESS page = 0;
         st->BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &page);
       }},
       {"2 page(s) EfiBootServicesData at 0x6FFFE000 (allocated in phase 'entry' from "},
       false},
      // Only the driver's own table of kept pool exempts a block: one its pool routine
      // allocated for another routine is a leak.
      {"boot-services pool from the driver's pool routine held when boot services end",
       {[](EFI_SYSTEM_TABLE *st) {
         gDriver.BootServices = st->BootServices;
         KeepsABlock();
       }},
       {"pool block #1 (24 bytes, EfiBootServicesData, allocated in phase 'entry' by "
        "KeepsABlock) still held at ExitBootServices: a leak"},
       false},
      // The memory map is being handed over: the code ExitBootServices runs may not change
      // it, whatever memory type it asks for.
      {"a status-code listener frees and allocates pool inside ExitBootServices",
       {[](EFI_SYSTEM_TABLE *st) {
         st->BootServices->AllocatePool(EfiBootServicesData, 32, &gEntryBlock);
         Listen(ListenerUsesPool);
       }},
       {"FreePool called by ListenerUsesPool inside ExitBootServices, in phase "
        "'exit-boot-services': the memory allocation services change the memory map",
        "AllocatePool called by ListenerUsesPool inside ExitBootServices"},
       false},
      {"an exit-boot-services notify function frees and allocates pages",
       {[](EFI_SYSTEM_TABLE *st) {
         st->BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &gEntryPage);
         OnGroup(kExitBootServices, ExitMemberUsesPages);
       }},
       {"FreePages called by ExitMemberUsesPages inside ExitBootServices, in phase "
        "'exit-boot-services'",
        "AllocatePages called by ExitMemberUsesPages inside ExitBootServices"},
       true},
      // The image is gone once its entry point fails: its notify function and listener are
      // not called, and the interface it installed is handed out to no one without a fault.
      {"calls into the image unloaded after its entry point failed",
       {[](EFI_SYSTEM_TABLE *st) {
          OnGroup(kEndOfDxe, StaysOpen);
          Listen(QuietListener);
          EFI_HANDLE handle = nullptr;
          st->BootServices->InstallProtocolInterface(&handle, &kOwnProtocol, EFI_NATIVE_INTERFACE,
                                                     gOwnInterface);
        },
        EFI_DEVICE_ERROR},
       {"LocateProtocol(5E1C5E1C-1111-4222-8333-444455556666) handed out an interface of the "
        "unloaded image in phase 'end-of-dxe': the driver image was unloaded when its entry "
        "point returned EFI_DEVICE_ERROR",
        "StaysOpen (notify function, group End of DXE) called in phase 'end-of-dxe': the driver "
        "image was unloaded",
        "QuietListener (status-code listener) called in phase 'exit-boot-services': the driver "
        "image was unloaded"},
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const PlantedBoot run = Boot(c.plant);
    EXPECT_FALSE(run.Result.Passed());
    ASSERT_EQ(run.Result.Faults.size(), c.faults.size())
        << ::testing::PrintToString(run.Result.Faults);
    for (size_t i = 0; i < c.faults.size(); ++i)
      EXPECT_THAT(run.Result.Faults[i], HasSubstr(c.faults[i]));
    EXPECT_EQ(gNotified, c.notified);
  }
}

// Each planted refusal or repeat is a warning naming the call; the boot still passes.
TEST(DriverRules, WhatFirmwareRefusedOrTheDriverRepeatedIsAWarning) {
  const struct {
    const char *name;
    Double plant;
    unsigned readyToBootSignals;
    std::vector<std::string> warnings;
  } cases[] = {
      {"a variable written with runtime access but no boot-services access",
       {[](EFI_SYSTEM_TABLE *st) {
         static uint8_t data[4] = {1, 2, 3, 4};
         static const EFI_GUID vendor = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
         st->RuntimeServices->SetVariable(u"Probe", &vendor, EFI_VARIABLE_RUNTIME_ACCESS, 4, data);
       }},
       1,
       {"refused calls: SetVariable(\"Probe\", 00000001-0002-0003-0405-060708090A0B, 0x4, 0x4, "
        "DATA) in entry by DoubleEntry -> EFI_INVALID_PARAMETER"}},
      {"conversions of a pointer outside runtime memory, of an address holding no driver "
       "pointer, and of no address",
       {[](EFI_SYSTEM_TABLE *) { OnGroup(kVirtualAddressChange, ConvertsWhatItShouldNot); }},
       1,
       {"pointer conversions: ConvertPointer(0x0, DATA) in virtual-address-change by "
        "ConvertsWhatItShouldNot for pointer 0x1234: refused: not runtime memory",
        "pointer conversions: ConvertPointer(0x0, DATA) in virtual-address-change by "
        "ConvertsWhatItShouldNot: the address holds no pointer the driver owns (refused: a null "
        "pointer)",
        "pointer conversions: ConvertPointer(0x0, null) in virtual-address-change by "
        "ConvertsWhatItShouldNot: the address holds no pointer the driver owns (refused: no "
        "address of a pointer)"}},
      {"a Ready-to-Boot handler that keeps its event open",
       {[](EFI_SYSTEM_TABLE *) { OnGroup(kReadyToBoot, StaysOpen); }},
       3,
       {"handlers: StaysOpen ran again: 3 runs on signals of Ready to Boot (its event stayed open "
        "after its work)"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder board = sim::ScenarioBuilder::Reference();
    board.Section<sim::ReadyToBootSpec>().signals = c.readyToBootSignals;
    const PlantedBoot run = Boot(c.plant, board);
    EXPECT_TRUE(run.Result.Passed()) << run.Result.Faults.front();
    EXPECT_EQ(run.Warnings, c.warnings);
  }
}

// A protocol notification that stays open runs again at every later installation.
TEST(DriverRules, ANotificationThatStaysOpenWarnsAtTheNextInstallation) {
  sim::ScenarioBuilder board = sim::ScenarioBuilder::Reference();
  board.Install("own protocol", kOwnProtocol, sim::BootPoint::AfterEntry)
      .Install("own protocol", kOwnProtocol, sim::BootPoint::BeforeEndOfDxe);
  const PlantedBoot run = Boot(
      {[](EFI_SYSTEM_TABLE *st) {
        EFI_EVENT event = nullptr;
        void *registration = nullptr;
        st->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StaysOpen, nullptr, &event);
        st->BootServices->RegisterProtocolNotify(&kOwnProtocol, event, &registration);
      }},
      board);
  EXPECT_TRUE(run.Result.Passed()) << run.Result.Faults.front();
  EXPECT_EQ(run.Warnings, std::vector<std::string>{
                              "handlers: StaysOpen ran again: 2 runs on installations of "
                              "5E1C5E1C-1111-4222-8333-444455556666 (its event stayed open after "
                              "its work)"});
}

}  // namespace
