// The rules of the Ready-to-Boot computation, checked on the driver's functions directly:
// the effective-type lookup, the rebuilt layout with its UC window and WB extension, the
// fallback to the captured default type, and the graphics device test.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "driver/core/context.h"
#include "driver/mtrr/ready_to_boot.h"
#include "sim/machine/devices.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace ready_to_boot_rules_test {

using namespace mtrr_test;
using sim::mtrr::Range;

constexpr unsigned kWidth = 39;
constexpr uint64_t kTop = 1ull << kWidth;

// Processors with `vcnt` pairs whose fixed registers make the first MiB WB.
sim::MtrrProcessorSpec Processors(unsigned vcnt) {
  sim::MtrrProcessorSpec spec = Spec(kWidth, vcnt);
  spec.Fixed.fill(0x0606060606060606);
  return spec;
}

// The board as the handler reads it: PCI Express configuration space at 0xC0000000 (two
// 256 MiB windows), the host bridge (bus 0, device 0) with the upper memory limit at 0xA8,
// a graphics device (bus 0, device 2) with its aperture base register at 0x18, and the
// aperture configuration HOB 3B682D57-D402-40A6-B134-A0C4F6311D09.
struct Board {
  sim::MtrrProcessorSpec Processor = Processors(10);
  uint64_t UpperMemoryLimit = 0;
  std::optional<uint16_t> GraphicsVendor;  // none: no function at bus 0, device 2
  uint16_t GraphicsDevice = 0x0102;
  uint64_t ApertureBase = 0xC0000000;
  std::optional<uint8_t> ApertureConfig;  // payload byte 0; none: no HOB
};

class RulesPlatform {
 public:
  explicit RulesPlatform(const Board &b) : cpu_(b.Processor) {
    auto ecam = std::make_shared<sim::PcieConfigSpace>(0xC0000000);
    std::vector<uint8_t> host(4096, 0);
    Put(host, 0, 0x8086, 2);
    Put(host, 0xA8, b.UpperMemoryLimit, 8);
    ecam->AddFunction(0, 0, 0, host);
    if (b.GraphicsVendor) {
      std::vector<uint8_t> graphics(4096, 0);
      Put(graphics, 0, *b.GraphicsVendor, 2);
      Put(graphics, 2, b.GraphicsDevice, 2);
      Put(graphics, 0x18, b.ApertureBase | 0xC, 8);  // 64-bit, prefetchable
      ecam->AddFunction(0, 2, 0, graphics);
    }
    cpu_.Machine().AttachMmio(0xC0000000, 0x20000000, ecam);

    if (b.ApertureConfig) {
      constexpr EFI_GUID kApertureConfigHob = {
          0x3B682D57, 0xD402, 0x40A6, {0xB1, 0x34, 0xA0, 0xC4, 0xF6, 0x31, 0x1D, 0x09}};
      hobs_.assign(32, 0);
      Put(hobs_, 0, 4, 2);  // GUID extension
      Put(hobs_, 2, 32, 2);
      std::memcpy(&hobs_[8], &kApertureConfigHob, sizeof kApertureConfigHob);
      hobs_[24] = *b.ApertureConfig;
    }
    const size_t end = hobs_.size();
    hobs_.resize(end + 8, 0);
    Put(hobs_, end, 0xFFFF, 2);  // end of the list
    Put(hobs_, end + 2, 8, 2);
    saved_ = gDriver;
    gDriver.HobList = hobs_.data();
  }
  ~RulesPlatform() { gDriver = saved_; }

  MtrrMachine &Cpu() { return cpu_; }

 private:
  static void Put(std::vector<uint8_t> &bytes, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
  }

  MtrrMachine cpu_;
  std::vector<uint8_t> hobs_;
  DriverContext saved_{};
};

sim::MtrrPair P(uint64_t base, uint64_t length, MemoryType type) {
  const MtrrVariablePair p = Pair(base, length, type, kWidth);
  return {p.Base, p.Mask};
}

