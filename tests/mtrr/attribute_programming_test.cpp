/*
 * Runs ApplyMemoryType and ApplyMemoryTypeRequests on a simulated processor and compares the MTRR
 * values they leave with values worked out by hand. A call with a settings pointer changes that
 * value, a call with nullptr the registers of the machine. Each test builds its MtrrMachine before
 * the call, because address width and number of pairs come from its specification. Refused calls
 * are checked against the state from before the call.
 */
#include "driver/mtrr/attribute_programming.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/mtrr/register_access.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace attribute_programming_test {

using namespace mtrr_test;

// Puts the limit at 2^36, 64 GiB. The mask constants in the tables follow from it: a 1 MiB pair
// has bits 20 to 35 set plus the valid bit 11, which is 0xFFFF00800.
constexpr unsigned kWidth = 36;

// Fills slots from 0 in the order given; the remaining ones stay zero, so their valid bit is
// clear.
MtrrSettings Settings(std::vector<MtrrVariablePair> pairs = {}, uint64_t defType = 0) {
  MtrrSettings s = {};
  for (size_t i = 0; i < pairs.size(); ++i) s.Variable[i] = pairs[i];
  s.DefaultType = defType;
  return s;
}

MtrrVariablePair P(uint64_t base, uint64_t length, MemoryType type) {
  return Pair(base, length, type, kWidth);
}

// One table of worked examples (long because it is the table).
TEST(ApplyMemoryType, WorkedExamplesOnASettingsValue) {
  // The expected result is before with the entries of fixed and variable laid over it, so a
  // register the table does not mention must keep its value. In the reuse case WB now ends at 3.5
  // GiB, which becomes [0, 4 GiB) WB in slot 0 and a UC hole over [3.5 GiB, 4 GiB) in slot 1.
  struct Case {
    const char *name;
    MtrrSettings before;
    TypedRange request;
    EFI_STATUS status;
    std::vector<std::pair<int, uint64_t>> fixed;             // index, new value
    std::vector<std::pair<int, MtrrVariablePair>> variable;  // slot, new pair
    unsigned vcnt = 10;
  } cases[] = {
      {"legacy VGA window UC: one fixed register, no variable part",
       Settings({}, 0),
       {0xA0000, 0x20000, UC},
       EFI_SUCCESS,
       {{2, 0}},
       {}},
      {"one 4 KiB unit WP", Settings(), {0xC0000, 0x1000, WP}, EFI_SUCCESS, {{3, 0x05}}, {}},
      {"1 MiB WB in one pair",
       Settings(),
       {1 * MiB, 1 * MiB, WB},
       EFI_SUCCESS,
       {},
       {{0, {0x100006, 0xFFFF00800}}}},
      {"2 GiB WB: every fixed register WB, the plan's [0, 1 MiB) UC register dropped",
       Settings(),
       {0, 2 * GiB, WB},
       EFI_SUCCESS,
       {{0, 0x0606060606060606},
        {1, 0x0606060606060606},
        {2, 0x0606060606060606},
        {3, 0x0606060606060606},
        {4, 0x0606060606060606},
        {5, 0x0606060606060606},
        {6, 0x0606060606060606},
        {7, 0x0606060606060606},
        {8, 0x0606060606060606},
        {9, 0x0606060606060606},
        {10, 0x0606060606060606}},
       {{0, {0x6, 0xF80000800}}}},
      {"registers that stay keep their slots",
       Settings({P(4 * GiB, 4 * GiB, WB), P(0, 2 * GiB, WB)}, 0xC00),
       {0xE0000000, 256 * MiB, WC},
       EFI_SUCCESS,
       {},
       {{0, P(4 * GiB, 4 * GiB, WB)}, {1, P(0, 2 * GiB, WB)}, {2, {0xE0000001, 0xFF0000800}}}},
      {"released registers are reused by the new layout",
       Settings({P(0, 2 * GiB, WB), P(2 * GiB, 1 * GiB, WB)}, 0xC00),
       {3 * GiB, GiB / 2, WB},
       EFI_SUCCESS,
       {},
       {{0, {0x6, 0xF00000800}}, {1, {0xE0000000, 0xFE0000800}}}},
      {"a span that is already so above 1 MiB changes no pair",
       Settings({P(0, 2 * GiB, WB)}, 0),
       {1 * GiB, 1 * GiB, WB},
       EFI_SUCCESS,
       {},
       {{0, P(0, 2 * GiB, WB)}}},
      {"limit of exactly 2^36 is accepted",
       Settings(),
       {32 * GiB, 32 * GiB, WB},
       EFI_SUCCESS,
       {},
       {{0, {32 * GiB | 6, 0x800000800}}}},
      {"a layout of exactly VCNT pairs fits",
       Settings(),
       {1 * MiB, 1 * MiB, WB},
       EFI_SUCCESS,
       {},
       {{0, {0x100006, 0xFFFF00800}}},
       1},
      {"the first MiB is UC in the map: with default WB one UC pair covers [0, 2 MiB)",
       Settings({}, 6),
       {1 * MiB, 1 * MiB, UC},
       EFI_SUCCESS,
       {},
       {{0, {0x0, 0xFFFE00800}}}},
  };
  for (const Case &c : cases) {
    MtrrMachine m(Spec(kWidth, c.vcnt));
    MtrrSettings s = c.before;
    EXPECT_EQ(ApplyMemoryType(&s, c.request.Base, c.request.Length, c.request.Type), c.status)
        << c.name;
    MtrrSettings expected = c.before;
    for (auto [k, v] : c.fixed) expected.Fixed[k] = v;
    for (auto [i, p] : c.variable) expected.Variable[i] = p;
    // A success sets E (bit 11) and FE (bit 10) and keeps the type below them: default WB, 6,
    // becomes 0xC06.
    expected.DefaultType |= 0xC00;
    for (int k = 0; k < 11; ++k)
      EXPECT_EQ(s.Fixed[k], expected.Fixed[k]) << c.name << " fixed " << k;
    // Covers the slots past VCNT too, so a pair stored beyond the processor's registers shows up
    // as a mismatch.
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(s.Variable[i].Base, expected.Variable[i].Base) << c.name << " base " << i;
      EXPECT_EQ(s.Variable[i].Mask, expected.Variable[i].Mask) << c.name << " mask " << i;
    }
    EXPECT_EQ(s.DefaultType, expected.DefaultType) << c.name;
    EXPECT_TRUE(m.Faults().empty()) << c.name;
  }
}

