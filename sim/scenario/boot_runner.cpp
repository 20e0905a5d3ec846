#include "sim/scenario/boot_runner.h"

#include <cstring>
#include <memory>

#include "driver/board/board.h"
#include "driver/core/entry.h"
#include "driver/core/identifiers.h"
#include "driver/core/module_state.h"
#include "driver/core/services.h"
#include "driver/hooks/hooks.h"
#include "driver/mtrr/ready_to_boot.h"
#include "driver/smbios/smbios_records.h"
#include "driver/telemetry/telemetry.h"
#include "sim/firmware/hob_builder.h"
#include "sim/scenario/platform_setup.h"
#include "uefi/hob.h"
#include "uefi/protocols/status_code.h"

namespace sim {

std::string BootResult::SymbolName(const void *address) const {
  for (const auto &[a, name] : Symbols)
    if (a == address) return name;
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(
                                                 reinterpret_cast<uintptr_t>(address)));
  return text;
}

namespace {

// The driver's handlers by name, for the report.
std::vector<std::pair<const void *, std::string>> DriverSymbols() {
  return {
      {reinterpret_cast<const void *>(&PublishPlatformFviRecord), "PublishPlatformFviRecord"},
      {reinterpret_cast<const void *>(&CaptureUndiVersion), "CaptureUndiVersion"},
      {reinterpret_cast<const void *>(&CaptureGopVersion), "CaptureGopVersion"},
      {reinterpret_cast<const void *>(&ConvertRuntimePointers), "ConvertRuntimePointers"},
      {reinterpret_cast<const void *>(&BootHealthStatusListener), "BootHealthStatusListener"},
      {reinterpret_cast<const void *>(&OnReadyToBootTelemetry), "OnReadyToBootTelemetry"},
      {reinterpret_cast<const void *>(&ApertureWriteCombine), "ApertureWriteCombine"},
      {reinterpret_cast<const void *>(&MemoryPopulationPrompt), "MemoryPopulationPrompt"},
      {reinterpret_cast<const void *>(&EndOfDxeBootScript), "EndOfDxeBootScript"},
      {reinterpret_cast<const void *>(&OnReadyToBootMtrrs), "OnReadyToBootMtrrs"},
      {reinterpret_cast<const void *>(&LogDmaProtectionDisabled), "LogDmaProtectionDisabled"},
      {reinterpret_cast<const void *>(&IgnoreEvent), "IgnoreEvent"},
  };
}

// A raw HOB may declare a length other than its size only where the length ends the walk
// (too small to step over its own header); any other mismatch would send the walk into
// bytes that are not a HOB, or past the end of the list.
void CheckRawHobLength(const HobSpec &h, size_t index) {
  const size_t size = sizeof(EFI_HOB_GENERIC_HEADER) + h.data.size();
  const size_t header = h.type == EFI_HOB_TYPE_GUID_EXTENSION ? sizeof(EFI_HOB_GUID_TYPE)
                                                              : sizeof(EFI_HOB_GENERIC_HEADER);
  if (*h.length == size || *h.length < header) return;
  throw ScenarioError("hobs[" + std::to_string(index) + "].length",
                      "declares " + std::to_string(*h.length) + " bytes but the HOB has " +
                          std::to_string(size) + "; a length may differ from the size only "
                          "when it is below " + std::to_string(header) + " (it then ends the walk)");
}

// A SmbiosRecordHob is passed to the SMBIOS protocol as it stands, and the protocol finds the
// record's end by its string set: the payload must hold a whole record.
void CheckSmbiosRecordPayload(const HobSpec &h, size_t index) {
  const std::vector<uint8_t> &r = h.data;
  const std::string field = "hobs[" + std::to_string(index) + "].payload";
  if (r.size() < 4 || r[1] < 4 || r[1] > r.size())
    throw ScenarioError(field, "an SMBIOS record needs a formatted area of at least 4 bytes, "
                               "within the payload (byte 1 is its Length)");
  for (size_t i = r[1]; i + 1 < r.size(); ++i)
    if (r[i] == 0 && r[i + 1] == 0) return;
  throw ScenarioError(field, "the SMBIOS record's string set does not end (two zero bytes) "
                             "within the payload");
}

std::vector<uint8_t> BuildHobList(const Scenario &s) {
  HobBuilder hobs;
  for (size_t i = 0; i < s.hobs.size(); ++i) {
    const HobSpec &h = s.hobs[i];
    if (h.kind == HobSpec::Kind::Guid) {
      if (GuidEqual(h.name, SmbiosRecordHob)) CheckSmbiosRecordPayload(h, i);
      hobs.AddGuid(h.name, h.data);
    } else if (h.length) {
      CheckRawHobLength(h, i);
      hobs.AddRaw(h.type, *h.length, h.data);
    } else {
      hobs.AddHob(h.type, h.data);
    }
  }
  return hobs.Finish();
}

SettleWaitObservation ObserveSettle(const PmIoBlock &pm, const PostCodePort &post,
                                    uint64_t entryStartNs, bool ifBefore, bool ifAfter) {
  SettleWaitObservation o;
  o.InterruptsEnabledBefore = ifBefore;
  o.InterruptsEnabledAfter = ifAfter;
  const uint64_t end = post.Codes().empty() ? ~0ull : post.Codes().front().TimeNs;
  bool masked = true;
  for (const auto &r : pm.TimerLog()) {
    if (r.TimeNs < entryStartNs || r.TimeNs > end) continue;
    if (o.TimerReads == 0) o.FirstTick = r.Ticks;
    o.LastTick = r.Ticks;
    ++o.TimerReads;
    masked = masked && !r.InterruptsEnabled;
  }
  o.Waited = o.TimerReads > 0;
  o.ElapsedTicks = (o.LastTick - o.FirstTick) & 0xFFFFFF;
  o.InterruptsMaskedThroughout = o.Waited && masked;
  return o;
}

PmcCaptureObservation ObservePmc(Firmware &fw, const PmcMailbox &pmc, bool sharedPresent) {
  PmcCaptureObservation o;
  o.SharedDataArea = sharedPresent;
  o.MailboxCommands = pmc.Commands().size();
  for (const auto &c : pmc.Commands()) o.FailedCommands += c.Failed ? 1 : 0;
  for (const PageBlock &p : fw.HeldPages()) {
    if (p.Type != EfiACPIMemoryNVS) continue;
    o.PageAddress = p.Address;
    const auto *values = reinterpret_cast<const uint32_t *>(p.Address);
    o.Values.assign(values, values + kPmcCaptureValues);
  }
  if (sharedPresent && fw.SharedDataArea().Size() >= kPmcCaptureAddressOffset + 4) {
    std::memcpy(&o.PublishedAddress, fw.SharedDataArea().Bytes() + kPmcCaptureAddressOffset, 4);
    o.Published = o.PageAddress && o.PublishedAddress != 0 &&
                  o.PublishedAddress == uint32_t(*o.PageAddress);
  }
  return o;
}

}  // namespace

