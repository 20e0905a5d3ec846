// The Ready-to-Boot telemetry sequence (OnReadyToBootTelemetry: both collector passes, the
// table's installation, the deletion walk and the first hardware-error run) in host time, on
// the reference board and on the reference board with 64 adapters. Each iteration replaces the
// table the previous one installed (an UninstallAcpiTable more than a boot makes) and starts
// the writer's first run afresh.
#include <benchmark/benchmark.h>

#include <memory>

#include "driver/core/context.h"
#include "driver/core/entry.h"
#include "driver/core/module_state.h"
#include "driver/telemetry/health_record_buffer.h"
#include "driver/telemetry/telemetry.h"
#include "driver/telemetry/telemetry_state.h"
#include "sim/firmware/guid_text.h"
#include "sim/protocols/adapter_information.h"
#include "sim/scenario/platform_setup.h"
#include "sim/scenario/scenario.h"

namespace {

sim::Scenario WithAdapters(unsigned total) {
  sim::Scenario s = sim::ReferenceScenario();
  auto &adapters = s.ModelSpec<sim::AdaptersSpec>().adapters;
  const char *types[] = {"A30DFF09-56BF-4622-A9E7-399B0A79E7C7",
                         "46B29808-06F0-4CA0-9F92-5C4967829278",
                         "24721FC5-2760-4391-AA5A-5C0324BE9419"};
  for (unsigned i = unsigned(adapters.size()); i < total; ++i) {
    sim::AdapterSpec a;
    a.name = "adapter";
    a.devicePath = {0x01, 0x01, 0x06, 0x00, uint8_t(i & 7), uint8_t(i >> 3),
                    0x7F, 0xFF, 0x04, 0x00};
    const EFI_GUID type = *sim::GuidFromString(types[i % 3]);
    std::vector<uint8_t> block(28 + 16, uint8_t(i));
    block[3] = i % 16 == 0 ? 0 : 1;  // one in 16 faulty
    std::memcpy(&block[4], &type, sizeof type);
    a.blocks = {{type, block, std::nullopt}};
    a.supportedTypes = {type};
    adapters.push_back(a);
  }
  return s;
}

void RunReadyToBootTelemetry(benchmark::State &state, const sim::Scenario &scenario) {
  sim::BootOptions options;
  sim::BootResult result;
  auto platform = std::make_unique<sim::Platform>(scenario, options, result);
  sim::ProcessorBinding bind(platform->Board().Bsp());
  DriverModuleReset();
  sim::Firmware &fw = platform->Services();
  sim::CallImageEntry(PlatformDriverEntry, fw.ImageHandle(), fw.SystemTable());
  EFI_BOOT_SERVICES *bs = fw.BootServices();
  for (auto _ : state) {
    EFI_EVENT event = nullptr;
    bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBootTelemetry, nullptr, &event);
    gTelemetry.ErrorRecordFirstPass = 1;
    if (HealthRecordBuffer != nullptr) bs->FreePool(HealthRecordBuffer);
    HealthRecordBuffer = nullptr;
    const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
    OnReadyToBootTelemetry(event, nullptr);
    bs->RestoreTPL(old);
  }
  DriverModuleReset();
}

void BM_ReadyToBootTelemetry_Reference(benchmark::State &state) {
  RunReadyToBootTelemetry(state, sim::ReferenceScenario());
}
BENCHMARK(BM_ReadyToBootTelemetry_Reference)->Unit(benchmark::kMicrosecond);

void BM_ReadyToBootTelemetry_64Adapters(benchmark::State &state) {
  RunReadyToBootTelemetry(state, WithAdapters(64));
}
BENCHMARK(BM_ReadyToBootTelemetry_64Adapters)->Unit(benchmark::kMicrosecond);

}  // namespace
