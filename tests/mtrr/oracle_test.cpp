/*
 * Checks the oracle against register images whose maps are worked out by hand, then against random
 * ones. Each test builds an image for 36 address bits and asks for its types in two ways:
 * EffectiveMap lists the whole address space as ranges, EffectiveType answers for a single
 * address. The hand-written cases fix what the answers must be, while the random test only demands
 * that the two ways agree and that the ranges leave no gap.
 */
#include "sim/mtrr/oracle.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "tests/mtrr/mtrr_fixture.h"

namespace oracle_test {

using namespace mtrr_test;
using sim::mtrr::EffectiveMap;
using sim::mtrr::EffectiveType;
using sim::mtrr::Range;
using sim::mtrr::RegisterImage;
namespace t = sim::mtrr;

// One past the last address of a 36-bit processor. It must stay in step with the width 36 in
// Image, P and the random test, because expected maps end here.
constexpr uint64_t kTop = 1ull << 36;

// Takes raw base and mask values, so a test can pass encodings that P would not produce, such as a
// reserved type or a mask with holes.
RegisterImage Image(uint64_t defType, std::vector<MtrrVariablePair> pairs) {
  RegisterImage image;
  image.AddressWidth = 36;
  image.DefType = defType;
  for (const auto &p : pairs) image.Variable.push_back({p.Base, p.Mask});
  return image;
}

// P(0, 2 * GiB, WB) gives base 0x6 and mask 0xF80000800: the address bits from 31 to 35, plus the
// valid bit. The length must be a power of two and the base a multiple of it, or the mask does not
// describe that one range.
MtrrVariablePair P(uint64_t base, uint64_t length, MemoryType type) {
  return Pair(base, length, type, 36);
}

TEST(Oracle, ResolvesOverlapsAsTheProcessorDoes) {
  struct Case {
    const char *name;
    RegisterImage image;
    std::vector<Range> map;
  } cases[] = {
      {"MTRRs disabled: UC everywhere, whatever the registers say",
       Image(0x006, {P(0, 2 * GiB, WB)}),
       {{0, kTop, t::kUc}}},
      {"default type where no register matches",
       Image(0x806, {P(2 * GiB, 2 * GiB, UC)}),
       {{0, 2 * GiB, t::kWb}, {2 * GiB, 2 * GiB, t::kUc}, {4 * GiB, kTop - 4 * GiB, t::kWb}}},
      {"UC over WB, WT over WB",
       Image(0x800, {P(0, 4 * GiB, WB), P(1 * GiB, 1 * GiB, WT), P(3 * GiB / 2, GiB / 4, UC)}),
       {{0, 1 * GiB, t::kWb},
        {1 * GiB, GiB / 2, t::kWt},
        {3 * GiB / 2, GiB / 4, t::kUc},
        {7 * GiB / 4, GiB / 4, t::kWt},
        {2 * GiB, 2 * GiB, t::kWb},
        {4 * GiB, kTop - 4 * GiB, t::kUc}}},
      {"WC over WB has no architectural type",
       Image(0x800, {P(0, 2 * GiB, WB), P(1 * GiB, 1 * GiB, WC)}),
       {{0, 1 * GiB, t::kWb},
        {1 * GiB, 1 * GiB, t::kUndefined},
        {2 * GiB, kTop - 2 * GiB, t::kUc}}},
      {"two registers of one type combine",
       Image(0x800, {P(0, 2 * GiB, WP), P(1 * GiB, 1 * GiB, WP)}),
       {{0, 2 * GiB, t::kWp}, {2 * GiB, kTop - 2 * GiB, t::kUc}}},
      {"a reserved type in a register",
       Image(0x800, {{0x2, 0xF80000800}}),
       {{0, 2 * GiB, t::kUndefined}, {2 * GiB, kTop - 2 * GiB, t::kUc}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(EffectiveMap(c.image), c.map) << c.name << ": " << Describe(EffectiveMap(c.image));
    for (const Range &r : c.map) {
      // The first and last byte of each range are queried, so a boundary that is off by one shows
      // up.
      EXPECT_EQ(EffectiveType(c.image, r.Base), r.Type) << c.name;
      EXPECT_EQ(EffectiveType(c.image, r.Base + r.Length - 1), r.Type) << c.name;
    }
  }
}

TEST(Oracle, FixedRegistersRuleBelow1MiBOnlyWithFe) {
  RegisterImage image = Image(0xC00, {P(0, 2 * GiB, WB)});
  image.Fixed[0] = 0x0606060606060606;  // [0, 512 KiB) WB
  image.Fixed[2] = 0x0000000001010101;  // [0xA0000, 0xB0000) WC, [0xB0000, 0xC0000) UC
  // These eight registers hold eight 4 KiB units each, 32 KiB per register, and so make 0xC0000 up
  // to 1 MiB WP.
  for (int i = 3; i < 11; ++i) image.Fixed[i] = 0x0505050505050505;
  EXPECT_EQ(EffectiveType(image, 0x7FFFF), t::kWb);
  // Fixed[1] is not set above, and UC is expected here although the variable pair says WB.
  EXPECT_EQ(EffectiveType(image, 0x80000), t::kUc);
  EXPECT_EQ(EffectiveType(image, 0xA3FFF), t::kWc);
  EXPECT_EQ(EffectiveType(image, 0xB0000), t::kUc);
  EXPECT_EQ(EffectiveType(image, 0xFFFFF), t::kWp);
  EXPECT_EQ(EffectiveType(image, 0x100000), t::kWb);
  EXPECT_EQ(EffectiveMap(image), (std::vector<Range>{{0, 0x80000, t::kWb},
                                                     {0x80000, 0x20000, t::kUc},
                                                     {0xA0000, 0x10000, t::kWc},
                                                     {0xB0000, 0x10000, t::kUc},
                                                     {0xC0000, 0x40000, t::kWp},
                                                     {0x100000, 2 * GiB - 0x100000, t::kWb},
                                                     {2 * GiB, kTop - 2 * GiB, t::kUc}}));
  image.DefType = 0x800;  // FE clear: the variable registers cover the first MiB too
  EXPECT_EQ(EffectiveType(image, 0xA0000), t::kWb);
  EXPECT_EQ(EffectiveMap(image),
            (std::vector<Range>{{0, 2 * GiB, t::kWb}, {2 * GiB, kTop - 2 * GiB, t::kUc}}));
}

TEST(Oracle, MasksWithHolesMatchEveryAddressTheyDescribe) {
  // Base 0, mask bits 35 and 31 only: every address with bits 35 and 31 clear.
  const RegisterImage image = Image(0x800, {{0x6, (1ull << 35) | (1ull << 31) | 0x800}});
  const auto map = EffectiveMap(image);
  // Bits 32 to 34 are free, so WB recurs every 4 GiB below 32 GiB, eight times. The UC gap after
  // the last one merges with the unmatched upper half, giving 16 ranges instead of 32.
  ASSERT_EQ(map.size(), 16u);
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(map[i].Base, i * 2 * GiB);
    EXPECT_EQ(map[i].Type, i % 2 == 0 ? t::kWb : t::kUc) << i;  // the last one runs to 2^36
  }
  // A mask selecting every other page describes more ranges than the cap allows.
  const RegisterImage fragmented = Image(0x800, {{0x6, (1ull << 12) | 0x800}});
  // Bit 12 alone makes the type alternate page by page, which is 2^24 ranges in 36 bits, far over
  // the cap of 1000.
  EXPECT_THROW(EffectiveMap(fragmented, 1000), std::length_error);
}

TEST(Oracle, MapAndPointQueriesAgreeOnRandomImages) {
  // The constant seed makes each run produce the same images, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const MemoryType types[] = {UC, WC, WT, WP, WB};
  for (int run = 0; run < 200; ++run) {
    RegisterImage image;
    image.AddressWidth = 36;
    image.DefType = 0xC00 | types[rng() % 5];
    // The multiplication copies the type into all eight bytes, for example 6 into
    // 0x0606060606060606.
    for (auto &f : image.Fixed) f = 0x0101010101010101ull * types[rng() % 5];
    for (int i = 0; i < 6; ++i) {
      // Sizes run from 4 KiB to 32 GiB, and the base is rounded down to a multiple of the size, as
      // P requires.
      const unsigned bits = 12 + rng() % 24;
      const uint64_t base = (rng() % kTop) & ~((1ull << bits) - 1);
      const MtrrVariablePair p = P(base, 1ull << bits, types[rng() % 5]);
      // About one pair in eight gets a zero mask, so its valid bit is clear and it must not take
      // part.
      image.Variable.push_back({p.Base, (rng() % 8) ? p.Mask : 0});
    }
    const auto map = EffectiveMap(image);
    uint64_t expectBase = 0;
    for (const Range &r : map) {
      ASSERT_EQ(r.Base, expectBase);
      expectBase += r.Length;
      EXPECT_EQ(EffectiveType(image, r.Base), r.Type);
      EXPECT_EQ(EffectiveType(image, r.Base + r.Length - 1), r.Type);
      EXPECT_EQ(EffectiveType(image, r.Base + rng() % r.Length), r.Type);
    }
    // Together with the base check in the loop, this proves that the ranges cover the address
    // space exactly once.
    EXPECT_EQ(expectBase, kTop);
  }
}

}  // namespace oracle_test
