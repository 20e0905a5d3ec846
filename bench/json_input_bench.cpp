// The JSON inputs read whole, on texts of every shape that stresses a reader, at sizes up to
// the 1 MiB input limit (the fitted complexity of each row shows the time linear in size):
//   JsonInput/<kind>/<shape>/<bytes>
//     <kind>: scenario (the scenario loader), nvram (the NVRAM file loader), ready_to_boot
//       (the strict reader at the depth the mtrr command's --ready-to-boot file is read with);
//     <shape>: deep (chains of objects nested to the reader's depth limit, side by side),
//       empty_objects, long_array (of numbers), long_string (one string), many_keys (one
//       object), and for the scenario pci (that many distinct PCI functions) and variables
//       (that many variables filling a store), which the loader checks entry by entry.
// Most shapes are not what the kind accepts: the reader builds the whole value and the
// loader refuses it at the first field it checks, as with a hostile input.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/firmware/firmware.h"
#include "sim/firmware/nvram.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/strict_json.h"

namespace {

// Appends `piece(i)` for i = 0, 1, ... with `separator` between, while the text stays under
// `bytes` less `reserve` (what the caller adds after it).
void Fill(std::string &text, size_t bytes, size_t reserve, const char *separator,
          const std::function<std::string(size_t)> &piece) {
  for (size_t i = 0;; ++i) {
    const std::string next = (i ? separator : "") + piece(i);
    if (text.size() + next.size() + reserve > bytes) return;
    text += next;
  }
}

// Chains of single-member objects, each `depth` deep, in an array under "k".
std::string Deep(size_t bytes, int depth) {
  std::string chain;
  for (int i = 0; i < depth; ++i) chain += "{\"a\":";
  chain += "0" + std::string(size_t(depth), '}');
  std::string text = "{\"k\":[";
  Fill(text, bytes, 2, ",", [&](size_t) { return chain; });
  return text + "]}";
}

std::string EmptyObjects(size_t bytes) {
  std::string text = "{\"k\":[";
  Fill(text, bytes, 2, ",", [](size_t) { return std::string("{}"); });
  return text + "]}";
}

std::string LongArray(size_t bytes) {
  std::string text = "{\"k\":[";
  Fill(text, bytes, 2, ",", [](size_t i) { return std::to_string(i); });
  return text + "]}";
}

std::string LongString(size_t bytes) {
  return "{\"k\":\"" + std::string(bytes - 8, 'x') + "\"}";
}

std::string ManyKeys(size_t bytes) {
  std::string text = "{";
  Fill(text, bytes, 1, ",", [](size_t i) { return "\"k" + std::to_string(i) + "\":0"; });
  return text + "}";
}

// Distinct PCI functions of the first window, 4 bytes of configuration each.
std::string PciFunctions(size_t bytes) {
  std::string text = "{\"machine\":{\"pci\":[";
  Fill(text, bytes, 3, ",", [](size_t i) {
    char location[16];
    std::snprintf(location, sizeof location, "%02zX:%02zX.%zX", (i >> 8) & 0xFF, (i >> 3) & 0x1F,
                  i & 7);
    return std::string("{\"location\":\"") + location + "\",\"config\":\"86801234\"}";
  });
  return text + "]}}";
}

// Small variables in a store large enough for all of them.
std::string Variables(size_t bytes) {
  std::string text = "{\"firmware\":{\"variable_store\":{\"size\":1048576}},\"variables\":[";
  Fill(text, bytes, 2, ",", [](size_t i) {
    return "{\"name\":\"V" + std::to_string(i) +
           "\",\"guid\":\"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\",\"attributes\":7,\"data\":\"01\"}";
  });
  return text + "]}";
}

// The depth limits the readers are called with (their callers' constants).
constexpr int kScenarioDepth = 32;
constexpr int kNvramDepth = 8;
constexpr int kReadyToBootDepth = 8;

void ReadScenario(const std::string &text) {
  try {
    benchmark::DoNotOptimize(sim::LoadScenarioJson(text));
  } catch (const sim::ScenarioError &) {
  }
}

void ReadNvram(const std::string &text) {
  try {
    benchmark::DoNotOptimize(sim::NvramFromText(text, sim::VariableLimits{}));
  } catch (const sim::NvramError &) {
  }
}

void ReadReadyToBoot(const std::string &text) {
  benchmark::DoNotOptimize(sim::ParseStrictJson(text, kReadyToBootDepth));
}

void RunRead(benchmark::State &state, std::string (*shape)(size_t, int), int depth,
             void (*read)(const std::string &)) {
  const std::string text = shape(size_t(state.range(0)), depth);
  for (auto _ : state) read(text);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetComplexityN(int64_t(text.size()));
}

// The shapes with the reader's depth as their second argument (only Deep uses it).
struct Shape {
  const char *Name;
  std::string (*Make)(size_t bytes, int depth);
  bool ScenarioOnly = false;
};
const Shape kShapes[] = {
    // Below the limit by the wrapper object and its array.
    {"deep", [](size_t bytes, int depth) { return Deep(bytes, depth - 2); }},
    {"empty_objects", [](size_t bytes, int) { return EmptyObjects(bytes); }},
    {"long_array", [](size_t bytes, int) { return LongArray(bytes); }},
    {"long_string", [](size_t bytes, int) { return LongString(bytes); }},
    {"many_keys", [](size_t bytes, int) { return ManyKeys(bytes); }},
    {"pci", [](size_t bytes, int) { return PciFunctions(bytes); }, true},
    {"variables", [](size_t bytes, int) { return Variables(bytes); }, true},
};

const struct Kind {
  const char *Name;
  int Depth;
  void (*Read)(const std::string &);
} kKinds[] = {
    {"scenario", kScenarioDepth, ReadScenario},
    {"nvram", kNvramDepth, ReadNvram},
    {"ready_to_boot", kReadyToBootDepth, ReadReadyToBoot},
};

const bool kRegistered = [] {
  for (const Kind &kind : kKinds)
    for (const Shape &shape : kShapes) {
      if (shape.ScenarioOnly && kind.Read != ReadScenario) continue;
      benchmark::RegisterBenchmark(
          (std::string("JsonInput/") + kind.Name + "/" + shape.Name).c_str(),
          [&kind, &shape](benchmark::State &state) {
            RunRead(state, shape.Make, kind.Depth, kind.Read);
          })
          ->RangeMultiplier(4)
          ->Range(64 << 10, 1 << 20)
          ->Unit(benchmark::kMillisecond)
          ->Complexity(benchmark::oN);
    }
  return true;
}();

}  // namespace
