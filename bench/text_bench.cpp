// Text formatting, side by side with its peer in one process: Print/Engine/<case> against
// Print/Snprintf/<case> on the same integer and string formats.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/text/print.h"

namespace {

// ---------------------------------------------------------------------------------------
// The engine against snprintf. Both print 8-bit text into the same 128-byte buffer; the
// formats mean the same on both sides (our hexadecimal is upper case, so %X is used).

// Read through a volatile pointer so neither compiler folds a call with a known string.
const char kTextStorage[] = "Hello, firmware world";
const char *volatile gText = kTextStorage;
const char *volatile gShort = "ab";
const char *volatile gName = "HwErrRec";

void EngineDecimal(char *b) {
  PrintFormatFlags(b, 128, 0, "%d", 123456789);
}
void HostDecimal(char *b) {
  std::snprintf(b, 128, "%d", 123456789);
}
void EngineNegative64(char *b) {
  PrintFormatFlags(b, 128, 0, "%ld", INT64_C(-9876543210123));
}
void HostNegative64(char *b) {
  std::snprintf(b, 128, "%lld", static_cast<long long>(INT64_C(-9876543210123)));
}
void EngineHex(char *b) {
  PrintFormatFlags(b, 128, 0, "%08X", 0xBEEFu);
}
void HostHex(char *b) {
  std::snprintf(b, 128, "%08X", 0xBEEFu);
}
void EngineMixed(char *b) {
  PrintFormatFlags(b, 128, 0, "%5d %-8u %X %+.4d", 42, 4000000000u, 0xABCDEFu, -7);
}
void HostMixed(char *b) {
  std::snprintf(b, 128, "%5d %-8u %X %+.4d", 42, 4000000000u, 0xABCDEFu, -7);
}
void EngineString(char *b) {
  PrintFormatFlags(b, 128, 0, "%a", gText);
}
void HostString(char *b) {
  std::snprintf(b, 128, "%s", gText);
}
void EngineStringWidth(char *b) {
  PrintFormatFlags(b, 128, 0, "[%-30a] [%8a]", gText, gShort);
}
void HostStringWidth(char *b) {
  std::snprintf(b, 128, "[%-30s] [%8s]", gText, gShort);
}
void EngineRecord(char *b) {
  PrintFormatFlags(b, 128, 0, "Name %a, index %04X, size %u bytes", gName, 1u, 4096u);
}
void HostRecord(char *b) {
  std::snprintf(b, 128, "Name %s, index %04X, size %u bytes", gName, 1u, 4096u);
}

struct PrintCase {
  const char *Name;
  void (*Engine)(char *);
  void (*Host)(char *);
};
const PrintCase kPrintCases[] = {
    {"decimal", EngineDecimal, HostDecimal}, {"negative64", EngineNegative64, HostNegative64},
    {"hex08", EngineHex, HostHex},           {"mixed_integers", EngineMixed, HostMixed},
    {"string", EngineString, HostString},    {"string_width", EngineStringWidth, HostStringWidth},
    {"record", EngineRecord, HostRecord},
};

void RunPrint(benchmark::State &state, void (*print)(char *)) {
  char buffer[128];
  for (auto _ : state) {
    print(buffer);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const PrintCase &c : kPrintCases) {
    benchmark::RegisterBenchmark((std::string("Print/Engine/") + c.Name).c_str(), RunPrint,
                                 c.Engine);
    benchmark::RegisterBenchmark((std::string("Print/Snprintf/") + c.Name).c_str(), RunPrint,
                                 c.Host);
  }
  return true;
}();

}  // namespace
