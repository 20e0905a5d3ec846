// The boot runner: the one place of the simulator that links the driver, for its entry point
// and the names of its handlers.
#include "sim/scenario/boot_runner.h"

#include <algorithm>
#include <cstdio>

#include "driver/core/entry.h"
#include "driver/core/module_state.h"
#include "driver/core/services.h"
#include "driver/hooks/hooks.h"
#include "driver/mtrr/ready_to_boot.h"
#include "driver/smbios/smbios_records.h"
#include "driver/telemetry/health_record_buffer.h"
#include "driver/telemetry/telemetry.h"
#include "sim/firmware/known_guids.h"
#include "sim/firmware/variables_model.h"
#include "sim/protocols/rsc_handler.h"
#include "sim/protocols/s3_save_state.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/platform_setup.h"

namespace sim {

// Linear search in which the first match wins. An address outside the table comes back as
// PointerText, so the report has something to print for it.
std::string BootResult::SymbolName(const void *address) const {
  for (const auto &[a, name] : Symbols)
    if (a == address) return name;
  return PointerText(address);
}

namespace {

// Bit 9 of RFLAGS is IF, the flag that lets maskable interrupts in.
constexpr uint64_t kInterruptFlag = 1ull << 9;

// The driver's shared pool routines: an allocation is put down to the routine calling them.
std::vector<const void *> DriverPoolRoutines() {
  auto at = [](auto *function) { return reinterpret_cast<const void *>(function); };
  return {at(&PoolAlloc), at(&PoolAllocZeroed), at(&PoolAllocCopy), at(&PoolResize)};
}

// Boot-services pool the driver keeps past ExitBootServices by design, by the routine that
// allocates it: it works inside ExitBootServices, where firmware lets it allocate nothing.
std::vector<KeptPool> DriverKeptPool() {
  return {{reinterpret_cast<const void *>(&ReserveHealthRecordBuffer), "ReserveHealthRecordBuffer",
           "the board-health record's hardware-error buffer, filled by the status-code listener "
           "inside ExitBootServices"}};
}

// The driver's handlers (and the pointer it converts) by name, for the report.
std::vector<std::pair<const void *, std::string>> DriverSymbols() {
  auto at = [](auto *function) { return reinterpret_cast<const void *>(function); };
  return {
      {at(&PublishPlatformFviRecord), "PublishPlatformFviRecord"},
      {at(&CaptureUndiVersion), "CaptureUndiVersion"},
      {at(&CaptureGopVersion), "CaptureGopVersion"},
      {at(&ConvertRuntimePointers), "ConvertRuntimePointers"},
      {at(&BootHealthStatusListener), "BootHealthStatusListener"},
      {at(&OnReadyToBootTelemetry), "OnReadyToBootTelemetry"},
      {at(&ApertureWriteCombine), "ApertureWriteCombine"},
      {at(&MemoryPopulationPrompt), "MemoryPopulationPrompt"},
      {at(&EndOfDxeBootScript), "EndOfDxeBootScript"},
      {at(&OnReadyToBootMtrrs), "OnReadyToBootMtrrs"},
      {at(&LogDmaProtectionDisabled), "LogDmaProtectionDisabled"},
      {at(&IgnoreEvent), "IgnoreEvent"},
      {at(&PlatformDriverEntry), "PlatformDriverEntry"},
      {at(&ReserveHealthRecordBuffer), "ReserveHealthRecordBuffer"},
      {&HealthRecordBuffer, "HealthRecordBuffer"},  // the pointer kept for the runtime
  };
}

// The DXE dispatcher loads the driver: its entry point with the image handle and the
// system table, with the interrupt flag as the scenario says.
void LoadDriver(BootContext &ctx) {
  Processor &bsp = ctx.machine.Bsp();
  if (ctx.scenario.interruptsEnabledAtEntry)
    bsp.rflags |= kInterruptFlag;
  else
    bsp.rflags &= ~kInterruptFlag;
  ctx.result.Entry.InterruptsEnabledBefore = (bsp.rflags & kInterruptFlag) != 0;
  ctx.result.Entry.StartNs = ctx.machine.NowNs();
  ctx.result.EntryStatus = ctx.firmware.StartImage(
      ctx.options.Entry != nullptr ? ctx.options.Entry : PlatformDriverEntry);
  ctx.result.EntryReturned = true;
  ctx.result.Entry.TplAfter = ctx.firmware.CurrentTpl();
  ctx.result.Entry.InterruptsEnabledAfter = (bsp.rflags & kInterruptFlag) != 0;
}

void PciEnumerationComplete(BootContext &ctx) {
  ctx.firmware.InstallProtocol(KnownGuidOf("EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL"), nullptr);
}
void EndOfDxe(BootContext &ctx) {
  ctx.firmware.SignalEventGroup(KnownGuidOf("End of DXE"));
}
// One boot attempt: the Ready-to-Boot group signalled, and the dispatches it caused noted.
void SignalReadyToBoot(BootContext &ctx) {
  const size_t first = ctx.firmware.Dispatches().size();
  ctx.firmware.SignalEventGroup(KnownGuidOf("Ready to Boot"));
  ctx.result.Logs.Get<ReadyToBootLog>().Signals.push_back(
      {first, ctx.firmware.Dispatches().size()});
}
void ReadyToBoot(BootContext &ctx) {
  SignalReadyToBoot(ctx);
}
// The later boot attempts the scenario asks for.
void ReadyToBootAgain(BootContext &ctx) {
  for (unsigned i = 1; i < ctx.scenario.ModelSpec<ReadyToBootSpec>().signals; ++i)
    SignalReadyToBoot(ctx);
}
bool ReadyToBootRepeats(const Scenario &s) {
  return s.ModelSpec<ReadyToBootSpec>().signals > 1;
}
// The OS loader ends boot services (the firmware reports the progress code and signals the
// group first), then sets the virtual address map (the firmware signals the
// virtual-address-change group, the one window in which ConvertPointer converts).
void ExitBootServices(BootContext &ctx) {
  EFI_BOOT_SERVICES *bs = ctx.firmware.BootServices();
  const EFI_HANDLE loader = ctx.firmware.ImageHandle();
  CallEfiapi([&] { return bs->ExitBootServices(loader, 0); });
}
void VirtualAddressChange(BootContext &ctx) {
  ctx.firmware.SetVirtualAddressMap();
}

constexpr BootPhase kPhases[] = {
    {PhaseId::Entry, "entry", BootPoint::BeforeEntry, LoadDriver},
    {PhaseId::AfterEntry, "after-entry", BootPoint::AfterEntry, nullptr},
    {PhaseId::PciEnumerationComplete, "pci-enumeration-complete",
     BootPoint::BeforePciEnumerationComplete, PciEnumerationComplete},
    {PhaseId::EndOfDxe, "end-of-dxe", BootPoint::BeforeEndOfDxe, EndOfDxe},
    {PhaseId::ReadyToBoot, "ready-to-boot", BootPoint::BeforeReadyToBoot, ReadyToBoot},
    {PhaseId::ReadyToBootAgain, "ready-to-boot-again", std::nullopt, ReadyToBootAgain,
     ReadyToBootRepeats},
    {PhaseId::ExitBootServices, "exit-boot-services", BootPoint::BeforeExitBootServices,
     ExitBootServices},
    {PhaseId::VirtualAddressChange, "virtual-address-change", std::nullopt, VirtualAddressChange},
    // The OS suspends to S3 and the machine resumes: the S3 save-state model replays its
    // script.
    {PhaseId::S3Resume, "s3-resume", std::nullopt, nullptr, S3ResumeRequested},
};

void Snapshot(BootResult &result, Firmware &fw, const std::string &phase) {
  result.Phases.push_back({phase, fw.HeldBlocks(), fw.HeldPages()});
  result.EndedInPhase = phase;
}

// The order inside a phase matters. The name is set first, so that scheduled installations are
// already recorded under it; models and then the AtPhaseStart hook see those installations before
// the phase's own action runs. A PlatformReset thrown on the way leaves the loop, so the remaining
// steps and phases do not happen.
void RunPhases(Platform &platform) {
  BootContext &ctx = platform.Context();
  Firmware &fw = platform.Services();
  for (const BootPhase &phase : kPhases) {
    if (phase.Happens != nullptr && !phase.Happens(ctx.scenario)) continue;
    fw.SetPhase(phase.Name);
    if (phase.Installs) platform.InstallScheduled(*phase.Installs);
    for (auto &model : ctx.models) model->PhaseBegins(ctx, phase);
    if (ctx.options.AtPhaseStart) ctx.options.AtPhaseStart(fw, phase.Id);
    if (phase.Run) phase.Run(ctx);
    for (auto &model : ctx.models) model->PhaseEnds(ctx, phase);
    Snapshot(ctx.result, fw, phase.Name);
  }
}

}  // namespace

std::span<const BootPhase> BootPhases() {
  return kPhases;
}

BootResult RunBoot(const Scenario &scenario, const BootOptions &options) {
  BootResult result;
  result.Scenario = scenario.name;
  result.BootNumber = options.BootNumber;
  result.Symbols = DriverSymbols();
  result.KeptByDesign = DriverKeptPool();

  Platform platform(scenario, options, result);
  Firmware &fw = platform.Services();
  for (const auto &[address, name] : result.Symbols) fw.NameSymbol(address, name);
  fw.NoteRuntimePointer(&HealthRecordBuffer);
  fw.SetPoolRoutines(DriverPoolRoutines());

  ProcessorBinding bsp(platform.Board().Bsp());
  DriverModuleReset();
  if (scenario.failAllocation) fw.FailAllocationNumber(*scenario.failAllocation);
  if (scenario.failAllocationsAfter) fw.FailAllocationsAfter(*scenario.failAllocationsAfter);
  if (scenario.failPageAllocation) fw.FailPageAllocationNumber(*scenario.failPageAllocation);
  if (scenario.failPageAllocationsAfter)
    fw.FailPageAllocationsAfter(*scenario.failPageAllocationsAfter);

  try {
    RunPhases(platform);
  } catch (const PlatformReset &) {
    result.Reset = fw.Reset();
    Snapshot(result, fw, fw.Phase());
  } catch (const BootHeld &) {
    result.Held = fw.Hold();
    Snapshot(result, fw, fw.Phase());
  }

  // Names given during the boot (tests naming their own handlers) join the driver's.
  for (const auto &symbol : fw.Symbols())
    if (std::none_of(result.Symbols.begin(), result.Symbols.end(),
                     [&](const auto &known) { return known.first == symbol.first; }))
      result.Symbols.push_back(symbol);
  result.Registrations = fw.Registrations();
  result.Dispatches = fw.Dispatches();
  result.PointerConversions = fw.PointerConversions();
  result.Logs.Put(fw.BootServicesEnd());
  result.Pool = fw.PoolCounters();
  platform.Capture();
  result.Faults = platform.Board().Faults();
  result.FaultCounts = platform.Board().FaultCounts();
  result.EndNs = platform.Board().NowNs();
  return result;
}

std::vector<Variable> NvramAfter(const BootResult &boot) {
  std::vector<Variable> kept;
  // Tests the one attribute bit and ignores the others: attributes 7 (non-volatile, boot service,
  // runtime) are kept, 6 is dropped.
  for (const Variable &v : boot.Log<VariableLog>().After)
    if (v.Attributes & EFI_VARIABLE_NON_VOLATILE) kept.push_back(v);
  return kept;
}

void RunBoots(const Scenario &scenario, unsigned boots, const std::string &nvramPath,
              const std::function<void(const BootResult &)> &each, ConsoleTerminal *terminal) {
  std::optional<std::vector<Variable>> nvram;
  for (unsigned i = 1; i <= boots; ++i) {
    BootOptions options;
    options.NvramPath = nvramPath;
    options.Nvram = std::move(nvram);
    options.BootNumber = i;
    options.Terminal = terminal;
    const BootResult result = RunBoot(scenario, options);
    nvram = NvramAfter(result);
    each(result);
  }
}

std::vector<BootResult> RunBoots(const Scenario &scenario, unsigned boots,
                                 const std::string &nvramPath) {
  std::vector<BootResult> results;
  // The callback gets a const reference, so each result is copied and memory grows with the number
  // of boots.
  RunBoots(scenario, boots, nvramPath, [&](const BootResult &r) { results.push_back(r); });
  return results;
}

}  // namespace sim
