// Device node text, side by side with its peer in one process: NodeText/Ours/<node> against
// NodeText/Libefivar/<node> on the same device-path nodes (libefivar only when the build found
// it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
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
