// MTRR engine: ApplyMemoryType and ComputeReadyToBootMtrrs on the reference board's registers
// and on adversarial maps (many small ranges of mixed types), with the scratch each map asks
// the layout search for and the stack the Ready-to-Boot computation uses.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/mtrr/attribute_programming.h"
#include "driver/mtrr/layout_search.h"
#include "driver/mtrr/ready_to_boot.h"
#include "sim/machine/mtrr_model.h"
#include "sim/mtrr/ready_to_boot_platform.h"
#include "sim/mtrr/settings_image.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr unsigned kWidth = 39;

sim::MtrrPair Pair(uint64_t base, uint64_t length, uint64_t type) {
  const uint64_t frame = ((1ull << kWidth) - 1) & ~0xFFFull;
  return {(base & frame) | type, (~(length - 1) & frame) | 0x800};
}

// The reference board at Ready to Boot.
sim::mtrr::ReadyToBootScenario Reference() {
  sim::mtrr::ReadyToBootScenario s;
  s.AddressWidth = kWidth;
  s.Vcnt = 10;
  s.DefType = 0xC00;
  s.Variable = {Pair(0, 2 * GiB, 6), Pair(4 * GiB, 4 * GiB, 6), Pair(8 * GiB, 2 * GiB, 6),
                Pair(0xFF000000, 16 * MiB, 5), Pair(0xC0000000, 256 * MiB, 1)};
  s.GraphicsAperture = 0xC0000000;
  s.UpperMemoryLimit = 10 * GiB;
  return s;
}

// `count` registers of small aligned blocks of WB, WT and UC overlapping at random inside
// [4 GiB, 5 GiB): their overlay is a map of dozens of short elements with unaligned edges.
sim::mtrr::ReadyToBootScenario Adversarial(uint64_t seed, unsigned count = 24) {
  std::mt19937_64 rng(seed);
  sim::mtrr::ReadyToBootScenario s;
  s.AddressWidth = kWidth;
  s.Vcnt = 32;
  s.DefType = 0xC00;
  s.Variable.push_back(Pair(0, 2 * GiB, 6));
  const uint64_t types[] = {6, 6, 4, 0};
  for (unsigned i = 1; i < count; ++i) {
    const unsigned bits = 12 + unsigned(rng() % 13);  // 4 KiB .. 16 MiB
    const uint64_t base = 4 * GiB + ((rng() % GiB) >> bits << bits);
    s.Variable.push_back(Pair(base, 1ull << bits, types[rng() % 4]));
  }
  s.UpperMemoryLimit = 8 * GiB;
  return s;
}

// The settings value a capture of the scenario's processors gives.
MtrrSettings SettingsOf(const sim::mtrr::ReadyToBootScenario &s) {
  sim::MtrrRegisterImage registers;
  registers.DefType = s.DefType;
  registers.Fixed = s.Fixed;
  registers.Variable = s.Variable;
  return sim::mtrr::SettingsFromImage(registers);
}

// The scratch the layout search asks for on this call (0 when it plans no block).
uint64_t ScratchAsked(MtrrSettings settings, const TypedRange &request) {
  uint64_t size = 0;
  return ApplyMemoryTypeRequests(&settings, nullptr, &size, &request, 1) == EFI_BUFFER_TOO_SMALL
             ? size
             : 0;
}

void BM_ApplyMemoryType_Reference(benchmark::State &state) {
  sim::mtrr::ReadyToBootPlatform platform(Reference());
  const MtrrSettings captured = SettingsOf(Reference());
  const TypedRange request = {0xC0000000, 256 * MiB, 0};  // the aperture retype
  for (auto _ : state) {
    MtrrSettings settings = captured;
    benchmark::DoNotOptimize(
        ApplyMemoryType(&settings, request.Base, request.Length, request.Type));
    benchmark::ClobberMemory();
  }
  state.counters["scratch_bytes"] = double(ScratchAsked(captured, request));
}
BENCHMARK(BM_ApplyMemoryType_Reference)->Repetitions(5)->DisplayAggregatesOnly(true);

