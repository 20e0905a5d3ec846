/*
 * Checks the byte move, zero and fill routines on small buffers, comparing the whole buffer each
 * time so that a write outside the range shows.
 */
#include "driver/core/primitives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(MoveBytes, OverlapEitherWayMatchesCopyThroughTemporary) {
  struct Case {
    // A destination above an overlapping source needs a copy from the end, one below it a copy
    // from the start. In {8, 0, 8} the ranges touch without overlapping.
    int destOffset, srcOffset, length;
  } cases[] = {{1, 0, 16}, {0, 1, 16}, {3, 0, 29}, {0, 7, 29}, {8, 0, 8}, {0, 0, 5}, {2, 2, 0}};
  for (const auto &c : cases) {
    std::vector<uint8_t> buffer(64), expect;
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i * 7 + 1);
    expect = buffer;
    std::vector<uint8_t> temp(expect.begin() + c.srcOffset,
                              expect.begin() + c.srcOffset + c.length);
    std::copy(temp.begin(), temp.end(), expect.begin() + c.destOffset);
    void *r = MoveBytes(buffer.data() + c.destOffset, buffer.data() + c.srcOffset, c.length);
    EXPECT_EQ(r, buffer.data() + c.destOffset);
    EXPECT_EQ(buffer, expect) << "dest+" << c.destOffset << " src+" << c.srcOffset << " len "
                              << c.length;
  }
}

TEST(ZeroAndFill, TouchExactlyTheirLength) {
  for (size_t length : {0, 7, 8, 9, 17}) {
    std::vector<uint8_t> a(32, 0xAA), b(32, 0x00);
    // Index 1 leaves a guard byte in front, and the lengths fall on both sides of 8.
    ZeroBytes(a.data() + 1, length);
    FillBytes(b.data() + 1, length, 0x5C);
    for (size_t i = 0; i < 32; ++i) {
      const bool inside = i >= 1 && i < 1 + length;
      EXPECT_EQ(a[i], inside ? 0x00 : 0xAA) << "zero length " << length << " byte " << i;
      EXPECT_EQ(b[i], inside ? 0x5C : 0x00) << "fill length " << length << " byte " << i;
    }
  }
}

}  // namespace
