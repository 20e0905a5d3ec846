#include "sim/mtrr/ready_to_boot_platform.h"

#include <stdexcept>
#include <string>

#include "driver/core/entry.h"
#include "driver/core/module_state.h"
#include "driver/mtrr/ready_to_boot.h"
#include "sim/scenario/builder.h"

namespace sim::mtrr {

namespace {

// The reference board's locations, stated here rather than taken from the driver's own board
// header, so that a wrong one in the driver shows.
struct PciLocation {
  uint8_t Bus, Device, Function;
};
constexpr PciLocation kHostBridge = {0, 0, 0};      // 00:00.0
constexpr PciLocation kGraphics = {0, 2, 0};        // 00:02.0
constexpr uint16_t kUpperMemoryLimitOffset = 0xA8;  // host bridge, 64 bits (0xA8, 0xAC)
constexpr uint16_t kApertureBarOffset = 0x18;       // graphics, 64-bit base address register
constexpr uint64_t kBarMemory64Prefetchable = 0xC;  // BAR bits 3:1: 64-bit, prefetchable
constexpr uint16_t kVendorId = 0x8086;              // any vendor but 0xFFFF (no device)
// 3B682D57-D402-40A6-B134-A0C4F6311D09
constexpr EFI_GUID kApertureConfigHob = {
    0x3B682D57, 0xD402, 0x40A6, {0xB1, 0x34, 0xA0, 0xC4, 0xF6, 0x31, 0x1D, 0x09}};

// A function's configuration bytes: the vendor identification at offset 0 and one 64-bit
// register, little-endian.
std::vector<uint8_t> ConfigSpace(uint16_t registerOffset, uint64_t value) {
  std::vector<uint8_t> config(4096, 0);
  config[0] = uint8_t(kVendorId);
  config[1] = uint8_t(kVendorId >> 8);
  for (int i = 0; i < 8; ++i) config[registerOffset + i] = uint8_t(value >> (8 * i));
  return config;
}

std::unique_ptr<Platform> Build(const Scenario &scenario, const BootOptions &options,
                                BootResult &result) {
  try {
    return std::make_unique<Platform>(scenario, options, result);
  } catch (const ScenarioError &e) {
    // The processor model's own words, without the scenario field they were filed under.
    const std::string what = e.what(), field = e.Field() + ": ";
    throw std::invalid_argument(what.rfind(field, 0) == 0 ? what.substr(field.size()) : what);
  }
}

// Takes the MP services protocol out of the protocol database again.
void UninstallMpServices(Firmware &fw) {
  for (const InstalledProtocol &p : fw.InstalledProtocols())
    if (GuidEqual(p.Protocol, MpServicesModel::Guid()))
      fw.UninstallProtocol(p.Handle, p.Protocol, p.Interface);
}

}  // namespace

Scenario ReadyToBootBoard(const ReadyToBootScenario &s) {
  MtrrSpec mtrr;
  mtrr.variableCount = s.Vcnt;
  mtrr.physicalAddressBits = s.AddressWidth;
  mtrr.cpuidMtrrFeature = s.CpuidMtrr;
  mtrr.defType = s.DefType;
  mtrr.fixed.assign(s.Fixed.begin(), s.Fixed.end());
  for (const MtrrPair &p : s.Variable) mtrr.variable.push_back({p.Base, p.Mask});

  ScenarioBuilder b;
  b.Name("ready-to-boot").Processors(s.Processors).Mtrr(mtrr);
  b.PciFunction(kHostBridge.Bus, kHostBridge.Device, kHostBridge.Function,
                ConfigSpace(kUpperMemoryLimitOffset, s.UpperMemoryLimit));
  if (s.GraphicsAperture)
    b.PciFunction(kGraphics.Bus, kGraphics.Device, kGraphics.Function,
                  ConfigSpace(kApertureBarOffset, *s.GraphicsAperture | kBarMemory64Prefetchable));
  if (s.ApertureConfig != 0) b.GuidHob(kApertureConfigHob, {s.ApertureConfig});
  return b.Build();
}

ReadyToBootPlatform::ReadyToBootPlatform(const ReadyToBootScenario &s)
    : scenario_(ReadyToBootBoard(s)), platform_(Build(scenario_, options_, result_)) {
  sim::Firmware &fw = Firmware();
  if (!s.MpServices) UninstallMpServices(fw);

  // The start-up, as the boot runner runs it.
  binding_ = std::make_unique<ProcessorBinding>(Board().Bsp());
  DriverModuleReset();
  fw.SetPhase("entry");
  entry_status_ = CallImageEntry(PlatformDriverEntry, fw.ImageHandle(), fw.SystemTable());
  fw.SetPhase("ready-to-boot");
}

ReadyToBootPlatform::~ReadyToBootPlatform() {
  DriverModuleReset();  // no firmware pointer outlives the firmware
  binding_.reset();
}

EFI_EVENT ReadyToBootPlatform::MtrrEvent() const {
  for (const RegistrationRecord &r : platform_->Services().Registrations())
    if (r.Kind == RegistrationKind::CreateEventEx &&
        r.Notify == reinterpret_cast<const void *>(&OnReadyToBootMtrrs) && r.HasGuid &&
        GuidEqual(r.Guid, EFI_EVENT_GROUP_READY_TO_BOOT) && !EFI_ERROR(r.Status))
      return r.Event;
  return nullptr;
}

size_t ReadyToBootPlatform::SignalReadyToBoot() {
  return Firmware().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
}

}  // namespace sim::mtrr
