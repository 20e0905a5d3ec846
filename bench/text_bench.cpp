// Text formatting, side by side with its peers in one process:
//   Print/Engine/<case> against Print/Snprintf/<case> on the same integer and string formats;
//   NodeText/Ours/<node> against NodeText/Libefivar/<node> on the same device-path nodes
//   (only when the build found libefivar).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/context.h"
#include "driver/text/node_text.h"
#include "driver/text/print.h"
#include "sim/firmware/host_pool.h"

#if PLATINIT_HAVE_EFIVAR
extern "C" {
#include <efivar.h>
}
#endif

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

// ---------------------------------------------------------------------------------------
// Node text. The same node bytes for both; libefivar gets the node followed by an
// end-of-entire-path node and formats into a preallocated buffer (its cheapest use),
// ours converts into a pool block that is then freed (its normal use).

std::vector<uint8_t> Node(uint8_t type, uint8_t subType, std::vector<uint8_t> payload) {
  std::vector<uint8_t> n = {type, subType, 0, 0};
  n.insert(n.end(), payload.begin(), payload.end());
  n[2] = static_cast<uint8_t>(n.size());
  n[3] = static_cast<uint8_t>(n.size() >> 8);
  return n;
}

std::vector<uint8_t> Le(uint64_t v, int bytes) {
  std::vector<uint8_t> b;
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<uint8_t> kGuid = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

std::vector<uint8_t> Wide(const char *s) {
  std::vector<uint8_t> b;
  for (; *s; ++s) b.insert(b.end(), {static_cast<uint8_t>(*s), 0});
  b.insert(b.end(), {0, 0});
  return b;
}

struct NodeCase {
  const char *Name;
  std::vector<uint8_t> Bytes;
};

const std::vector<NodeCase> &NodeCases() {
  static const std::vector<NodeCase> cases = {
      {"pci", Node(1, 1, {0x02, 0x1F})},
      {"pci_root", Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)}))},
      {"usb", Node(3, 5, {0x03, 0x00})},
      {"sata", Node(3, 18, Cat({Le(1, 2), Le(0xFFFF, 2), Le(0, 2)}))},
      {"nvme", Node(3, 23, Cat({Le(1, 4), {1, 2, 3, 4, 5, 6, 7, 8}}))},
      {"hard_drive_gpt",
       Node(4, 1, Cat({Le(1, 4), Le(0x800, 8), Le(0x100000, 8), kGuid, {0x02, 0x02}}))},
      {"file_path", Node(4, 4, Wide("\\EFI\\BOOT\\BOOTX64.EFI"))},
      {"mac",
       Node(3, 11, Cat({{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}, std::vector<uint8_t>(26), {1}}))},
      {"ipv4", Node(3, 12,
                    Cat({{192, 168, 0, 2, 192, 168, 0, 1},
                         Le(1024, 2),
                         Le(80, 2),
                         Le(6, 2),
                         {0},
                         {192, 168, 0, 254},
                         {255, 255, 255, 0}}))},
      {"vendor_hw", Node(1, 4, Cat({kGuid, {1, 2, 3, 4}}))},
      // An unlisted node of 1 KiB: the generic form appends one piece per byte, and the
      // growth policy reallocates about every second piece.
      {"generic_1k", Node(9, 1, std::vector<uint8_t>(1020, 0x5A))},
      {"uri", Node(3, 24,
                   Cat({std::vector<uint8_t>{'h', 't', 't', 'p', ':', '/', '/', 'b', 'o', 'o', 't',
                                             '/', 'x', '.', 'e', 'f', 'i'}}))},
  };
  return cases;
}

void RunOurs(benchmark::State &state, const std::vector<uint8_t> &bytes) {
  sim::HostPool pool(gDriver.BootServices);
  const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
  for (auto _ : state) {
    NodeTextBuffer text;
    DeviceNodeText(&text, node, FALSE, FALSE);
    benchmark::DoNotOptimize(text.Text);
    gDriver.BootServices->FreePool(text.Text);
  }
  state.SetItemsProcessed(state.iterations());
}

#if PLATINIT_HAVE_EFIVAR
void RunLibefivar(benchmark::State &state, const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> path = bytes;
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  char buffer[4096];
  for (auto _ : state) {
    const ssize_t n =
        efidp_format_device_path(buffer, sizeof buffer, reinterpret_cast<const_efidp>(path.data()),
                                 static_cast<ssize_t>(path.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}
#endif

// Where the time of a node made of many small pieces goes (the IPv4 node above): its whole
// text from one engine call; its eleven pieces, each counted and then printed, into a block
// that never grows; and DeviceNodeText itself, which adds the growth policy's pool blocks.
void Ipv4OneCall(benchmark::State &state) {
  CHAR16 text[128];
  for (auto _ : state) {
    PrintFormatFlags(text, 128, kPrintWide,
                     u"IPv4(%d.%d.%d.%d,TCP,DHCP,%d.%d.%d.%d,%d.%d.%d.%d,%d.%d.%d.%d)", 192, 168, 0,
                     1, 192, 168, 0, 2, 192, 168, 0, 254, 255, 255, 255, 0);
    benchmark::DoNotOptimize(text);
  }
}

void Ipv4PiecesNoGrowth(benchmark::State &state) {
  CHAR16 text[128];
  auto piece = [&text](UINT64 &count, const CHAR16 *format, auto... args) {
    const UINT64 n = PrintFormatFlags(nullptr, 0, kPrintWideCount, format, args...);
    PrintFormatFlags(text + count, 128 - count, kPrintWide, format, args...);
    count += n;
  };
  for (auto _ : state) {
    UINT64 count = 0;
    piece(count, u"IPv4(");
    piece(count, u"%d.%d.%d.%d", 192, 168, 0, 1);
    piece(count, u",");
    piece(count, u"TCP");
    piece(count, u",%s,", u"DHCP");
    piece(count, u"%d.%d.%d.%d", 192, 168, 0, 2);
    piece(count, u",");
    piece(count, u"%d.%d.%d.%d", 192, 168, 0, 254);
    piece(count, u",");
    piece(count, u"%d.%d.%d.%d", 255, 255, 255, 0);
    piece(count, u")");
    benchmark::DoNotOptimize(text);
  }
}

[[maybe_unused]] const bool kRegistered = [] {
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
  for (const NodeCase &c : NodeCases()) {
    benchmark::RegisterBenchmark((std::string("NodeText/Ours/") + c.Name).c_str(), RunOurs,
                                 c.Bytes);
#if PLATINIT_HAVE_EFIVAR
    benchmark::RegisterBenchmark((std::string("NodeText/Libefivar/") + c.Name).c_str(),
                                 RunLibefivar, c.Bytes);
#endif
  }
  benchmark::RegisterBenchmark("NodeTextBreakdown/ipv4/one_engine_call", Ipv4OneCall);
  benchmark::RegisterBenchmark("NodeTextBreakdown/ipv4/pieces_counted_and_printed",
                               Ipv4PiecesNoGrowth);
  return true;
}();

}  // namespace
