// Device node text against libefivar's efidp_format_device_path (only when the build found
// it), on the same node bytes, in two ways of use:
//   NodeText/<who>/exact_size/<node>: each formats into a block of exactly its text's size,
//     asked for before the timed loop (ours: the node's handler appends into a buffer that
//     already has that block, so the growth policy never reallocates);
//   NodeText/<who>/allocated/<node>: the way each is used by a caller that keeps the text (ours:
//     DeviceNodeText, then FreePool, on the host pool; libefivar: its size query, malloc, the
//     format, free).
// A peer row is measured only for nodes whose two texts carry the same information; the rows
// check that at run time (the texts equal but for the case of hexadecimal digits) and fail
// when a libefivar build prints otherwise. Nodes it prints differently are measured for ours
// alone, so that the nodes of many small pieces stay in view.
//
// Curves: NodeTextPath/... against the number of nodes of a path, NodeTextSize/... against the
// Length of an unlisted node (the generic form, one piece per byte), and
// NodeTextBufferSize/... libefivar's time against the buffer it is handed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/core/context.h"
#include "driver/core/services.h"
#include "driver/text/node_text.h"
#include "driver/text/print.h"
#include "sim/firmware/host_pool.h"

#if PLATINIT_HAVE_EFIVAR
extern "C" {
#include <efivar.h>
}
#endif

namespace {

using Bytes = std::vector<uint8_t>;
// A benchmark body over the bytes of a node or of a path.
using NodeRun = void (*)(benchmark::State &, const Bytes &);

Bytes Node(uint8_t type, uint8_t subType, Bytes payload) {
  Bytes n = {type, subType, 0, 0};
  n.insert(n.end(), payload.begin(), payload.end());
  n[2] = static_cast<uint8_t>(n.size());
  n[3] = static_cast<uint8_t>(n.size() >> 8);
  return n;
}

Bytes Le(uint64_t v, int bytes) {
  Bytes b;
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Ascii(const char *s) {
  Bytes b(s, s + std::char_traits<char>::length(s));
  b.push_back(0);
  return b;
}

Bytes Wide(const char *s) {
  Bytes b;
  for (; *s; ++s) b.insert(b.end(), {static_cast<uint8_t>(*s), 0});
  b.insert(b.end(), {0, 0});
  return b;
}

const Bytes kGuid = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                     0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const Bytes kVirtualCdGuid = {0x30, 0xBD, 0x5A, 0x3D, 0x75, 0x41, 0xCE, 0x87,
                              0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB};

// An unlisted node of `length` bytes: the generic form, one "%02x" piece per payload byte.
Bytes GenericNode(size_t length) {
  return Node(9, 1, Bytes(length - 4, 0x5A));
}

struct NodeCase {
  const char *Name;
  Bytes Node;
  bool SameText;  // libefivar's text carries the same information (a peer row is measured)
};

// Why a node has no peer row: libefivar prints other fields (IPv4: ports and the protocol
// number, no gateway or mask), prints a field in decimal where ours has hexadecimal (MAC's
// interface type, USB, SATA), wraps the text (File(...) around a file path), or prints the
// bytes in another order (the NVMe EUI-64).
const std::vector<NodeCase> &NodeCases() {
  static const std::vector<NodeCase> cases = {
      {"pci", Node(1, 1, {0x02, 0x1F}), true},
      {"pci_root", Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)})), true},
      {"acpi", Node(2, 1, Cat({Le(0x12345678, 4), Le(1, 4)})), true},
      {"acpi_adr", Node(2, 3, Cat({Le(0x80010100, 4), Le(0x80010200, 4)})), true},
      {"vendor_hw", Node(1, 4, Cat({kGuid, {1, 2, 3, 4}})), true},
      {"uart", Node(3, 14, Cat({Le(0, 4), Le(115200, 8), {8, 1, 1}})), true},
      {"vlan", Node(3, 20, Le(100, 2)), true},
      {"dns", Node(3, 31, Cat({{0, 10, 0, 0, 1}, Bytes(12), {10, 0, 0, 2}, Bytes(12)})), true},
      {"uri",
       Node(3, 24,
            Bytes{'h', 't', 't', 'p', ':', '/', '/', 'b', 'o', 'o', 't', '/', 'x', '.', 'e', 'f',
                  'i'}),
       true},
      {"hard_drive_mbr",
       Node(4, 1,
            Cat({Le(1, 4),
                 Le(0x800, 8),
                 Le(0x100000, 8),
                 Le(0x12345678, 4),
                 Bytes(12),
                 {0x01, 0x01}})),
       true},
      {"hard_drive_gpt",
       Node(4, 1, Cat({Le(1, 4), Le(0x800, 8), Le(0x100000, 8), kGuid, {0x02, 0x02}})), true},
      {"fv_file", Node(4, 6, kGuid), true},
      {"offset", Node(4, 8, Cat({Le(0, 4), Le(0x1000, 8), Le(0x1FFF, 8)})), true},
      {"ram_disk",
       Node(4, 9,
            Cat({Le(0x1000, 4), Le(0, 4), Le(0x1FFF, 4), Le(0, 4), kVirtualCdGuid, Le(0, 2)})),
       true},
      {"bbs", Node(5, 1, Cat({Le(2, 2), Le(0, 2), Ascii("Disk")})), true},
      {"generic_16", GenericNode(16), true},
      {"generic_1k", GenericNode(1024), true},
      // Ours alone.
      {"usb", Node(3, 5, {0x03, 0x00}), false},
      {"sata", Node(3, 18, Cat({Le(1, 2), Le(0xFFFF, 2), Le(0, 2)})), false},
      {"nvme", Node(3, 23, Cat({Le(1, 4), {1, 2, 3, 4, 5, 6, 7, 8}})), false},
      {"file_path", Node(4, 4, Wide("\\EFI\\BOOT\\BOOTX64.EFI")), false},
      {"mac", Node(3, 11, Cat({{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}, Bytes(26), {1}})), false},
      {"ipv4",
       Node(3, 12,
            Cat({{192, 168, 0, 2, 192, 168, 0, 1},
                 Le(1024, 2),
                 Le(80, 2),
                 Le(6, 2),
                 {0},
                 {192, 168, 0, 254},
                 {255, 255, 255, 0}})),
       false},
  };
  return cases;
}

