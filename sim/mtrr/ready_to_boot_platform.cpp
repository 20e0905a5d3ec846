#include "sim/mtrr/ready_to_boot_platform.h"

#include <cstring>
#include <stdexcept>
#include <thread>

#include "driver/board/board.h"
#include "driver/core/identifiers.h"
#include "driver/core/services.h"
#include "driver/mtrr/ready_to_boot.h"
#include "uefi/hob.h"

namespace sim::mtrr {

ReadyToBootPlatform *ReadyToBootPlatform::current_ = nullptr;

namespace {

std::vector<uint8_t> ConfigSpace(uint16_t vendor) {
  std::vector<uint8_t> config(4096, 0);
  config[0] = uint8_t(vendor);
  config[1] = uint8_t(vendor >> 8);
  return config;
}

void Put64(std::vector<uint8_t> &bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

void Put16(std::vector<uint8_t> &bytes, size_t at, uint16_t value) {
  bytes[at] = uint8_t(value);
  bytes[at + 1] = uint8_t(value >> 8);
}

// Whether the processor's registers are the MtrrSettings value at `argument`.
bool BspHolds(Processor &cpu, const void *argument) {
  if (argument == nullptr) return false;
  const auto &image = *static_cast<const MtrrSettings *>(argument);
  const MtrrRegisterImage regs = CaptureMtrrRegisters(cpu);
  if (regs.DefType != image.DefaultType) return false;
  for (size_t k = 0; k < regs.Fixed.size(); ++k)
    if (regs.Fixed[k] != image.Fixed[k]) return false;
  for (size_t i = 0; i < regs.Variable.size() && i < kMtrrMaxVariablePairs; ++i)
    if (regs.Variable[i].Base != image.Variable[i].Base ||
        regs.Variable[i].Mask != image.Variable[i].Mask)
      return false;
  return true;
}

}  // namespace

ReadyToBootPlatform::ReadyToBootPlatform(const ReadyToBootScenario &s)
    : machine_(s.Processors), scenario_(s) {
  if (current_ != nullptr) throw std::logic_error("one Ready-to-Boot platform at a time");
  MtrrProcessorSpec spec;
  spec.PhysicalAddressBits = s.AddressWidth;
  spec.VariableCount = s.Vcnt;
  spec.CpuidMtrrFeature = s.CpuidMtrr;
  spec.DefType = s.DefType;
  spec.Fixed = s.Fixed;
  spec.Variable = s.Variable;
  for (unsigned i = 0; i < s.Processors; ++i)
    checkers_.push_back(ConfigureMtrrProcessor(machine_.Cpu(i), spec));

  ecam_ = std::make_shared<PcieConfigSpace>(board::kPcieWindowBase);
  std::vector<uint8_t> host = ConfigSpace(0x8086);
  Put64(host, board::kUpperMemoryLimitOffset, s.UpperMemoryLimit);
  ecam_->AddFunction(board::kHostBridge.Bus, board::kHostBridge.Device, board::kHostBridge.Function,
                     host);
  if (s.GraphicsAperture) {
    std::vector<uint8_t> graphics = ConfigSpace(0x8086);
    Put64(graphics, board::kGraphicsApertureBarOffset,
          *s.GraphicsAperture | 0xC);  // 64-bit, prefetchable
    ecam_->AddFunction(board::kGraphics.Bus, board::kGraphics.Device, board::kGraphics.Function,
                       graphics);
  }
  machine_.AttachMmio(board::kPcieWindowBase, 2 * board::kPcieSecondWindowOffset, ecam_);

  if (s.ApertureConfig != 0) {
    hobs_.assign(32, 0);
    Put16(hobs_, 0, EFI_HOB_TYPE_GUID_EXTENSION);
    Put16(hobs_, 2, 32);
    std::memcpy(hobs_.data() + 8, &ApertureConfigHob, sizeof ApertureConfigHob);
    hobs_[24] = s.ApertureConfig;
  }
  const size_t end = hobs_.size();
  hobs_.resize(end + 8, 0);
  Put16(hobs_, end, EFI_HOB_TYPE_END_OF_HOB_LIST);
  Put16(hobs_, end + 2, 8);

  boot_services_.LocateProtocol = LocateProtocol;
  boot_services_.CloseEvent = CloseEvent;
  mp_.StartupAllAPs = StartupAllAPs;
  saved_ = gDriver;
  gDriver.BootServices = &boot_services_;
  gDriver.HobList = hobs_.data();
  current_ = this;
  binding_ = std::make_unique<ProcessorBinding>(machine_.Bsp());
}

ReadyToBootPlatform::~ReadyToBootPlatform() {
  binding_.reset();
  gDriver = saved_;
  current_ = nullptr;
}

void ReadyToBootPlatform::ResetRegisters() {
  if (!scenario_.CpuidMtrr) return;
  for (unsigned i = 0; i < machine_.ProcessorCount(); ++i) {
    Processor &cpu = machine_.Cpu(i);
    cpu.SetMsr(kMsrMtrrDefType, scenario_.DefType);
    for (size_t k = 0; k < kMtrrFixedRegisters.size(); ++k)
      cpu.SetMsr(kMtrrFixedRegisters[k].Msr, scenario_.Fixed[k]);
    for (unsigned n = 0; n < scenario_.Vcnt; ++n) {
      const MtrrPair pair = n < scenario_.Variable.size() ? scenario_.Variable[n] : MtrrPair{};
      cpu.SetMsr(kMsrMtrrPhysBase0 + 2 * n, pair.Base);
      cpu.SetMsr(kMsrMtrrPhysMask0 + 2 * n, pair.Mask);
    }
  }
}

EFI_STATUS ReadyToBootPlatform::LocateProtocol(const EFI_GUID *protocol, void *, void **interface) {
  if (GuidEqual(*protocol, EFI_MP_SERVICES_PROTOCOL_GUID) && current_->scenario_.MpServices) {
    *interface = &current_->mp_;
    return EFI_SUCCESS;
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS ReadyToBootPlatform::CloseEvent(EFI_EVENT event) {
  current_->closed_.push_back(event);
  return EFI_SUCCESS;
}

EFI_STATUS ReadyToBootPlatform::StartupAllAPs(EFI_MP_SERVICES_PROTOCOL *,
                                              EFI_AP_PROCEDURE procedure, BOOLEAN singleThread,
                                              EFI_EVENT waitEvent, UINTN timeout, void *argument,
                                              UINTN **failedCpuList) {
  ReadyToBootPlatform &p = *current_;
  p.startups_.push_back({singleThread != 0, waitEvent != nullptr, timeout, failedCpuList != nullptr,
                         procedure == ApplyMtrrSettingsOnAp, BspHolds(p.machine_.Bsp(), argument)});
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < p.machine_.ProcessorCount(); ++i) {
    threads.emplace_back([&p, i, procedure, argument] {
      ProcessorBinding binding(p.machine_.Cpu(i));
      procedure(argument);
    });
  }
  for (auto &t : threads) t.join();
  return EFI_SUCCESS;
}

}  // namespace sim::mtrr