// Argument: registers per map.
void BM_ApplyMemoryType_Adversarial(benchmark::State &state) {
  std::vector<sim::mtrr::ReadyToBootScenario> maps;
  for (uint64_t seed = 1; seed <= 16; ++seed)
    maps.push_back(Adversarial(seed, unsigned(state.range(0))));
  sim::mtrr::ReadyToBootPlatform platform(maps[0]);
  std::vector<MtrrSettings> settings;
  std::vector<TypedRange> requests;
  std::mt19937_64 rng(99);
  uint64_t largest = 0;
  for (const auto &m : maps) {
    settings.push_back(SettingsOf(m));
    const uint64_t base = 4 * GiB + (rng() % 1024) * MiB + (rng() % 256) * 0x1000;
    requests.push_back({base, (1 + rng() % 4096) * 0x1000, (rng() & 1) ? 6u : 0u});
    largest = std::max(largest, ScratchAsked(settings.back(), requests.back()));
  }
  size_t i = 0, refused = 0;
  for (auto _ : state) {
    MtrrSettings s = settings[i];
    const EFI_STATUS status =
        ApplyMemoryType(&s, requests[i].Base, requests[i].Length, requests[i].Type);
    refused += EFI_ERROR(status) ? 1 : 0;
    benchmark::DoNotOptimize(s);
    i = (i + 1) % settings.size();
  }
  state.counters["scratch_bytes"] = double(largest);
  state.counters["refused_share"] = double(refused) / double(state.iterations());
}
BENCHMARK(BM_ApplyMemoryType_Adversarial)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

// Maps of `elements` short elements of UC, WT and WB with 4 KiB edges from 1 GiB on, UC
// elsewhere, that the layout search can take whole (no block over 255 vertices). Empty when
// none of the first attempts gives such a map.
std::vector<std::vector<TypedRange>> ShortElementMaps(int elements, size_t count = 16) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<TypedRange>> maps;
  const MemoryType types[] = {0, 4, 6};
  for (int attempt = 0; attempt < 2000 && maps.size() < count; ++attempt) {
    std::vector<TypedRange> map = {{0, GiB, 0}};
    uint64_t at = GiB;
    for (int i = 0; i < elements; ++i) {
      const uint64_t length = (1 + rng() % 255) * 0x1000;
      map.push_back({at, length, types[rng() % 3]});
      at += length;
    }
    map.push_back({at, (1ull << kWidth) - at, 0});
    uint64_t size = 0;
    uint32_t listed = 0;
    std::vector<TypedRange> copy = map;
    TypedRange list[64];
    // Keep maps whose every block the search can take (at most 255 vertices).
    if (PlanVariableRegisters(0, 1ull << (kWidth - 1), copy.data(), copy.size(), nullptr, &size,
                              list, 64, &listed) == EFI_BUFFER_TOO_SMALL &&
        size <= LayoutScratchSize(kMaxLayoutVertices))
      maps.push_back(map);
  }
  return maps;
}

// The layout search alone over `maps`, with room for any block and a list of `capacity`
// registers.
void RunPlanVariableRegisters(benchmark::State &state,
                              const std::vector<std::vector<TypedRange>> &maps,
                              uint32_t capacity = 64) {
  if (maps.empty()) {
    state.SkipWithError("no map of this many elements fits the layout search");
    return;
  }
  std::vector<uint8_t> scratch(LayoutScratchSize(kMaxLayoutVertices));
  std::vector<TypedRange> list(capacity);
  uint64_t largest = 0;
  for (auto map : maps) {
    uint64_t size = 0;
    uint32_t count = 0;
    if (PlanVariableRegisters(0, 1ull << (kWidth - 1), map.data(), map.size(), nullptr, &size,
                              list.data(), capacity, &count) == EFI_BUFFER_TOO_SMALL)
      largest = std::max(largest, size);
  }
  size_t i = 0, refused = 0;
  uint32_t most = 0;
  for (auto _ : state) {
    std::vector<TypedRange> map = maps[i];
    uint64_t size = scratch.size();
    uint32_t count = 0;
    refused +=
        EFI_ERROR(PlanVariableRegisters(0, 1ull << (kWidth - 1), map.data(), map.size(),
                                        scratch.data(), &size, list.data(), capacity, &count));
    most = std::max(most, count);
    benchmark::DoNotOptimize(list.data());
    i = (i + 1) % maps.size();
  }
  state.counters["scratch_bytes"] = double(largest);
  state.counters["refused_share"] = double(refused) / double(state.iterations());
  state.counters["most_registers"] = double(most);
}

// The layout search alone on maps of 24 short elements (the largest blocks have over 112
// vertices, more than the driver's 16 KiB buffer holds).
void BM_PlanVariableRegisters_Adversarial(benchmark::State &state) {
  RunPlanVariableRegisters(state, ShortElementMaps(24));
}
BENCHMARK(BM_PlanVariableRegisters_Adversarial)->Repetitions(5)->DisplayAggregatesOnly(true);