// Rows whose text is at most this long carry it as their label.
constexpr size_t kLabelLength = 72;

const EFI_DEVICE_PATH_PROTOCOL *AsNode(const uint8_t *bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes);
}

size_t NodeLength(const uint8_t *bytes) {
  return size_t(bytes[2]) | size_t(bytes[3]) << 8;
}

// Ours, the way the driver uses it: the text in its own pool block, then freed.
void ConvertAndFree(const EFI_DEVICE_PATH_PROTOCOL *node) {
  NodeTextBuffer text;
  DeviceNodeText(&text, node, FALSE, FALSE);
  benchmark::DoNotOptimize(text.Text);
  gDriver.BootServices->FreePool(text.Text);
}

// Our text of a node as 8-bit characters (every node text here is ASCII).
std::string OurText(const EFI_DEVICE_PATH_PROTOCOL *node) {
  NodeTextBuffer text;
  DeviceNodeText(&text, node, FALSE, FALSE);
  std::string out(text.Text, text.Text + text.Count);
  gDriver.BootServices->FreePool(text.Text);
  return out;
}

// The nodes of a path one after the other, as DeviceNodeText gives them, joined with '/'.
std::string OurPathText(const Bytes &nodes) {
  std::string out;
  for (size_t at = 0; at < nodes.size(); at += NodeLength(&nodes[at]))
    out += (at ? "/" : "") + OurText(AsNode(&nodes[at]));
  return out;
}

void RunOursAllocated(benchmark::State &state, const Bytes &bytes) {
  sim::HostPool pool(gDriver.BootServices);
  const auto *node = AsNode(bytes.data());
  const std::string text = OurText(node);
  for (auto _ : state) ConvertAndFree(node);
  if (text.size() <= kLabelLength) state.SetLabel(text);
  state.SetItemsProcessed(state.iterations());
}

