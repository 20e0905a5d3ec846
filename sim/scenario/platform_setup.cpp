#include "sim/scenario/platform_setup.h"

#include <algorithm>
#include <iterator>

#include "driver/board/board.h"
#include "uefi/dxe_services.h"

namespace sim {

namespace {

constexpr uint16_t kPmIoBlockSize = 0x100;
constexpr uint64_t kPmcMailboxSize = 0x1000;
constexpr uint64_t kPcieSpan = 2 * 0x10000000ull;  // both windows

// MTRR MSRs: capabilities, default type, the fixed registers and the variable pairs.
constexpr uint32_t kMtrrCap = 0xFE;
constexpr uint32_t kMtrrDefType = 0x2FF;
constexpr uint32_t kFixedMtrrs[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                    0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

void ConfigureProcessors(Machine &machine, const Scenario &s) {
  const MtrrSpec &m = s.mtrr;
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    Processor &cpu = machine.Cpu(i);
    cpu.SetCpuid(0x0, {0x16, 0, 0, 0});
    cpu.SetCpuid(0x1, {0x000906EA, 0, 0, 1u << 12});  // EDX.MTRR
    cpu.SetCpuid(0x80000000, {0x80000008, 0, 0, 0});
    cpu.SetCpuid(0x80000008, {m.physicalAddressBits | (48u << 8), 0, 0, 0});
    cpu.DefineMsr(kMtrrCap, m.variableCount | (m.fixedSupported ? 1u << 8 : 0) |
                                (m.writeCombiningSupported ? 1u << 10 : 0));
    cpu.DefineMsr(kMtrrDefType, m.defType);
    for (size_t f = 0; f < std::size(kFixedMtrrs); ++f)
      cpu.DefineMsr(kFixedMtrrs[f], f < m.fixed.size() ? m.fixed[f] : 0);
    auto pairs = m.variable;
    if (auto it = m.variableByProcessor.find(i); it != m.variableByProcessor.end()) pairs = it->second;
    for (unsigned v = 0; v < m.variableCount; ++v) {
      cpu.DefineMsr(0x200 + 2 * v, v < pairs.size() ? pairs[v].first : 0);
      cpu.DefineMsr(0x201 + 2 * v, v < pairs.size() ? pairs[v].second : 0);
    }
  }
}

}  // namespace

std::vector<ProcessorMtrrs> CaptureMtrrs(Machine &machine) {
  std::vector<ProcessorMtrrs> out;
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    ProcessorMtrrs p;
    p.Processor = i;
    for (const auto &[index, value] : machine.Cpu(i).Msrs()) {
      const bool mtrr = index == kMtrrCap || index == kMtrrDefType ||
                        (index >= 0x200 && index < 0x200 + 2 * 32) ||
                        std::find(std::begin(kFixedMtrrs), std::end(kFixedMtrrs), index) !=
                            std::end(kFixedMtrrs);
      if (mtrr) p.Msrs.push_back({index, value});
    }
    out.push_back(std::move(p));
  }
  return out;
}

Platform BuildPlatform(Machine &machine, const Scenario &s) {
  Platform p;
  p.PmIo = std::make_shared<PmIoBlock>(machine, board::kPmTimerPort, board::kPmTimerHz);
  p.PmIo->SetTimerNow(s.pmTimerStart);
  for (const auto &[port, value] : s.pmRegisters) p.PmIo->SetRegister(port, value);
  machine.AttachIo(board::kPmIoBase, kPmIoBlockSize, p.PmIo);
  p.Post = std::make_shared<PostCodePort>(machine);
  machine.AttachIo(board::kPostCodePort, 1, p.Post);

  PmcMailbox::Behaviour pmc;
  pmc.LatencyNs = s.pmc.latencyNs;
  pmc.NeverReady = s.pmc.neverReady;
  pmc.ErrorAtCommand = s.pmc.errorAtValue ? int64_t(*s.pmc.errorAtValue) : -1;
  pmc.Answers = s.pmc.answers;
  p.Pmc = std::make_shared<PmcMailbox>(machine, board::kPmcMailboxBase, pmc);
  machine.AttachMmio(board::kPmcMailboxBase, kPmcMailboxSize, p.Pmc);

  p.Pcie = std::make_shared<PcieConfigSpace>(board::kPcieWindowBase);
  for (const auto &f : s.pci) p.Pcie->AddFunction(f.bus, f.device, f.function, f.config, f.secondWindow);
  machine.AttachMmio(board::kPcieWindowBase, kPcieSpan, p.Pcie);

  ConfigureProcessors(machine, s);

  p.Firmware = std::make_unique<Firmware>(machine);
  Firmware &fw = *p.Firmware;
  fw.SetSystemTableRevision(s.systemTableRevision);
  fw.SetClockBase(s.clock);
  VariableLimits limits = fw.Limits();
  limits.MaxVariableSize = s.maxVariableSize;
  limits.TotalStorage = s.variableStoreSize;
  fw.SetVariableLimits(limits);

  for (const MemorySpaceSpec &m : s.memorySpace) {
    if (EFI_ERROR(fw.AddMemorySpace(EFI_GCD_MEMORY_TYPE(m.gcdType), m.base, m.length, m.capabilities)))
      throw ScenarioError("memory_space", "range at " + std::to_string(m.base) +
                                              " overlaps another range or is outside the address space");
    fw.PresetMemorySpaceAttributes(m.base, m.length, m.attributes);
  }

  if (s.dxeServices) fw.InstallConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID, fw.DxeServices());
  else fw.InstallConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID, nullptr);

  if (s.smbios.present) {
    fw.Smbios().SetVersion(s.smbios.major, s.smbios.minor);
    fw.InstallProtocol(fw.Smbios().Guid(), fw.Smbios().Interface());
  }
  if (s.s3SaveState) fw.InstallProtocol(fw.S3SaveState().Guid(), fw.S3SaveState().Interface());
  if (s.statusCodeHandler) fw.InstallProtocol(fw.RscHandler().Guid(), fw.RscHandler().Interface());
  if (s.piPcd) {
    for (const auto &v : s.piPcdValues) fw.Pcd().Set(v.tokenSpace, v.token, v.value, 4);
    fw.InstallProtocol(fw.Pcd().Guid(), fw.Pcd().Interface());
  }
  if (s.tokenPcd) {
    for (const auto &v : s.tokenPcdValues) fw.TokenPcd().Set(v.token, v.value, 8);
    fw.InstallProtocol(fw.TokenPcd().Guid(), fw.TokenPcd().Interface());
  }
  if (s.sharedDataAreaSize) {
    fw.SharedDataArea().Resize(*s.sharedDataAreaSize);
    fw.InstallProtocol(fw.SharedDataArea().Guid(), fw.SharedDataArea().Interface());
  }

  for (const ProtocolInstallSpec &spec : s.protocols) {
    auto storage = std::make_unique<std::vector<uint8_t>>(spec.interfaceBytes);
    if (storage->size() < 64) storage->resize(64, 0);
    p.Scheduled.push_back({&spec, storage->data()});
    p.InterfaceStorage.push_back(std::move(storage));
  }
  return p;
}

}  // namespace sim
