// Cost against size, for the curves of docs/performance.md:
//   PrintLength/<who>/literal/<n>: a format of n characters of literal text, no conversion;
//   PrintLength/<who>/string/<n>: "%a" (host "%s") with a string of n characters;
//     <who> is Engine (PrintFormatFlags, 8-bit output) or Snprintf (the host's), both into
//     the same 8 KiB buffer;
//   Boot/processors/<n>: one simulated boot of the reference board with n processors.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/text/print.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

constexpr size_t kPrintBuffer = 8192;

// Formats and strings are built before the timed loop and read through a volatile pointer,
// so that no call is folded with a known text.
struct PrintInput {
  std::string Format;
  std::string Argument;
};

PrintInput LiteralInput(size_t n) {
  return {std::string(n, 'x'), {}};
}

PrintInput EngineStringInput(size_t n) {
  return {"%a", std::string(n, 'x')};
}

PrintInput HostStringInput(size_t n) {
  return {"%s", std::string(n, 'x')};
}

void EnginePrint(char *buffer, const char *format, const char *argument) {
  PrintFormatFlags(buffer, kPrintBuffer, 0, format, argument);
}

// The literal rows hand snprintf a format that is not a literal, on purpose.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
void HostPrint(char *buffer, const char *format, const char *argument) {
  std::snprintf(buffer, kPrintBuffer, format, argument);
}
#pragma clang diagnostic pop

// Argument: characters of literal text or of the string.
void RunPrintLength(benchmark::State &state, PrintInput (*input)(size_t),
                    void (*print)(char *, const char *, const char *)) {
  const PrintInput in = input(size_t(state.range(0)));
  const char *volatile format = in.Format.c_str();
  const char *volatile argument = in.Argument.c_str();
  std::vector<char> buffer(kPrintBuffer);
  for (auto _ : state) {
    print(buffer.data(), format, argument);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

void LengthSweep(benchmark::internal::Benchmark *b) {
  for (int64_t n = 1; n <= 4096; n *= 2) b->Arg(n);
}

// Argument: processors of the reference board. Building the scenario and the machine is part
// of the boot, as it is for platinit-sim.
void BM_BootProcessors(benchmark::State &state) {
  const sim::Scenario scenario =
      sim::ScenarioBuilder::Reference().Processors(unsigned(state.range(0))).Build();
  bool passed = true;
  for (auto _ : state) {
    const sim::BootResult result = sim::RunBoot(scenario);
    passed = passed && result.Passed();
    benchmark::DoNotOptimize(result.EntryStatus);
  }
  if (!passed) state.SkipWithError("the boot reported driver faults");
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BootProcessors)
    ->Name("Boot/processors")
    ->DenseRange(1, 4, 1)
    ->DenseRange(8, 64, 8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

struct LengthRow {
  const char *Name;
  PrintInput (*Input)(size_t);
  void (*Print)(char *, const char *, const char *);
};
const LengthRow kLengthRows[] = {
    {"PrintLength/Engine/literal", LiteralInput, EnginePrint},
    {"PrintLength/Snprintf/literal", LiteralInput, HostPrint},
    {"PrintLength/Engine/string", EngineStringInput, EnginePrint},
    {"PrintLength/Snprintf/string", HostStringInput, HostPrint},
};

[[maybe_unused]] const bool kLengthSweepRegistered = [] {
  for (const LengthRow &row : kLengthRows)
    benchmark::RegisterBenchmark(row.Name, RunPrintLength, row.Input, row.Print)
        ->Apply(LengthSweep);
  return true;
}();

}  // namespace