// The node's handler appends into a buffer that starts with a block of exactly the text's
// size: every piece is still counted and then printed, but no block is ever replaced.
void RunOursExactSize(benchmark::State &state, const Bytes &bytes) {
  sim::HostPool pool(gDriver.BootServices);
  const auto *node = AsNode(bytes.data());
  const std::string text = OurText(node);
  const UINT64 capacity = (text.size() + 1) * 2;
  auto *block = static_cast<CHAR16 *>(PoolAlloc(capacity));
  NodeTextBuffer buffer = {block, 0, capacity};
  for (auto _ : state) {
    buffer = {block, 0, capacity};
    NodeTextHandlerOf(node)(&buffer, node, FALSE, FALSE);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  if (buffer.Text != block || buffer.Count != text.size())
    state.SkipWithError("the exact-size block was replaced");
  gDriver.BootServices->FreePool(buffer.Text);
  if (text.size() <= kLabelLength) state.SetLabel(text);
  state.SetItemsProcessed(state.iterations());
}

#if PLATINIT_HAVE_EFIVAR
// libefivar takes a whole path: the nodes followed by an end-of-entire-path node.
Bytes PathOf(const Bytes &nodes) {
  Bytes path = nodes;
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return path;
}

ssize_t Efivar(char *buffer, size_t size, const Bytes &path) {
  return efidp_format_device_path(buffer, size, reinterpret_cast<const_efidp>(path.data()),
                                  static_cast<ssize_t>(path.size()));
}

// The buffer size libefivar asks for (its text and a terminator).
size_t EfivarSize(const Bytes &path) {
  const ssize_t n = Efivar(nullptr, 0, path);
  return n > 0 ? size_t(n) : 0;
}

std::string EfivarText(const Bytes &path) {
  std::vector<char> buffer(EfivarSize(path) + 1);
  return Efivar(buffer.data(), buffer.size(), path) > 0 ? std::string(buffer.data()) : "";
}

// The same information: equal but for the case of hexadecimal digits. Ours prints them upper
// case, so where ours has A to F libefivar may have a to f; every other character must match.
bool SameInformation(const std::string &ours, const std::string &theirs) {
  if (ours.size() != theirs.size()) return false;
  for (size_t i = 0; i < ours.size(); ++i) {
    const bool hexCase = ours[i] >= 'A' && ours[i] <= 'F' && theirs[i] == ours[i] - 'A' + 'a';
    if (ours[i] != theirs[i] && !hexCase) return false;
  }
  return true;
}

// Fails the row when libefivar's text is not ours (but for hexadecimal case); returns the path.
Bytes CheckedPath(benchmark::State &state, const Bytes &nodes) {
  Bytes path = PathOf(nodes);
  sim::HostPool pool(gDriver.BootServices);
  const std::string theirs = EfivarText(path);
  if (!SameInformation(OurPathText(nodes), theirs))
    state.SkipWithError(("libefivar prints another text: " + theirs).c_str());
  if (theirs.size() <= kLabelLength) state.SetLabel(theirs);
  return path;
}

void RunLibefivarExactSize(benchmark::State &state, const Bytes &nodes) {
  const Bytes path = CheckedPath(state, nodes);
  std::vector<char> buffer(EfivarSize(path));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Efivar(buffer.data(), buffer.size(), path));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void RunLibefivarAllocated(benchmark::State &state, const Bytes &nodes) {
  const Bytes path = CheckedPath(state, nodes);
  for (auto _ : state) {
    const ssize_t size = Efivar(nullptr, 0, path);
    auto *text = static_cast<char *>(std::malloc(size_t(size)));
    benchmark::DoNotOptimize(Efivar(text, size_t(size), path));
    benchmark::ClobberMemory();
    std::free(text);
  }
  state.SetItemsProcessed(state.iterations());
}

// Argument: bytes of the buffer handed to libefivar, from the exact size up.
void RunLibefivarBufferSize(benchmark::State &state, const Bytes &nodes) {
  const Bytes path = CheckedPath(state, nodes);
  std::vector<char> buffer(size_t(state.range(0)));
  if (buffer.size() < EfivarSize(path)) state.SkipWithError("buffer below the text's size");
  for (auto _ : state) {
    benchmark::DoNotOptimize(Efivar(buffer.data(), buffer.size(), path));
    benchmark::ClobberMemory();
  }
}
#endif

// A path of `count` nodes: a root bridge and a chain of bridges below it.
Bytes PciPath(unsigned count) {
  Bytes nodes = Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)}));
  for (unsigned i = 1; i < count; ++i) {
    const Bytes pci = Node(1, 1, {uint8_t(i % 8), uint8_t(0x1C - i % 4)});
    nodes.insert(nodes.end(), pci.begin(), pci.end());
  }
  return nodes;
}

// Argument: nodes in the path. Ours converts and frees each node in turn (it has no path
// form; the '/' between the texts is not written).
void RunOursPath(benchmark::State &state) {
  sim::HostPool pool(gDriver.BootServices);
  const Bytes nodes = PciPath(unsigned(state.range(0)));
  for (auto _ : state)
    for (size_t at = 0; at < nodes.size(); at += NodeLength(&nodes[at]))
      ConvertAndFree(AsNode(&nodes[at]));
  state.SetComplexityN(state.range(0));
}