TEST(ApplyMemoryType, FixedBytesOutsideTheRequestKeepTheirValues) {
  MtrrMachine m(Spec(kWidth, 10));
  MtrrSettings s = Settings();
  // Fixed[3] starts at 0xC0000 with 4 KiB to a byte, Fixed[1] at 0x80000 with 16 KiB to a byte,
  // lowest address in the lowest byte. The types filled in differ from the requested ones, so an
  // overwritten neighbour is visible.
  s.Fixed[3] = 0x0404040404040404;
  s.Fixed[1] = 0x0101010101010101;
  ASSERT_EQ(ApplyMemoryType(&s, 0xC2000, 0x3000, WP), EFI_SUCCESS);  // bytes 2..4
  EXPECT_EQ(s.Fixed[3], 0x0404040505050404u);
  ASSERT_EQ(ApplyMemoryType(&s, 0x84000, 0x8000, WB), EFI_SUCCESS);  // bytes 1..2
  EXPECT_EQ(s.Fixed[1], 0x0101010101060601u);
  // Across rows: the last 4 KiB unit of 0xC0000 through the first of 0xC8000.
  ASSERT_EQ(ApplyMemoryType(&s, 0xC7000, 0x2000, UC), EFI_SUCCESS);
  // 0xC7000 is byte 7, so the top byte turns 00 while bytes 0 to 6 stay as the first call left
  // them.
  EXPECT_EQ(s.Fixed[3], 0x0004040505050404u);
  EXPECT_EQ(s.Fixed[4] & 0xFF, 0u);
}

