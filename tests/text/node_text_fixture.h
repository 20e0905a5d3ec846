// Helpers for the node-text tests: a node builder and a fixture that renders nodes from
// exact-size blocks through a host pool, checking that every block is given back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/context.h"
#include "driver/text/node_text.h"
#include "sim/firmware/host_pool.h"

namespace text_test {

// Builds a node field by field; Build() sets Length to the bytes added.
class NodeBuilder {
 public:
  NodeBuilder(uint8_t type, uint8_t subType) : bytes_{type, subType, 0, 0} {}
  NodeBuilder &U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  NodeBuilder &U16(uint16_t v) { return Le(v, 2); }
  NodeBuilder &U32(uint32_t v) { return Le(v, 4); }
  NodeBuilder &U64(uint64_t v) { return Le(v, 8); }
  NodeBuilder &Guid(const EFI_GUID &g) {
    U32(g.Data1).U16(g.Data2).U16(g.Data3);
    for (uint8_t b : g.Data4) U8(b);
    return *this;
  }
  NodeBuilder &Bytes(const std::vector<uint8_t> &b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  NodeBuilder &Zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // The characters of `s`, and its terminator when `terminate`.
  NodeBuilder &Ascii(const std::string &s, bool terminate = true) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    if (terminate) bytes_.push_back(0);
    return *this;
  }
  NodeBuilder &Wide(const std::u16string &s, bool terminate = true) {
    for (char16_t c : s) U16(c);
    if (terminate) U16(0);
    return *this;
  }
  std::vector<uint8_t> Build() const { return WithLength(static_cast<uint16_t>(bytes_.size())); }
  // The bytes with a Length field that may disagree with them (malformed nodes).
  std::vector<uint8_t> WithLength(uint16_t length) const {
    std::vector<uint8_t> b = bytes_;
    b[2] = static_cast<uint8_t>(length);
    b[3] = static_cast<uint8_t>(length >> 8);
    return b;
  }

 private:
  NodeBuilder &Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

inline std::string Narrow(const CHAR16 *text, uint64_t count) {
  std::string s;
  for (uint64_t i = 0; i < count; ++i) s += text[i] < 0x80 ? char(text[i]) : '?';
  return s;
}

struct Rendered {
  bool HasText = false;
  std::string Text;
};

class NodeTextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(pool_.Held(), 0u) << "pool blocks not given back";
    EXPECT_EQ(pool_.BadFrees(), 0u) << "frees of blocks the pool never gave out";
  }

  // Renders a node from a block of exactly its bytes and frees the text. The text must be
  // terminated and Count must be its length.
  Rendered RenderNode(const std::vector<uint8_t> &node, bool displayOnly = false,
                      bool shortcuts = false) {
    std::vector<uint8_t> exact(node);  // a heap block of exactly the node's size
    NodeTextBuffer buffer{reinterpret_cast<CHAR16 *>(1), 99, 99};  // overwritten
    DeviceNodeText(&buffer, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(exact.data()),
                   displayOnly, shortcuts);
    Rendered r;
    if (buffer.Text == nullptr) {
      EXPECT_EQ(buffer.Count, 0u);
      EXPECT_EQ(buffer.Capacity, 0u);
      return r;
    }
    r.HasText = true;
    EXPECT_LT(buffer.Count, buffer.Capacity / 2);
    EXPECT_EQ(buffer.Text[buffer.Count], 0) << "text not terminated at Count";
    r.Text = Narrow(buffer.Text, buffer.Count);
    gDriver.BootServices->FreePool(buffer.Text);
    return r;
  }

  std::string Render(const std::vector<uint8_t> &node, bool displayOnly = false,
                     bool shortcuts = false) {
    Rendered r = RenderNode(node, displayOnly, shortcuts);
    EXPECT_TRUE(r.HasText);
    return r.Text;
  }

  sim::HostPool pool_{gDriver.BootServices};
};

// A rendering case: the node, the flags and the text.
struct NodeCase {
  const char *What;
  std::vector<uint8_t> Node;
  bool DisplayOnly, Shortcuts;
  std::string Expected;
};

inline constexpr EFI_GUID kTestGuid = {
    0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
inline constexpr const char *kTestGuidText = "12345678-9ABC-DEF0-0123-456789ABCDEF";
// The same, short, for the expected texts of the case tables.
inline const std::string G = kTestGuidText;

}  // namespace text_test