BootResult RunBoot(const Scenario &scenario, const BootOptions &options) {
  BootResult result;
  result.Scenario = scenario.name;
  result.BootNumber = options.BootNumber;
  result.Symbols = DriverSymbols();

  Machine machine(scenario.processors);
  Platform platform = BuildPlatform(machine, scenario);
  Firmware &fw = *platform.Firmware;
  for (const auto &[address, name] : result.Symbols) fw.NameSymbol(address, name);

  if (!options.NvramPath.empty()) {
    fw.LoadNvram(options.NvramPath);
  } else if (options.Nvram) {
    for (const Variable &v : *options.Nvram) fw.PresetVariable(v.Name, v.Guid, v.Attributes, v.Data);
  }
  // Scenario variables are what the earlier boot phase and setup left; NVRAM from an earlier
  // boot wins where both have a variable.
  for (const VariableSpec &v : scenario.variables)
    if (!fw.FindVariable(v.name, v.guid)) fw.PresetVariable(v.name, v.guid, v.attributes, v.data);
  fw.InstallHobList(BuildHobList(scenario));

  ProcessorBinding bsp(machine.Bsp());
  DriverModuleReset();
  if (scenario.failAllocation) fw.FailAllocationNumber(*scenario.failAllocation);
  if (scenario.failAllocationsAfter) fw.FailAllocationsAfter(*scenario.failAllocationsAfter);

  auto installScheduled = [&](BootPoint when) {
    for (const auto &p : platform.Scheduled)
      if (p.Spec->when == when) fw.InstallProtocol(p.Spec->guid, p.Interface);
  };
  auto snapshot = [&](const char *phase) {
    result.Phases.push_back({phase, fw.HeldBlocks(), fw.HeldPages()});
    result.EndedInPhase = phase;
  };

  try {
    fw.SetPhase("entry");
    installScheduled(BootPoint::BeforeEntry);
    if (scenario.interruptsEnabledAtEntry) machine.Bsp().rflags |= 1ull << 9;
    else machine.Bsp().rflags &= ~(1ull << 9);
    const bool ifBefore = machine.Bsp().rflags & (1ull << 9);
    const uint64_t entryStart = machine.NowNs();
    result.EntryStatus = CallImageEntry(PlatformDriverEntry, fw.ImageHandle(), fw.SystemTable());
    result.EntryReturned = true;
    result.Settle = ObserveSettle(*platform.PmIo, *platform.Post, entryStart, ifBefore,
                                  machine.Bsp().rflags & (1ull << 9));
    snapshot("entry");

    fw.SetPhase("after-entry");
    installScheduled(BootPoint::AfterEntry);
    snapshot("after-entry");

    fw.SetPhase("pci-enumeration-complete");
    installScheduled(BootPoint::BeforePciEnumerationComplete);
    fw.InstallProtocol(EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL_GUID, nullptr);
    snapshot("pci-enumeration-complete");

    fw.SetPhase("end-of-dxe");
    installScheduled(BootPoint::BeforeEndOfDxe);
    fw.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    snapshot("end-of-dxe");

    fw.SetPhase("ready-to-boot");
    installScheduled(BootPoint::BeforeReadyToBoot);
    result.MtrrsBeforeReadyToBoot = CaptureMtrrRegisters(machine);
    fw.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    result.MtrrsAfterReadyToBoot = CaptureMtrrRegisters(machine);
    snapshot("ready-to-boot");

    fw.SetPhase("exit-boot-services");
    installScheduled(BootPoint::BeforeExitBootServices);
    fw.RscHandler().ReportStatusCode(EFI_PROGRESS_CODE, EFI_SW_BS_PC_EXIT_BOOT_SERVICES, 0,
                                     nullptr, nullptr);
    fw.SignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
    snapshot("exit-boot-services");

    fw.SetPhase("virtual-address-change");
    fw.SignalEventGroup(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);
    snapshot("virtual-address-change");
  } catch (const PlatformReset &) {
    result.Reset = fw.Reset();
    snapshot(fw.Phase().c_str());
  }

  result.PostCodes = platform.Post->Codes();
  result.Pmc = ObservePmc(fw, *platform.Pmc, scenario.sharedDataAreaSize.has_value());
  result.Registrations = fw.Registrations();
  result.Dispatches = fw.Dispatches();
  result.VariableWrites = fw.VariableWrites();
  result.VariablesAfter = fw.Variables();
  result.GcdChanges = fw.AttributeChanges();
  result.BootScript = fw.S3SaveState().Entries();
  result.SmbiosRecords = fw.Smbios().Records();
  result.StatusCodes = fw.RscHandler().Reports();
  result.PointerConversions = fw.PointerConversions();
  result.Pool = fw.PoolCounters();
  for (const auto &r : fw.Pcd().UnknownReads())
    result.UnknownPcdReads.push_back("EFI_PCD_PROTOCOL token " + std::to_string(r.Token));
  for (const auto &r : fw.TokenPcd().UnknownReads())
    result.UnknownPcdReads.push_back("TokenPcdProtocol token " + std::to_string(r.Token));
  result.Faults = machine.Faults();
  if (!options.NvramPath.empty()) fw.SaveNvram(options.NvramPath);
  return result;
}

std::vector<BootResult> RunBoots(const Scenario &scenario, unsigned boots,
                                 const std::string &nvramPath) {
  std::vector<BootResult> results;
  std::optional<std::vector<Variable>> nvram;
  for (unsigned i = 1; i <= boots; ++i) {
    BootOptions options;
    options.NvramPath = nvramPath;
    options.Nvram = nvram;
    options.BootNumber = i;
    results.push_back(RunBoot(scenario, options));
    std::vector<Variable> kept;
    for (const Variable &v : results.back().VariablesAfter)
      if (v.Attributes & EFI_VARIABLE_NON_VOLATILE) kept.push_back(v);
    nvram = kept;
  }
  return results;
}

}  // namespace sim
