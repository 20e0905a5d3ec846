// The NVRAM file loader on files of many small variables: every entry is checked against
// the store's rules and for duplicates, which must stay near linear in the number of
// variables.
#include <benchmark/benchmark.h>

#include <string>

#include "sim/firmware/firmware.h"
#include "sim/firmware/nvram.h"

namespace {

std::string FileOf(int count) {
  std::string text = R"({"format": "platinit-nvram", "version": 1, "variables": [)";
  for (int i = 0; i < count; ++i)
    text += std::string(i ? "," : "") + R"({"name": "Var)" + std::to_string(i) +
            R"(", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 3, "data": "01"})";
  return text + "]}";
}

void BM_NvramLoad(benchmark::State &state) {
  const std::string text = FileOf(int(state.range(0)));
  sim::VariableLimits limits;
  limits.TotalStorage = 1ull << 30;
  for (auto _ : state) benchmark::DoNotOptimize(sim::NvramFromText(text, limits));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NvramLoad)->RangeMultiplier(4)->Range(1250, 20000)->Complexity();

}  // namespace