std::vector<Range> MapOf(const MtrrSettings &s, unsigned vcnt) {
  return sim::mtrr::EffectiveMap(ImageOf(s, kWidth, vcnt));
}

// Every lane of every fixed register: the lanes of one register all differ from their
// neighbours, and each register starts the pattern elsewhere.
TEST(EffectiveTypeAt, BelowOneMiBReadsTheLaneOfTheAddress) {
  struct Row {
    uint64_t First, Unit;
  } rows[] = {{0x00000, 0x10000}, {0x80000, 0x4000}, {0xA0000, 0x4000}, {0xC0000, 0x1000},
              {0xC8000, 0x1000},  {0xD0000, 0x1000}, {0xD8000, 0x1000}, {0xE0000, 0x1000},
              {0xE8000, 0x1000},  {0xF0000, 0x1000}, {0xF8000, 0x1000}};
  const MemoryType pattern[] = {WB, UC, WC, WT, WP, WB, UC, WT, WC, WP, UC};
  auto laneType = [&](unsigned row, unsigned lane) { return pattern[(row + lane) % 11]; };
  Board b;
  b.Processor.DefType = 0xC06;
  b.Processor.Variable = {P(0, 2 * GiB, UC)};  // the fixed registers win below 1 MiB
  b.Processor.Fixed = {};
  for (unsigned k = 0; k < 11; ++k)
    for (unsigned lane = 0; lane < 8; ++lane)
      b.Processor.Fixed[k] |= uint64_t(laneType(k, lane)) << (8 * lane);
  RulesPlatform platform(b);
  for (unsigned k = 0; k < 11; ++k) {
    for (unsigned lane = 0; lane < 8; ++lane) {
      const uint64_t first = rows[k].First + lane * rows[k].Unit;
      EXPECT_EQ(EffectiveTypeAt(first), laneType(k, lane)) << std::hex << first;
      EXPECT_EQ(EffectiveTypeAt(first + rows[k].Unit - 1), laneType(k, lane))
          << std::hex << first + rows[k].Unit - 1;
    }
  }
  EXPECT_EQ(EffectiveTypeAt(0x100000), UC);
  EXPECT_TRUE(platform.Cpu().Faults().empty());
}

TEST(BuildReadyToBootLayout, UcWindowAndWbExtension) {
  struct Case {
    const char *name;
    uint64_t defaultType;  // of the new image
    unsigned vcnt;
    std::vector<TypedRange> map;
    uint64_t limit;
    std::optional<uint8_t> apertureConfig;
    std::vector<Range> result;  // the effective map of the new image
  };
  const std::vector<TypedRange> wbAboveFourGiB = {
      {0, 2 * GiB, WB}, {2 * GiB, 2 * GiB, UC}, {4 * GiB, kTop - 4 * GiB, WB}};
  const std::vector<Range> wbAboveFourGiBResult = {
      {0, 2 * GiB, WB}, {2 * GiB, 2 * GiB, UC}, {4 * GiB, kTop - 4 * GiB, WB}};
  const Case cases[] = {
      {"HOB byte 1: [256 GiB, 512 GiB) UC",
       WB,
       10,
       wbAboveFourGiB,
       300 * GiB,
       1,
       {{0, 2 * GiB, WB},
        {2 * GiB, 2 * GiB, UC},
        {4 * GiB, 252 * GiB, WB},
        {256 * GiB, 256 * GiB, UC}}},
      {"HOB byte 2 asks for nothing", WB, 10, wbAboveFourGiB, 300 * GiB, 2, wbAboveFourGiBResult},
      {"no HOB", WB, 10, wbAboveFourGiB, 300 * GiB, std::nullopt, wbAboveFourGiBResult},
      {"the extension starts at 4 GiB, not at the base of the last WB element",
       UC,
       10,
       {{0, 3 * GiB, WB}, {3 * GiB, kTop - 3 * GiB, UC}},
       8 * GiB,
       std::nullopt,
       {{0, 3 * GiB, WB},
        {3 * GiB, 1 * GiB, UC},
        {4 * GiB, 4 * GiB, WB},
        {8 * GiB, kTop - 8 * GiB, UC}}},
      {"too few pairs up to 32 GiB: the top is halved to 16 GiB",
       UC,
       4,
       {{0, 2 * GiB, WB},
        {2 * GiB, 1 * GiB, WC},
        {3 * GiB, 1 * GiB, UC},
        {4 * GiB, 2 * GiB, WB},
        {6 * GiB, kTop - 6 * GiB, UC}},
       20 * GiB,
       std::nullopt,
       {{0, 2 * GiB, WB},
        {2 * GiB, 1 * GiB, WC},
        {3 * GiB, 1 * GiB, UC},
        {4 * GiB, 12 * GiB, WB},
        {16 * GiB, kTop - 16 * GiB, UC}}},
  };
  for (const Case &c : cases) {
    Board b;
    b.Processor = Processors(c.vcnt);
    b.ApertureConfig = c.apertureConfig;
    RulesPlatform platform(b);
    MtrrSettings image = {};
    image.DefaultType = c.defaultType;
    EXPECT_EQ(BuildReadyToBootLayout(&image, c.limit, c.map.data(), c.map.size()), EFI_SUCCESS)
        << c.name;
    const auto got = MapOf(image, c.vcnt);
    EXPECT_EQ(got, c.result) << c.name << ": " << Describe(got);
  }
}

