// Host time of a simulated boot of the reference board with what the End-of-DXE hooks add:
// its TPM 2.0 and event log (the driver's measurement hashed with SHA-1 and SHA-256, both
// banks extended, the crypto-agile log written and handed over as `boot --tcg-log` writes
// it), against the same board without a TPM; and the boot with a resume from S3 replaying the
// boot script.
#include <benchmark/benchmark.h>

#include "sim/protocols/s3_save_state.h"
#include "sim/protocols/tcg2.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

void BootWith(benchmark::State &state, const sim::Scenario &scenario) {
  size_t logBytes = 0;
  for (auto _ : state) {
    const sim::BootResult r = sim::RunBoot(scenario);
    if (!r.Passed()) state.SkipWithError("the boot had a driver fault");
    std::vector<uint8_t> log = r.Log<sim::Tcg2Log>().Bytes;
    logBytes = log.size();
    benchmark::DoNotOptimize(log.data());
  }
  state.counters["log_bytes"] = double(logBytes);
}

void BM_BootWithTpmLog(benchmark::State &state) {
  BootWith(state, sim::ReferenceScenario());
}
BENCHMARK(BM_BootWithTpmLog)->Unit(benchmark::kMicrosecond);

void BM_BootWithoutTpm(benchmark::State &state) {
  sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
  b.Section<sim::Tcg2Spec>().present = false;
  BootWith(state, b.Build());
}
BENCHMARK(BM_BootWithoutTpm)->Unit(benchmark::kMicrosecond);

void BM_BootWithS3Resume(benchmark::State &state) {
  sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
  b.Section<sim::S3SaveStateSpec>().resume = true;
  BootWith(state, b.Build());
}
BENCHMARK(BM_BootWithS3Resume)->Unit(benchmark::kMicrosecond);

}  // namespace