TEST(ApplyMemoryType, RefusedRequestsLeaveTheSettingsAsTheyWere) {
  // The wrapping case adds 0x1000 to 0xFFFFFFFFFFFFF000, which is 0 in 64 bits, so comparing the
  // limit with 2^36 alone would let it through. Types 2 and 7 are encodings an MTRR cannot hold.
  struct Case {
    const char *name;
    TypedRange request;
    EFI_STATUS status;
  } cases[] = {
      {"16 KiB unit cut in half", {0x82000, 0x2000, UC}, EFI_UNSUPPORTED},
      {"unaligned base", {0x1001, 0x1000, WB}, EFI_UNSUPPORTED},
      {"unaligned limit", {0x1000, 0x234, WB}, EFI_UNSUPPORTED},
      {"limit beyond the width", {60 * GiB, 8 * GiB, WB}, EFI_UNSUPPORTED},
      {"base beyond the width", {64 * GiB, 4 * KiB, WB}, EFI_UNSUPPORTED},
      {"length wrapping around", {4 * KiB, ~0ull - 4095, WB}, EFI_UNSUPPORTED},
      {"length 0", {1 * MiB, 0, WB}, EFI_INVALID_PARAMETER},
      {"type 2", {1 * MiB, 1 * MiB, 2}, EFI_INVALID_PARAMETER},
      {"type 7", {1 * MiB, 1 * MiB, 7}, EFI_INVALID_PARAMETER},
  };
  MtrrMachine m(Spec(kWidth, 10));
  // The default type has neither enable bit, so a refused call that had already set 0xC00 would
  // differ from this value.
  const MtrrSettings before = Settings({P(0, 2 * GiB, WB)}, 0x6);
  for (const Case &c : cases) {
    MtrrSettings s = before;
    EXPECT_EQ(ApplyMemoryType(&s, c.request.Base, c.request.Length, c.request.Type), c.status)
        << c.name;
    EXPECT_TRUE(SameBytes(s, before)) << c.name;
  }
}

