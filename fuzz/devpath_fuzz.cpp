// Fuzzes DeviceNodeText with arbitrary node bytes, both flags and pool failures. The node
// is given in a block of exactly max(4, Length) bytes, so the sanitizers catch any read
// outside it. Checks that a text is terminated at Count with no terminator inside it, and
// that every pool block is given back.
//
// Input: [flags] [node bytes...]
//   flags bit 0: DisplayOnly; bit 1: AllowShortcuts; bits 2-7: the allocation to fail
//   (1-based, 0 for none).
// Nodes are kept to the input and to 4 KiB: the growth policy of the node-text buffer makes the
// time of a node made of one-byte pieces grow with the square of its length (a 64 KiB node takes
// about a second), which only slows the search down. bench/text_bench.cpp measures it.
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/core/context.h"
#include "driver/text/node_text.h"
#include "sim/firmware/host_pool.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static sim::HostPool pool(gDriver.BootServices);
  if (size < 1) return 0;
  const bool displayOnly = data[0] & 1, shortcuts = data[0] & 2;
  const unsigned failAt = data[0] >> 2;
  const uint8_t *bytes = data + 1;
  const size_t available = size - 1;

  uint8_t header[4] = {};
  std::memcpy(header, bytes, available < 4 ? available : 4);
  // A Length past the input's bytes is cut to them (and to 4 KiB), so the node is what the
  // fuzzer wrote rather than a run of padding.
  constexpr size_t kMaxNode = 4096;
  size_t length = header[2] | header[3] << 8;
  const size_t limit = available < kMaxNode ? available : kMaxNode;
  if (length > limit) {
    length = limit < 4 ? 4 : limit;
    header[2] = uint8_t(length);
    header[3] = uint8_t(length >> 8);
  }
  const size_t blockSize = length < 4 ? 4 : length;
  std::unique_ptr<uint8_t[]> node(new uint8_t[blockSize]());
  std::memcpy(node.get(), bytes, available < blockSize ? available : blockSize);
  std::memcpy(node.get(), header, 4);

  const uint64_t held = pool.Held();
  pool.FailAllocationNumber(failAt);
  NodeTextBuffer text;
  DeviceNodeText(&text, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(node.get()), displayOnly,
                 shortcuts);
  pool.FailNone();
  if (text.Text != nullptr) {
    Check(text.Count < text.Capacity / 2);
    Check(text.Text[text.Count] == 0);
    for (uint64_t i = 0; i < text.Count; ++i) Check(text.Text[i] != 0);
    gDriver.BootServices->FreePool(text.Text);
  } else {
    Check(text.Count == 0 && text.Capacity == 0);
  }
  Check(pool.Held() == held);
  Check(pool.BadFrees() == 0);
  return 0;
}