// Argument: short elements per map, for the curve of planning cost against the number of
// ranges. The list has room for any plan of these maps (the largest take about 120 registers).
void BM_PlanVariableRegisters_Elements(benchmark::State &state) {
  RunPlanVariableRegisters(state, ShortElementMaps(int(state.range(0))), 512);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PlanVariableRegisters_Elements)
    ->Name("MtrrPlan/elements")
    ->DenseRange(1, 8, 1)
    ->DenseRange(12, 32, 4)
    ->DenseRange(40, 64, 8);

void RunReadyToBootMtrrs(benchmark::State &state,
                         const std::vector<sim::mtrr::ReadyToBootScenario> &maps) {
  size_t i = 0, refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto platform = std::make_unique<sim::mtrr::ReadyToBootPlatform>(maps[i]);
    state.ResumeTiming();
    MtrrSettings image;
    refused += EFI_ERROR(ComputeReadyToBootMtrrs(&image)) ? 1 : 0;
    benchmark::DoNotOptimize(image);
    state.PauseTiming();
    platform.reset();
    i = (i + 1) % maps.size();
    state.ResumeTiming();
  }
  state.counters["refused_share"] = double(refused) / double(state.iterations());
}

void BM_ComputeReadyToBootMtrrs_Reference(benchmark::State &state) {
  RunReadyToBootMtrrs(state, {Reference()});
}
BENCHMARK(BM_ComputeReadyToBootMtrrs_Reference)->Repetitions(5)->DisplayAggregatesOnly(true);

// Argument: registers per map.
void BM_ComputeReadyToBootMtrrs_Adversarial(benchmark::State &state) {
  std::vector<sim::mtrr::ReadyToBootScenario> maps;
  for (uint64_t seed = 1; seed <= 16; ++seed)
    maps.push_back(Adversarial(seed, unsigned(state.range(0))));
  RunReadyToBootMtrrs(state, maps);
}
BENCHMARK(BM_ComputeReadyToBootMtrrs_Adversarial)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

// Deepest stack of the Ready-to-Boot handler, measured by painting: the handler runs on a
// thread whose stack, below the calling frame, is filled with a pattern just before the call;
// the lowest overwritten byte marks the depth. Host figure: it includes the simulated
// instruction layer under the driver (the image executes single instructions there).
constexpr size_t kPaintedStack = 1 << 20;
constexpr uint8_t kPaint = 0xA5;

struct StackRun {
  std::vector<sim::mtrr::ReadyToBootScenario> Maps;
  uint8_t *Bottom = nullptr;
  size_t Deepest = 0;
};

__attribute__((noinline)) void PaintAndRun(StackRun &run) {
  volatile uint8_t marker = 0;
  uint8_t *top = const_cast<uint8_t *>(&marker) - 256;  // clear of this frame
  for (volatile uint8_t *p = run.Bottom; p < top; ++p) *p = kPaint;
  OnReadyToBootMtrrs(reinterpret_cast<EFI_EVENT>(1), nullptr);
  uint8_t *lowest = run.Bottom;
  while (lowest < top && *lowest == kPaint) ++lowest;
  run.Deepest = std::max(run.Deepest, size_t(const_cast<uint8_t *>(&marker) - lowest));
}

void *RunOnPaintedStack(void *arg) {
  auto *run = static_cast<StackRun *>(arg);
  for (const auto &m : run->Maps) {
    sim::mtrr::ReadyToBootPlatform platform(m);
    PaintAndRun(*run);
  }
  return nullptr;
}

size_t MeasureHandlerStack(const std::vector<sim::mtrr::ReadyToBootScenario> &maps) {
  std::vector<uint8_t> stack(kPaintedStack);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack.data(), stack.size());
  StackRun run{maps, stack.data(), 0};
  pthread_t thread;
  pthread_create(&thread, &attr, RunOnPaintedStack, &run);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return run.Deepest;
}

void BM_ReadyToBootHandlerStack(benchmark::State &state) {
  std::vector<sim::mtrr::ReadyToBootScenario> maps = {Reference()};
  for (uint64_t seed = 1; seed <= 16; ++seed)
    for (unsigned count : {8u, 16u, 32u}) maps.push_back(Adversarial(seed, count));
  size_t deepest = 0;
  for (auto _ : state) deepest = std::max(deepest, MeasureHandlerStack(maps));
  state.counters["stack_bytes"] = double(deepest);
}
BENCHMARK(BM_ReadyToBootHandlerStack)->Iterations(1);

}  // namespace
