#include "sim/scenario/platform_setup.h"

#include <stdexcept>

#include "driver/board/board.h"
#include "uefi/dxe_services.h"

namespace sim {

namespace {

constexpr uint16_t kPmIoBlockSize = 0x100;
constexpr uint64_t kPmcMailboxSize = 0x1000;
constexpr uint64_t kPcieSpan = 2 * 0x10000000ull;  // both windows

std::vector<std::shared_ptr<MtrrUpdateChecker>> ConfigureProcessors(Machine &machine,
                                                                   const Scenario &s) {
  const MtrrSpec &m = s.mtrr;
  std::vector<std::shared_ptr<MtrrUpdateChecker>> checkers;
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    MtrrProcessorSpec spec;
    spec.VariableCount = m.variableCount;
    spec.FixedSupported = m.fixedSupported;
    spec.WriteCombiningSupported = m.writeCombiningSupported;
    spec.PhysicalAddressBits = m.physicalAddressBits;
    spec.CpuidMtrrFeature = m.cpuidMtrrFeature;
    spec.MaxExtendedLeaf = m.maxExtendedLeaf;
    spec.DefType = m.defType;
    for (size_t f = 0; f < m.fixed.size() && f < spec.Fixed.size(); ++f) spec.Fixed[f] = m.fixed[f];
    auto pairs = m.variable;
    if (auto it = m.variableByProcessor.find(i); it != m.variableByProcessor.end()) pairs = it->second;
    for (const auto &[base, mask] : pairs) spec.Variable.push_back({base, mask});
    try {
      checkers.push_back(ConfigureMtrrProcessor(machine.Cpu(i), spec));
    } catch (const std::invalid_argument &e) {
      throw ScenarioError("machine.mtrr", e.what());
    }
  }
  return checkers;
}

}  // namespace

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

  p.MtrrCheckers = ConfigureProcessors(machine, s);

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

  p.MpServices = std::make_unique<MpServicesModel>(machine);
  p.MpServices->SetBootServices(fw.BootServices());
  fw.InstallProtocol(MpServicesModel::Guid(), p.MpServices->Interface());

  for (const ProtocolInstallSpec &spec : s.protocols) {
    auto storage = std::make_unique<std::vector<uint8_t>>(spec.interfaceBytes);
    if (storage->size() < 64) storage->resize(64, 0);
    p.Scheduled.push_back({&spec, storage->data()});
    p.InterfaceStorage.push_back(std::move(storage));
  }
  return p;
}

}  // namespace sim
