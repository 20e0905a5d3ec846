// Every telemetry reader on arbitrary bytes: the adapter information blocks (an item block and
// a device block of a type the input picks), a firmware image's descriptors, the variables
// read back ("LastUpdateTime", an earlier "HwErrRec0000", "MotherBoardHealth") in a whole
// boot, then the readers of an installed table (the hardware-error writer, the boot-time
// stamp, the FBPT look-up and the report's decoder) on a table and an FPDT of the input's own,
// each in a block of exactly its size.
//
// Input: byte 0 picks the device type (bits 0-1), whether the device block is healthy (bit 2)
// and the descriptor count (bits 3-7); then seven pieces, each a u16 length (little-endian)
// and that many bytes: item block, device block, descriptors, LastUpdateTime, HwErrRec0000,
// MotherBoardHealth, table, FPDT. A missing piece is empty.
//
// The boot must pass without a fault or a leak, and the table the OS finds must have a right
// checksum and records that walk to its end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/core/entry.h"
#include "driver/core/module_state.h"
#include "driver/telemetry/boot_health.h"
#include "driver/telemetry/hw_err_records.h"
#include "driver/telemetry/telemetry.h"
#include "sim/firmware/guid_text.h"
#include "sim/protocols/acpi_tables.h"
#include "sim/protocols/adapter_information.h"
#include "sim/protocols/firmware_management.h"
#include "sim/protocols/smbios.h"
#include "sim/report/ptdt_decode.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "sim/scenario/platform_setup.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "telemetry fuzz: %s\n", what);
  std::abort();
}

EFI_GUID G(const char *text) {
  return *sim::GuidFromString(text);
}

struct Input {
  const uint8_t *data;
  size_t size, at = 1;
  Bytes Piece() {
    if (at + 2 > size) return {};
    const size_t length = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    at += 2;
    Bytes piece(data + at, data + at + length);
    at += length;
    return piece;
  }
};

// A copy in a block of exactly its size, so that a read past it is a sanitizer report.
struct Exact {
  explicit Exact(const Bytes &b)
      : p(static_cast<uint8_t *>(std::malloc(b.empty() ? 1 : b.size()))) {
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
  }
  ~Exact() { std::free(p); }
  uint8_t *p;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const EFI_GUID types[] = {
      G("93A41C2F-A09F-E7C2-AC1F-F2488F03EEC3"), G("A30DFF09-56BF-4622-A9E7-399B0A79E7C7"),
      G("46B29808-06F0-4CA0-9F92-5C4967829278"), G("24721FC5-2760-4391-AA5A-5C0324BE9419")};
  const EFI_GUID item = G("13A83EC2-26CF-8F3E-EEA0-366EE2192F1B");
  const EFI_GUID hwErr = G("414E6BDD-E47B-47CC-B244-BB61020CF516");
  const EFI_GUID imageType = G("5C2E5F4C-2D25-4C7E-8F0A-1A2B3C4D5E6F");
  const EFI_GUID health = G("EA1FCAEE-3A77-4BB8-9B98-518E75D29A99");
  Input in{data, size};
  const Bytes itemBlock = in.Piece(), deviceBlock = in.Piece(), descriptors = in.Piece(),
              lastUpdate = in.Piece(), earlier = in.Piece(), healthData = in.Piece(),
              table = in.Piece(), fpdt = in.Piece();

  sim::ScenarioBuilder b;
  Bytes system = {1, 0x1B};
  system.resize(0x1B, 0x33);
  system.insert(system.end(), {0, 0});
  b.Section<sim::SmbiosSpec>().records = {system};
  sim::AdapterSpec adapter;
  adapter.devicePath = Bytes{0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x7F, 0xFF, 0x04, 0x00};
  adapter.blocks = {{item, itemBlock, std::nullopt},
                    {types[data[0] & 3], deviceBlock, std::nullopt}};
  adapter.supportedTypes = {item, types[data[0] & 3]};
  b.Section<sim::AdaptersSpec>().adapters = {adapter};
  sim::FirmwareImageSpec image;
  image.descriptorBytes = descriptors;
  image.descriptorCount = uint8_t(data[0] >> 3);
  b.Section<sim::FirmwareImagesSpec>().images = {image};
  const uint32_t nvBsRt = 7;
  if (!lastUpdate.empty()) b.Variable(u"LastUpdateTime", imageType, nvBsRt, lastUpdate);
  if (!earlier.empty()) b.Variable(u"HwErrRec0000", hwErr, nvBsRt | 8, earlier);
  if (!healthData.empty()) b.Variable(u"MotherBoardHealth", health, nvBsRt, healthData);
  const sim::Scenario scenario = b.Build();

  const sim::BootResult r = sim::RunBoot(scenario);
  if (!r.Passed()) Fail(r.Faults.front().c_str());
  // The board-health buffer stays by design; nothing else may.
  for (const auto &block : r.PoolHeldAtEnd())
    if (block.Type == EfiBootServicesData) Fail("a pool block left over");
  const sim::AcpiTableImage *ptdt = r.Log<sim::AcpiLog>().Find("PTDT");
  if (ptdt == nullptr) Fail("no PTDT");
  uint8_t sum = 0;
  for (uint8_t byte : ptdt->Bytes) sum = uint8_t(sum + byte);
  if (sum != 0) Fail("the PTDT's checksum is wrong");
  const sim::report::PtdtTable decoded = sim::report::DecodePtdt(ptdt->Bytes);
  if (!decoded.WalkEnd.empty()) Fail("the PTDT's records do not walk to its end");
  for (const auto &record : decoded.Records)
    if (!record.Damage.empty()) Fail("a damaged record in the PTDT");

  // The readers of an installed table, on the input's table, with the driver loaded.
  sim::BootOptions options;
  sim::BootResult result;
  {
    sim::Platform platform(scenario, options, result);
    sim::ProcessorBinding bind(platform.Board().Bsp());
    DriverModuleReset();
    sim::CallImageEntry(PlatformDriverEntry, platform.Services().ImageHandle(),
                        platform.Services().SystemTable());
    Exact t(table), f(fpdt), fbpt(healthData);
    auto *header = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(t.p);
    const bool whole =
        table.size() >= sizeof(EFI_ACPI_DESCRIPTION_HEADER) && header->Length <= table.size();
    // Readers are handed tables whose Length the memory holds, as firmware installs them.
    if (whole) {
      WriteHwErrRecords(header);
      if (healthData.size() >= 40) StampBoardHealthRecord(header, fbpt.p, MotherBoardHealthData{});
    }
    // The FBPT pointers of the input's FPDT lead to the input's "MotherBoardHealth" bytes:
    // the look-up is what is under test, not memory at random addresses.
    if (fpdt.size() >= sizeof(EFI_ACPI_DESCRIPTION_HEADER) &&
        reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(f.p)->Length <= fpdt.size()) {
      for (size_t at = 36; at + 16 <= fpdt.size() && f.p[at + 2] >= 4; at += f.p[at + 2]) {
        if (f.p[at] != 0 || f.p[at + 1] != 0) continue;
        const uint64_t address = reinterpret_cast<uintptr_t>(healthData.empty() ? nullptr : fbpt.p);
        std::memcpy(f.p + at + 8, &address, sizeof(address));
      }
      const UINT8 *found = FindFbpt(reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(f.p));
      if (found != nullptr && found != fbpt.p) Fail("an FBPT the FPDT does not point to");
    }
    (void)sim::report::DecodePtdt(table);
    DriverModuleReset();
    if (!platform.Board().Faults().empty()) Fail(platform.Board().Faults().front().c_str());
  }
  return 0;
}
