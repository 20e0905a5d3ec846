// A simulated boot of the reference board and the forms of its report: the boot alone, the
// boot with its soak line (what `boot --summary` does per boot), and the JSON and text
// reports of a finished boot. A soak of 10,000 boots with --summary must stay under a
// minute on one core: BM_BootWithSummary under 6 ms.
#include <benchmark/benchmark.h>

#include <sstream>

#include "sim/report/boot_report.h"
#include "sim/report/boot_summary.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"

namespace {

void BM_Boot(benchmark::State &state) {
  const sim::Scenario scenario = sim::ReferenceScenario();
  for (auto _ : state) benchmark::DoNotOptimize(sim::RunBoot(scenario));
}
BENCHMARK(BM_Boot)->Unit(benchmark::kMicrosecond);

// Boots sharing NVRAM in memory, as `--boots N --summary` runs them.
void BM_BootWithSummary(benchmark::State &state) {
  const sim::Scenario scenario = sim::ReferenceScenario();
  std::ostringstream out;
  sim::report::BootSummaryWriter lines(out);
  sim::BootOptions options;
  for (auto _ : state) {
    const sim::BootResult r = sim::RunBoot(scenario, options);
    options.Nvram = sim::NvramAfter(r);
    ++options.BootNumber;
    lines.Add(r);
    out.str("");
  }
}
BENCHMARK(BM_BootWithSummary)->Unit(benchmark::kMicrosecond);

void BM_BootReportJson(benchmark::State &state) {
  const sim::BootResult boot = sim::RunBoot(sim::ReferenceScenario());
  std::ostringstream out;
  sim::report::BootReportJsonWriter json(out);
  for (auto _ : state) {
    json.Add(boot);
    out.str("");
  }
}
BENCHMARK(BM_BootReportJson)->Unit(benchmark::kMicrosecond);

// The JSON tree alone, built and dropped: what the JSON and the text report share.
void BM_BootReportTree(benchmark::State &state) {
  const sim::BootResult boot = sim::RunBoot(sim::ReferenceScenario());
  for (auto _ : state) benchmark::DoNotOptimize(sim::report::BootReportJson(boot));
}
BENCHMARK(BM_BootReportTree)->Unit(benchmark::kMicrosecond);

void BM_BootReportText(benchmark::State &state) {
  const sim::BootResult boot = sim::RunBoot(sim::ReferenceScenario());
  for (auto _ : state) benchmark::DoNotOptimize(sim::report::BootReportText(boot, 1));
}
BENCHMARK(BM_BootReportText)->Unit(benchmark::kMicrosecond);

}  // namespace