TEST(ApplyMemoryType, TooFewRegistersIsRefusedBeforeAnythingChanges) {
  MtrrMachine m(Spec(kWidth, 2));
  MtrrSettings s = Settings({P(0, 2 * GiB, WB), P(4 * GiB, 4 * GiB, WB)}, 0xC00);
  const MtrrSettings before = s;
  // [0, 2 GiB) and [4 GiB, 8 GiB) WB plus [9 GiB, 10 GiB) WB need three registers.
  EXPECT_EQ(ApplyMemoryType(&s, 9 * GiB, 1 * GiB, WB), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(SameBytes(s, before));
}

TEST(ApplyMemoryTypeRequests, ScratchTooSmallReportsItsNeedAndChangesNothing) {
  MtrrMachine m(Spec(kWidth, 10));
  const TypedRange request = {0, 3 * GiB, WB};
  MtrrSettings s = Settings();
  // Goes in as the bytes available and comes back as the bytes needed; with 0 a null buffer is
  // enough to ask.
  uint64_t size = 0;
  EXPECT_EQ(ApplyMemoryTypeRequests(&s, nullptr, &size, &request, 1), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(SameBytes(s, Settings()));
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> scratch(size);
  EXPECT_EQ(ApplyMemoryTypeRequests(&s, scratch.data(), &size, &request, 1), EFI_SUCCESS);
  EXPECT_EQ(s.Variable[0].Mask & kMtrrPhysMaskValid, kMtrrPhysMaskValid);
}

TEST(ApplyMemoryTypeRequests, SeveralRequestsArePlannedTogether) {
  MtrrMachine m(Spec(kWidth, 10));
  const TypedRange requests[] = {{0, 4 * GiB, WB}, {3 * GiB, GiB / 2, UC}, {0xA0000, 0x20000, UC}};
  MtrrSettings s = Settings();
  uint8_t scratch[0x4000];
  uint64_t size = sizeof scratch;
  ASSERT_EQ(ApplyMemoryTypeRequests(&s, scratch, &size, requests, 3), EFI_SUCCESS);
  EXPECT_EQ(s.Variable[0].Base, 0x6u);
  EXPECT_EQ(s.Variable[0].Mask, 0xF00000800u);
  EXPECT_EQ(s.Variable[1].Base, 3 * GiB);
  EXPECT_EQ(s.Variable[1].Mask, 0xFE0000800u);
  // Two pairs suffice: the UC span below 1 MiB is held by a fixed register, which takes precedence
  // there over the WB pair.
  EXPECT_EQ(s.Variable[2].Mask, 0u);
  EXPECT_EQ(s.Fixed[0], 0x0606060606060606u);
  EXPECT_EQ(s.Fixed[2], 0u);  // the later request wins below 1 MiB
  EXPECT_EQ(s.DefaultType, 0xC00u);
}

TEST(ApplyMemoryType, WithoutMtrrsNothingIsTouched) {
  sim::MtrrProcessorSpec spec = Spec(kWidth, 10);
  // Reading an MTRR MSR on a processor without the feature would fault, so the CPUID test has to
  // come before the first register access in both modes.
  spec.CpuidMtrrFeature = false;
  MtrrMachine m(spec);
  MtrrSettings s = Settings();
  EXPECT_EQ(ApplyMemoryType(&s, 0, 2 * GiB, WB), EFI_UNSUPPORTED);
  EXPECT_EQ(ApplyMemoryType(nullptr, 0, 2 * GiB, WB), EFI_UNSUPPORTED);
  EXPECT_TRUE(SameBytes(s, Settings()));
  EXPECT_TRUE(m.Faults().empty());  // no MTRR MSR was accessed
}

// Register mode: the calling processor's registers change inside the update sequences.
TEST(ApplyMemoryType, ProgramsTheProcessorInsideTheUpdateSequence) {
  sim::MtrrProcessorSpec spec = Spec(kWidth, 10);
  spec.Variable = {{0x6, 0xF80000800}};  // WB [0, 2 GiB)
  MtrrMachine m(spec);
  const uint64_t wbinvd = m.Bsp().wbinvd_count;
  ASSERT_EQ(ApplyMemoryType(nullptr, 0xE0000000, 256 * MiB, WC), EFI_SUCCESS);
  ASSERT_EQ(ApplyMemoryType(nullptr, 0xC0000, 0x8000, WP), EFI_SUCCESS);
  // The streamed message is evaluated on failure, so front() is not called on an empty list.
  EXPECT_TRUE(m.Faults().empty()) << m.Faults().front();
  const auto regs = m.Registers();
  EXPECT_EQ(regs.Variable[0].Base, 0x6u);
  // Slot 0 still serves [0, 2 GiB), so the WC block goes to the next slot.
  EXPECT_EQ(regs.Variable[1].Base, 0xE0000001u);
  EXPECT_EQ(regs.Variable[1].Mask, 0xFF0000800u);
  EXPECT_EQ(regs.Fixed[3], 0x0505050505050505u);
  EXPECT_EQ(regs.DefType, 0xC00u);
  EXPECT_EQ(m.Bsp().wbinvd_count, wbinvd + 4);  // two sequences, two WBINVD each
  EXPECT_NE(m.Bsp().rflags & (1ull << 9), 0u);  // interrupts back on
  EXPECT_NE(m.Bsp().cr4 & (1ull << 7), 0u);     // PGE restored
  EXPECT_EQ(m.Bsp().cr0 & (3ull << 29), 0u);    // caches on
}

TEST(ApplyMemoryType, RegisterModeFailuresWriteNothingAndNoSequenceRunsForNoChange) {
  sim::MtrrProcessorSpec spec = Spec(kWidth, 1);
  spec.Variable = {{0x6, 0xF80000800}};
  // The value a success leaves in DefType. With the enable bits clear, the request that is already
  // satisfied would still have something to write.
  spec.DefType = 0xC00;
  MtrrMachine m(spec);
  const auto before = m.Registers();
  const uint64_t wbinvd = m.Bsp().wbinvd_count;
  EXPECT_EQ(ApplyMemoryType(nullptr, 4 * GiB, 1 * GiB, WB), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ApplyMemoryType(nullptr, 0x82000, 0x2000, UC), EFI_UNSUPPORTED);
  EXPECT_EQ(ApplyMemoryType(nullptr, 1 * GiB, 1 * GiB, WB), EFI_SUCCESS);  // already so
  // An update sequence executes WBINVD twice, as the test above counts, so an unchanged count
  // shows that none of the three calls ran one.
  EXPECT_EQ(m.Bsp().wbinvd_count, wbinvd);
  const auto after = m.Registers();
  EXPECT_EQ(after.DefType, before.DefType);
  EXPECT_EQ(after.Variable[0].Base, before.Variable[0].Base);
  EXPECT_EQ(after.Variable[0].Mask, before.Variable[0].Mask);
  EXPECT_TRUE(m.Faults().empty());
}

}  // namespace attribute_programming_test
