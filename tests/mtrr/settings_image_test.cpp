#include "sim/mtrr/settings_image.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/mtrr/mtrr_fixture.h"

namespace settings_image_test {

using namespace mtrr_test;

constexpr unsigned kWidth = 39, kVcnt = 10;

// Every fixed register, pairs at both ends of VCNT and one beyond it, E and FE set.
MtrrSettings Sample() {
  MtrrSettings s = {};
  const uint64_t types[] = {UC, WC, WT, WP, WB};
  // The top four bits hold k, so registers whose type repeats still differ: k = 1 gives
  // 0x1001040506000101 and k = 6 gives 0x6001040506000101.
  for (unsigned k = 0; k < kFixedMtrrCount; ++k)
    s.Fixed[k] = 0x0001040506000100ull | types[k % 5] | uint64_t(k) << 60;
  s.Variable[0] = Pair(0, 2 * GiB, WB, kWidth);
  s.Variable[3] = Pair(0xC0000000, 256 * MiB, WC, kWidth);
  s.Variable[kVcnt - 1] = Pair(8 * GiB, 2 * GiB, WT, kWidth);
  s.Variable[kVcnt] = {0x1234, 0x5678};  // beyond VCNT: means nothing
  s.DefaultType = 0xC06;
  return s;
}

TEST(SettingsImage, IsWhatAProcessorHoldingTheSettingsCaptures) {
  MtrrMachine m(Spec(kWidth, kVcnt));
  const MtrrSettings s = Sample();
  sim::mtrr::LoadSettings(m.Bsp(), s, kVcnt);
  const sim::MtrrRegisterImage captured = m.Capture();

  sim::MtrrRegisterImage image = sim::mtrr::ImageFromSettings(s, kWidth, kVcnt);
  EXPECT_EQ(image.VariableCount(), kVcnt);
  // Cap has to be checked here, before the captured value replaces it for the whole-image
  // comparison.
  EXPECT_NE(image.Cap & sim::kMtrrCapFix, 0u);
  image.Cap = captured.Cap;  // the settings say nothing of IA32_MTRRCAP.WC
  EXPECT_EQ(image, captured);

  const sim::mtrr::RegisterImage oracle = sim::mtrr::OracleImageFromSettings(s, kWidth, kVcnt);
  const sim::mtrr::RegisterImage fromCapture = m.Registers();
  EXPECT_EQ(oracle.AddressWidth, fromCapture.AddressWidth);
  EXPECT_EQ(oracle.DefType, fromCapture.DefType);
  EXPECT_EQ(oracle.Fixed, fromCapture.Fixed);
  // Fatal, since the loop indexes both vectors by the size of the first.
  ASSERT_EQ(oracle.Variable.size(), fromCapture.Variable.size());
  for (size_t i = 0; i < oracle.Variable.size(); ++i) {
    EXPECT_EQ(oracle.Variable[i].Base, fromCapture.Variable[i].Base) << i;
    EXPECT_EQ(oracle.Variable[i].Mask, fromCapture.Variable[i].Mask) << i;
  }

  // Back: the pairs the processor has, the rest zero.
  MtrrSettings expected = s;
  // The sample has nonzero values in this slot, which the processor never held, so they cannot
  // come back.
  expected.Variable[kVcnt] = {0, 0};
  EXPECT_TRUE(SameBytes(sim::mtrr::SettingsFromImage(captured), expected));
  EXPECT_TRUE(m.Faults().empty());
}

// The changes hit the first and last register of each kind, where a wrong loop bound would show.
// Slot kVcnt + 1 must be ignored, while clearing the mask of slot kVcnt - 1 must be noticed.
TEST(SettingsImage, HoldsComparesEveryRegisterTheProcessorHasAndNothingElse) {
  struct Case {
    const char *name;
    std::function<void(MtrrSettings &)> change;
    bool holds;
  } cases[] = {
      {"the same settings", [](MtrrSettings &) {}, true},
      {"a pair beyond VCNT", [](MtrrSettings &s) { s.Variable[kVcnt + 1].Base = 6; }, true},
      {"default type", [](MtrrSettings &s) { s.DefaultType = 0xC00; }, false},
      {"E clear", [](MtrrSettings &s) { s.DefaultType &= ~kMtrrDefTypeE; }, false},
      {"first fixed register", [](MtrrSettings &s) { s.Fixed[0] ^= 0x06; }, false},
      {"last fixed register", [](MtrrSettings &s) { s.Fixed[10] ^= 0x0600000000000000; }, false},
      {"first pair's base", [](MtrrSettings &s) { s.Variable[0].Base ^= 0x06; }, false},
      {"last pair's mask", [](MtrrSettings &s) { s.Variable[kVcnt - 1].Mask = 0; }, false},
  };
  const MtrrSettings s = Sample();
  const sim::MtrrRegisterImage image = sim::mtrr::ImageFromSettings(s, kWidth, kVcnt);
  for (const Case &c : cases) {
    // A fresh copy for each row keeps the changes from adding up.
    MtrrSettings other = s;
    c.change(other);
    EXPECT_EQ(sim::mtrr::ImageHoldsSettings(image, other), c.holds) << c.name;
  }
}

}  // namespace settings_image_test
