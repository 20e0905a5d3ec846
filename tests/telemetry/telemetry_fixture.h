// Boards for the telemetry tests: the record sources (hand-off blocks, adapter blocks,
// firmware images) written from their documented layouts, a boot that returns the PTDT as the
// OS finds it, and a board with the driver loaded for calling its routines one at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/entry.h"
#include "driver/core/module_state.h"
#include "sim/firmware/variables_model.h"
#include "sim/protocols/acpi_tables.h"
#include "sim/protocols/adapter_information.h"
#include "sim/protocols/firmware_management.h"
#include "sim/report/ptdt_decode.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "sim/scenario/platform_setup.h"
#include "tests/documented.h"

namespace telemetry_test {

using Bytes = std::vector<uint8_t>;

inline uint64_t Le(const Bytes &b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | b.at(at + i);
  return v;
}
inline void PutLe(Bytes &b, size_t at, uint64_t v, size_t width) {
  if (b.size() < at + width) b.resize(at + width, 0);
  for (size_t i = 0; i < width; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline Bytes GuidBytes(const EFI_GUID &g) {
  Bytes b(16);
  std::memcpy(b.data(), &g, 16);
  return b;
}
inline Bytes Ucs2(const std::u16string &text) {
  Bytes b;
  for (char16_t c : text) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
  b.insert(b.end(), {0, 0});
  return b;
}

// A source element: 40 body bytes, then the name in UCS-2 with its NUL.
inline Bytes ItemElement(const std::u16string &name, Bytes body = {}) {
  body.resize(40, 0);
  const Bytes n = Ucs2(name);
  body.insert(body.end(), n.begin(), n.end());
  return body;
}

// A telemetry hand-off block's data: a 26-byte prefix whose u16 at offset 2 is L (prefix and
// element together, unless given), then the element.
inline Bytes TelemetryHobData(const Bytes &element, std::optional<uint16_t> length = {}) {
  Bytes data(26, 0);
  PutLe(data, 2, length.value_or(uint16_t(26 + element.size())), 2);
  data.insert(data.end(), element.begin(), element.end());
  return data;
}

// An item information block: bytes 0-1 unused, the u16 count, the elements back to back.
inline sim::AdapterBlockSpec ItemBlock(const std::vector<Bytes> &elements,
                                       std::optional<uint16_t> count = {}, size_t padding = 0) {
  sim::AdapterBlockSpec b;
  b.type = documented::ItemInfoType;
  b.bytes = {0, 0};
  PutLe(b.bytes, 2, count.value_or(uint16_t(elements.size())), 2);
  for (const Bytes &e : elements) b.bytes.insert(b.bytes.end(), e.begin(), e.end());
  b.bytes.resize(b.bytes.size() + padding, 0);
  return b;
}

// A device information block: byte 3 the health flag, bytes 4-19 a GUID (the type's unless
// given), the device data from byte 28.
inline sim::AdapterBlockSpec DeviceBlock(const EFI_GUID &type, bool healthy, const Bytes &data,
                                         std::optional<EFI_GUID> guid = {}) {
  sim::AdapterBlockSpec b;
  b.type = type;
  b.bytes.assign(28, 0);
  b.bytes[3] = healthy ? 1 : 0;
  const Bytes g = GuidBytes(guid.value_or(type));
  std::copy(g.begin(), g.end(), b.bytes.begin() + 4);
  b.bytes.insert(b.bytes.end(), data.begin(), data.end());
  return b;
}

// Board-health device data: the 19 bytes of the boot-time stamp, the producer's own bytes,
// the 32-byte placeholder.
inline Bytes BoardHealthData(const Bytes &own = {}) {
  Bytes d(19, 0);
  d.insert(d.end(), own.begin(), own.end());
  d.resize(d.size() + 32, 0);
  return d;
}

// PciRoot(0x0)/Pci(device,function) and the end node.
inline Bytes PciRootPath(uint8_t device, uint8_t function) {
  return {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41,     0x03,   0x0A, 0x00, 0x00, 0x00,
          0x00, 0x01, 0x01, 0x06, 0x00, function, device, 0x7F, 0xFF, 0x04, 0x00};
}

inline void AddAdapter(sim::ScenarioBuilder &b, std::vector<sim::AdapterBlockSpec> blocks,
                       std::optional<Bytes> path = PciRootPath(0x1F, 0)) {
  sim::AdapterSpec a;
  a.name = "adapter " + std::to_string(b.Section<sim::AdaptersSpec>().adapters.size());
  a.devicePath = std::move(path);
  for (const auto &block : blocks) a.supportedTypes.push_back(block.type);
  a.blocks = std::move(blocks);
  b.Section<sim::AdaptersSpec>().adapters.push_back(std::move(a));
}

// An EFI_TIME as the "LastUpdateTime" variable holds it.
inline Bytes EfiTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                     uint8_t second) {
  Bytes t(16, 0);
  PutLe(t, 0, year, 2);
  t[2] = month;
  t[3] = day;
  t[4] = hour;
  t[5] = minute;
  t[6] = second;
  PutLe(t, 12, 0x7FF, 2);  // time zone unspecified
  return t;
}

constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kHwErr = kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD;

// A firmware-management instance with one image; its "LastUpdateTime" when given.
inline void AddImage(sim::ScenarioBuilder &b, const EFI_GUID &typeId,
                     std::optional<Bytes> lastUpdate = {}) {
  sim::FirmwareImageSpec image;
  image.name = "image";
  image.imageTypeIds = {typeId};
  image.packageVersionName = u"1.0";
  b.Section<sim::FirmwareImagesSpec>().images.push_back(image);
  if (lastUpdate) b.Variable(u"LastUpdateTime", typeId, kNvBsRt, *lastUpdate);
}

// "MotherBoardHealth": the average, the count, six bytes kept as they are.
inline Bytes HealthData(uint64_t average, uint16_t count, uint8_t rest = 0) {
  Bytes d(16, rest);
  PutLe(d, 0, average, 8);
  PutLe(d, 8, count, 2);
  return d;
}

// One boot, and the PTDT the OS finds after it (empty when there is none).
struct Boot {
  sim::BootResult Result;
  Bytes Ptdt;
  sim::report::PtdtTable Table;
};
inline Boot RunTelemetry(const sim::Scenario &s, const sim::BootOptions &options = {}) {
  Boot boot{sim::RunBoot(s, options), {}, {}};
  if (const sim::AcpiTableImage *t = boot.Result.Log<sim::AcpiLog>().Find("PTDT"))
    boot.Ptdt = t->Bytes;
  boot.Table = sim::report::DecodePtdt(boot.Ptdt);
  return boot;
}

inline std::optional<sim::Variable> FindVariable(const sim::BootResult &r,
                                                 const std::u16string &name, const EFI_GUID &g) {
  for (const sim::Variable &v : r.Log<sim::VariableLog>().After)
    if (v.Name == name && GuidEqual(v.Guid, g)) return v;
  return std::nullopt;
}

// The "HwErrRec" variables the boot left, in store order.
inline std::vector<std::u16string> HwErrRecNames(const sim::BootResult &r) {
  std::vector<std::u16string> names;
  for (const sim::Variable &v : r.Log<sim::VariableLog>().After)
    if (GuidEqual(v.Guid, documented::HardwareErrorVariable)) names.push_back(v.Name);
  return names;
}

inline uint8_t ByteSum(const Bytes &b) {
  uint8_t s = 0;
  for (uint8_t x : b) s = uint8_t(s + x);
  return s;
}

// A board with the driver loaded, as the boot runner loads it, for calling telemetry routines
// directly. Phases are not run; the test calls what it needs.
class DriverOnBoard {
 public:
  explicit DriverOnBoard(sim::Scenario scenario) : scenario_(std::move(scenario)) {
    platform_ = std::make_unique<sim::Platform>(scenario_, options_, result_);
    binding_ = std::make_unique<sim::ProcessorBinding>(platform_->Board().Bsp());
    DriverModuleReset();
    Firmware().SetPhase("entry");
    sim::CallImageEntry(PlatformDriverEntry, Firmware().ImageHandle(), Firmware().SystemTable());
    Firmware().SetPhase("test");
  }
  ~DriverOnBoard() {
    DriverModuleReset();
    binding_.reset();
  }
  sim::Firmware &Firmware() { return platform_->Services(); }
  sim::BootContext &Context() { return platform_->Context(); }
  template <class T>
  T &Model() {
    return *platform_->Context().Find<T>();
  }
  // The pool blocks held now, of boot-services data.
  size_t PoolBlocksHeld() { return Firmware().HeldBlocks().size(); }

 private:
  sim::Scenario scenario_;
  sim::BootOptions options_;
  sim::BootResult result_;
  std::unique_ptr<sim::Platform> platform_;
  std::unique_ptr<sim::ProcessorBinding> binding_;
};

}  // namespace telemetry_test