// Argument: the generic node's Length in bytes.
void RunGenericNode(benchmark::State &state, NodeRun run) {
  run(state, GenericNode(size_t(state.range(0))));
  state.SetComplexityN(state.range(0));
}

// Argument: nodes in the path, handed whole to `run`.
void RunPath(benchmark::State &state, NodeRun run) {
  run(state, PciPath(unsigned(state.range(0))));
  state.SetComplexityN(state.range(0));
}

// Where the time of a node made of many small pieces goes: the IPv4 node's whole text from
// one engine call, to set beside NodeText/Ours/exact_size/ipv4 (its eleven pieces, each
// counted and then printed, into a block that never grows) and NodeText/Ours/allocated/ipv4
// (the same plus the growth policy's pool blocks).
void Ipv4OneCall(benchmark::State &state) {
  CHAR16 text[128];
  for (auto _ : state) {
    PrintFormatFlags(text, 128, kPrintWide,
                     u"IPv4(%d.%d.%d.%d,TCP,DHCP,%d.%d.%d.%d,%d.%d.%d.%d,%d.%d.%d.%d)", 192, 168, 0,
                     1, 192, 168, 0, 2, 192, 168, 0, 254, 255, 255, 255, 0);
    benchmark::DoNotOptimize(text);
  }
}

void PathSweep(benchmark::internal::Benchmark *b) {
  for (int64_t count = 1; count <= 256; count *= 2) b->Arg(count);
}

// Up to the largest Length a node can have.
void SizeSweep(benchmark::internal::Benchmark *b) {
  for (int64_t length : {16, 64, 256, 1024, 2048, 4096, 8192, 16384, 32768, 65535}) b->Arg(length);
}

struct SweepRow {
  const char *Name;
  void (*Shape)(benchmark::State &, NodeRun);  // builds the input of each argument
  NodeRun Run;
  void (*Args)(benchmark::internal::Benchmark *);
};
const SweepRow kSweeps[] = {
    {"NodeTextSize/Ours/allocated", RunGenericNode, RunOursAllocated, SizeSweep},
    {"NodeTextSize/Ours/exact_size", RunGenericNode, RunOursExactSize, SizeSweep},
#if PLATINIT_HAVE_EFIVAR
    {"NodeTextSize/Libefivar/allocated", RunGenericNode, RunLibefivarAllocated, SizeSweep},
    {"NodeTextSize/Libefivar/exact_size", RunGenericNode, RunLibefivarExactSize, SizeSweep},
    {"NodeTextPath/Libefivar/allocated", RunPath, RunLibefivarAllocated, PathSweep},
    {"NodeTextPath/Libefivar/exact_size", RunPath, RunLibefivarExactSize, PathSweep},
#endif
};

[[maybe_unused]] const bool kNodeTextRegistered = [] {
  for (const NodeCase &c : NodeCases()) {
    benchmark::RegisterBenchmark((std::string("NodeText/Ours/exact_size/") + c.Name).c_str(),
                                 RunOursExactSize, c.Node);
    benchmark::RegisterBenchmark((std::string("NodeText/Ours/allocated/") + c.Name).c_str(),
                                 RunOursAllocated, c.Node);
#if PLATINIT_HAVE_EFIVAR
    if (!c.SameText) continue;
    benchmark::RegisterBenchmark((std::string("NodeText/Libefivar/exact_size/") + c.Name).c_str(),
                                 RunLibefivarExactSize, c.Node);
    benchmark::RegisterBenchmark((std::string("NodeText/Libefivar/allocated/") + c.Name).c_str(),
                                 RunLibefivarAllocated, c.Node);
#endif
  }
  benchmark::RegisterBenchmark("NodeTextBreakdown/ipv4/one_engine_call", Ipv4OneCall);

  benchmark::RegisterBenchmark("NodeTextPath/Ours/allocated", RunOursPath)->Apply(PathSweep);
  for (const SweepRow &row : kSweeps)
    benchmark::RegisterBenchmark(row.Name, row.Shape, row.Run)->Apply(row.Args);
#if PLATINIT_HAVE_EFIVAR
  auto *bufferSize = benchmark::RegisterBenchmark("NodeTextBufferSize/Libefivar/pci_root",
                                                  RunLibefivarBufferSize, PciPath(1));
  for (int64_t s : {13, 16, 64, 256, 1024, 4096, 16384}) bufferSize->Arg(s);
#endif
  return true;
}();

}  // namespace
