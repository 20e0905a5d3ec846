// Text formatting, side by side with its peer in one process: Print/Engine/<case> against
// Print/Snprintf/<case> on the same integer and string formats.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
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

// Cost against length: literal text and %a strings of 10, 100 and 1000 characters, and
// formats of 1, 10 and 100 conversions, into a buffer that holds the whole text. Formats and
// strings are read through volatile pointers, so neither side is folded into a copy.
constexpr size_t kLongBuffer = 2048;

std::string ProseOf(size_t n) {
  static const char kProse[] = "The quick brown fox jumps over the lazy dog; ";
  std::string s;
  while (s.size() < n) s += kProse;
  s.resize(n);
  return s;
}
const std::string kProse10 = ProseOf(10), kProse100 = ProseOf(100), kProse1000 = ProseOf(1000);
const char *volatile gProse10 = kProse10.c_str();
const char *volatile gProse100 = kProse100.c_str();
const char *volatile gProse1000 = kProse1000.c_str();

template <const char *volatile *Text>
void EngineLiteral(char *b) {
  PrintFormatFlags(b, kLongBuffer, 0, *Text);
}
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"  // the format is the literal text
template <const char *volatile *Text>
void HostLiteral(char *b) {
  std::snprintf(b, kLongBuffer, *Text);
}
#pragma clang diagnostic pop
template <const char *volatile *Text>
void EngineStringOf(char *b) {
  PrintFormatFlags(b, kLongBuffer, 0, "%a", *Text);
}
template <const char *volatile *Text>
void HostStringOf(char *b) {
  std::snprintf(b, kLongBuffer, "%s", *Text);
}

// Conversion k of a many-conversion format: a decimal, a hexadecimal or a string, in turn.
template <size_t K>
auto ConversionArgument() {
  if constexpr (K % 3 == 0) {
    return static_cast<int>(K * 7919 - 40000);
  } else if constexpr (K % 3 == 1) {
    return static_cast<unsigned>(K * 0x9E3779B1u);
  } else {
    return static_cast<const char *>(gName);
  }
}
std::string ConversionFormat(size_t n, const char *stringConversion) {
  std::string f;
  for (size_t k = 0; k < n; ++k) f += k % 3 == 0 ? " %d" : k % 3 == 1 ? " %X" : stringConversion;
  return f;
}
const std::string kOurs1 = ConversionFormat(1, " %a"), kHost1 = ConversionFormat(1, " %s");
const std::string kOurs10 = ConversionFormat(10, " %a"), kHost10 = ConversionFormat(10, " %s");
const std::string kOurs100 = ConversionFormat(100, " %a"), kHost100 = ConversionFormat(100, " %s");
const char *volatile gOurs1 = kOurs1.c_str();
const char *volatile gHost1 = kHost1.c_str();
const char *volatile gOurs10 = kOurs10.c_str();
const char *volatile gHost10 = kHost10.c_str();
const char *volatile gOurs100 = kOurs100.c_str();
const char *volatile gHost100 = kHost100.c_str();

template <const char *volatile *Format, size_t... K>
void EngineConversions(char *b, std::index_sequence<K...>) {
  PrintFormatFlags(b, kLongBuffer, 0, *Format, ConversionArgument<K>()...);
}
template <const char *volatile *Format, size_t... K>
void HostConversions(char *b, std::index_sequence<K...>) {
  std::snprintf(b, kLongBuffer, *Format, ConversionArgument<K>()...);
}
template <const char *volatile *Format, size_t N>
void EngineConversionsOf(char *b) {
  EngineConversions<Format>(b, std::make_index_sequence<N>());
}
template <const char *volatile *Format, size_t N>
void HostConversionsOf(char *b) {
  HostConversions<Format>(b, std::make_index_sequence<N>());
}

struct PrintCase {
  const char *Name;
  void (*Engine)(char *);
  void (*Host)(char *);
};
const PrintCase kPrintCases[] = {
    {"decimal", EngineDecimal, HostDecimal},
    {"negative64", EngineNegative64, HostNegative64},
    {"hex08", EngineHex, HostHex},
    {"mixed_integers", EngineMixed, HostMixed},
    {"string", EngineString, HostString},
    {"string_width", EngineStringWidth, HostStringWidth},
    {"record", EngineRecord, HostRecord},
    {"literal_10", EngineLiteral<&gProse10>, HostLiteral<&gProse10>},
    {"literal_100", EngineLiteral<&gProse100>, HostLiteral<&gProse100>},
    {"literal_1000", EngineLiteral<&gProse1000>, HostLiteral<&gProse1000>},
    {"string_10", EngineStringOf<&gProse10>, HostStringOf<&gProse10>},
    {"string_100", EngineStringOf<&gProse100>, HostStringOf<&gProse100>},
    {"string_1000", EngineStringOf<&gProse1000>, HostStringOf<&gProse1000>},
    {"conversions_1", EngineConversionsOf<&gOurs1, 1>, HostConversionsOf<&gHost1, 1>},
    {"conversions_10", EngineConversionsOf<&gOurs10, 10>, HostConversionsOf<&gHost10, 10>},
    {"conversions_100", EngineConversionsOf<&gOurs100, 100>, HostConversionsOf<&gHost100, 100>},
};

void RunPrint(benchmark::State &state, void (*print)(char *)) {
  char buffer[kLongBuffer];
  for (auto _ : state) {
    print(buffer);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

[[maybe_unused]] const bool kPrintCasesRegistered = [] {
  for (const PrintCase &c : kPrintCases) {
    // Both sides must do the same work: the same text.
    std::vector<char> engine(kLongBuffer), host(kLongBuffer);
    c.Engine(engine.data());
    c.Host(host.data());
    if (std::string(engine.data()) != std::string(host.data())) {
      std::fprintf(stderr, "Print/%s: the engine prints \"%s\", snprintf \"%s\"\n", c.Name,
                   engine.data(), host.data());
      std::abort();
    }
    benchmark::RegisterBenchmark((std::string("Print/Engine/") + c.Name).c_str(), RunPrint,
                                 c.Engine);
    benchmark::RegisterBenchmark((std::string("Print/Snprintf/") + c.Name).c_str(), RunPrint,
                                 c.Host);
  }
  return true;
}();

}  // namespace