TEST(ComputeReadyToBootMtrrs, FallbackAndGraphicsDevice) {
  struct Case {
    const char *name;
    Board board;
    uint64_t defType;
    std::vector<Range> result;  // the effective map of the boot processor afterwards
  };
  std::vector<Case> cases;
  {
    // WT above 10 GiB needs more than four pairs with WB as the default.
    Board b;
    b.Processor = Processors(4);
    b.Processor.DefType = 0xC04;
    b.Processor.Variable = {P(0, 2 * GiB, WB), P(4 * GiB, 4 * GiB, WB), P(8 * GiB, 2 * GiB, WB),
                            P(0xFF000000, 16 * MiB, WP)};
    b.UpperMemoryLimit = 10 * GiB;
    cases.push_back({"too few pairs for default WB: the captured default WT stays",
                     b,
                     0xC04,
                     {{0, 2 * GiB, WB},
                      {2 * GiB, 0xFF000000 - 2 * GiB, WT},
                      {0xFF000000, 16 * MiB, UC},
                      {4 * GiB, 6 * GiB, WB},
                      {10 * GiB, kTop - 10 * GiB, WT}}});
  }
  {
    Board b;
    b.Processor.DefType = 0xC00;
    b.Processor.Variable = {P(0, 2 * GiB, WB), P(0xC0000000, 256 * MiB, WC)};
    b.UpperMemoryLimit = 2 * GiB;
    b.GraphicsVendor = 0x8086;
    b.GraphicsDevice = 0xFFFF;
    cases.push_back(
        {"only the vendor identification tells whether the graphics device is there: the "
         "aperture is retyped",
         b,
         0xC06,
         {{0, 2 * GiB, WB}, {2 * GiB, kTop - 2 * GiB, UC}}});
  }
  for (const Case &c : cases) {
    RulesPlatform platform(c.board);
    MtrrSettings image;
    EXPECT_EQ(ComputeReadyToBootMtrrs(&image), EFI_SUCCESS) << c.name;
    const auto registers = platform.Cpu().Registers();
    EXPECT_EQ(registers.DefType, c.defType) << c.name;
    const auto got = sim::mtrr::EffectiveMap(registers);
    EXPECT_EQ(got, c.result) << c.name << ": " << Describe(got);
    const auto faults = platform.Cpu().Faults();
    EXPECT_TRUE(faults.empty()) << c.name << ": " << faults.front();
  }
}

}  // namespace ready_to_boot_rules_test
