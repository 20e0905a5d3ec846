/*
 * Checks the search for the fewest variable registers against lists made by hand, against the
 * oracle's effective map and against the exhaustive ExactSolver. RunPlan calls
 * PlanVariableRegisters on a copy of a map and returns the status, the registers and the scratch
 * size reported. EffectiveMapOf turns registers back into a map, to be compared with Expected. The
 * maps here run from 0 to the end of the address space without gaps.
 */
#include "driver/mtrr/layout_search.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/mtrr/exact_solver.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace layout_search_test {

using namespace mtrr_test;

constexpr unsigned kWidth = 36;
constexpr uint64_t kTop = 1ull << kWidth;

struct Plan {
  EFI_STATUS Status;
  std::vector<TypedRange> Registers;
  uint64_t ScratchSize;
};

// Plans a copy of `map` (the search trims the map it is given).
Plan RunPlan(std::vector<TypedRange> map, MemoryType defaultType, uint32_t capacity = 32,
             uint64_t scratchSize = 0x4000, unsigned width = kWidth) {
  std::vector<uint8_t> scratch(scratchSize);
  std::vector<TypedRange> list(capacity + 1);
  uint32_t count = 0;
  Plan plan;
  plan.ScratchSize = scratchSize;
  // The second argument is half the address space, 2^35 for 36 bits, which is also the largest
  // register ExactSolver considers.
  plan.Status =
      PlanVariableRegisters(defaultType, 1ull << (width - 1), map.data(), map.size(),
                            scratch.data(), &plan.ScratchSize, list.data(), capacity, &count);
  // Copies count entries after a failure too, so a test can see what a stopped search had emitted.
  plan.Registers.assign(list.begin(), list.begin() + count);
  return plan;
}

// The effective map the planned registers give, by the oracle.
std::vector<sim::mtrr::Range> EffectiveMapOf(const std::vector<TypedRange> &registers,
                                             MemoryType defaultType, unsigned width) {
  sim::mtrr::RegisterImage image;
  image.AddressWidth = width;
  // With the E bit clear the processor treats memory as UC whatever the pairs say, and the
  // comparison would be void.
  image.DefType = defaultType | kMtrrDefTypeE;
  for (const auto &r : registers) {
    const MtrrVariablePair p = Pair(r.Base, r.Length, r.Type, width);
    image.Variable.push_back({p.Base, p.Mask});
  }
  return sim::mtrr::EffectiveMap(image);
}

std::vector<sim::mtrr::Range> Expected(const std::vector<TypedRange> &map) {
  return sim::mtrr::Normalise(ToOracle(map.data(), map.size()));
}

TEST(PlanVariableRegisters, WorkedExamples) {
  // Registers are compared in the order they are emitted, not as a set. In the three-type case WT
  // over WB gives WT and UC over both gives UC, so three nested registers describe the five spans
  // below 4 GiB.
  struct Case {
    const char *name;
    MemoryType defaultType;
    std::vector<TypedRange> map;
    std::vector<TypedRange> registers;
  } cases[] = {
      {"all default", UC, {{0, kTop, UC}}, {}},
      {"one aligned block",
       UC,
       {{0, 2 * GiB, WB}, {2 * GiB, kTop - 2 * GiB, UC}},
       {{0, 2 * GiB, WB}}},
      {"two blocks, emitted from the top of the block down",
       UC,
       {{0, 3 * GiB, WB}, {3 * GiB, kTop - 3 * GiB, UC}},
       {{2 * GiB, 1 * GiB, WB}, {0, 2 * GiB, WB}}},
      {"jump edge: one large register and a hole",
       UC,
       {{0, 3 * GiB, WB},
        {3 * GiB, GiB / 2, UC},
        {7 * GiB / 2, GiB / 2, WB},
        {4 * GiB, kTop - 4 * GiB, UC}},
       {{0, 4 * GiB, WB}, {3 * GiB, GiB / 2, UC}}},
      {"three types: the hole search with optional counts",
       UC,
       {{0, 1 * GiB, WB},
        {1 * GiB, GiB / 2, WT},
        {3 * GiB / 2, GiB / 4, UC},
        {7 * GiB / 4, GiB / 4, WT},
        {2 * GiB, 2 * GiB, WB},
        {4 * GiB, kTop - 4 * GiB, UC}},
       {{0, 4 * GiB, WB}, {1 * GiB, 1 * GiB, WT}, {3 * GiB / 2, GiB / 4, UC}}},
      {"default WB: only the UC hole needs a register",
       WB,
       {{0, 2 * GiB, WB}, {2 * GiB, 2 * GiB, UC}, {4 * GiB, kTop - 4 * GiB, WB}},
       {{2 * GiB, 2 * GiB, UC}}},
  };
  for (const Case &c : cases) {
    const Plan plan = RunPlan(c.map, c.defaultType);
    EXPECT_EQ(plan.Status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(plan.Registers, c.registers) << c.name;
    EXPECT_EQ(EffectiveMapOf(plan.Registers, c.defaultType, kWidth), Expected(c.map)) << c.name;
  }
}

// Built from WB blocks alone, this takes three registers: 2 GiB, 1 GiB and 512 MiB. One 4 GiB WB
// register with UC over [3 GiB, 3.5 GiB) takes two.
const std::vector<TypedRange> kJumpMap = {{0, 3 * GiB, WB},
                                          {3 * GiB, GiB / 2, UC},
                                          {7 * GiB / 2, GiB / 2, WB},
                                          {4 * GiB, kTop - 4 * GiB, UC}};

TEST(PlanVariableRegisters, FullListStopsWithWhatFitted) {
  const Plan plan = RunPlan(kJumpMap, UC, 1);
  EXPECT_EQ(plan.Status, EFI_OUT_OF_RESOURCES);
  // The register that fitted makes [3 GiB, 3.5 GiB) WB as well, so after this status the list does
  // not describe the map.
  EXPECT_EQ(plan.Registers, (std::vector<TypedRange>{{0, 4 * GiB, WB}}));
}

TEST(PlanVariableRegisters, ScratchTooSmallReportsTheSizeAndStoresNothing) {
  // The block has 8 vertices: 32 * 8 + 8 * 8 bytes.
  for (uint64_t given : {0ull, 319ull}) {
    const Plan plan = RunPlan(kJumpMap, UC, 32, given);
    EXPECT_EQ(plan.Status, EFI_BUFFER_TOO_SMALL) << given;
    EXPECT_EQ(plan.ScratchSize, 320u) << given;
    EXPECT_TRUE(plan.Registers.empty()) << given;
  }
  const Plan exact = RunPlan(kJumpMap, UC, 32, 320);
  EXPECT_EQ(exact.Status, EFI_SUCCESS);
  EXPECT_EQ(exact.Registers.size(), 2u);
}

TEST(PlanVariableRegisters, ReportsTheLargestNeedOfSeveralBlocks) {
  // Two separate blocks: [0, 4 GiB) with 8 vertices and, above 32 GiB, a smaller one; the
  // direct walk in between appends nothing once a need is known.
  std::vector<TypedRange> map = {{0, 3 * GiB, WB},           {3 * GiB, GiB / 2, UC},
                                 {7 * GiB / 2, GiB / 2, WB}, {4 * GiB, 36 * GiB, UC},
                                 {40 * GiB, 8 * GiB, WB},    {48 * GiB, kTop - 48 * GiB, UC}};
  const Plan plan = RunPlan(map, UC, 32, 100);
  EXPECT_EQ(plan.Status, EFI_BUFFER_TOO_SMALL);
  // The reported size must serve both blocks, and one byte less must fail with the same figure.
  // The sum of the two needs, or the smaller one, would break one of these checks.
  const Plan fits = RunPlan(map, UC, 32, plan.ScratchSize);
  EXPECT_EQ(fits.Status, EFI_SUCCESS);
  EXPECT_EQ(EffectiveMapOf(fits.Registers, UC, kWidth), Expected(map));
  const Plan oneLess = RunPlan(map, UC, 32, plan.ScratchSize - 1);
  EXPECT_EQ(oneLess.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(oneLess.ScratchSize, plan.ScratchSize);
}

TEST(FindLeastRegisterPath, TieGoesToTheVertexSettledLater) {
  // 0 -> 1 -> 2 costs 1 + 0 and the jump 0 -> 2 costs 1: vertex 2 keeps vertex 1.
  LayoutVertex v[3] = {};
  // The row is the start vertex and the column the end. An entry above the diagonal is the count
  // an edge costs in either mode; its mirror below holds the optional count, so w[7], (2,1),
  // belongs to the edge from 1 to 2.
  uint8_t w[9] = {0, 1, 1, 0, 0, 0, 0, 1, 0};  // (0,1)=1 (0,2)=1 (1,2)=0; (2,1)=1 optional
  FindLeastRegisterPath(3, v, w, 0, 2, false);
  EXPECT_EQ(v[2].Weight, 1);
  EXPECT_EQ(v[2].Previous, 1);
  // With optional counts the path through vertex 1 costs 2 and the jump wins.
  FindLeastRegisterPath(3, v, w, 0, 2, true);
  EXPECT_EQ(v[2].Weight, 1);
  EXPECT_EQ(v[2].Previous, 0);
}

TEST(HighestSetBit, IndexOfTopBit) {
  EXPECT_EQ(HighestSetBit(0), -1);
  EXPECT_EQ(HighestSetBit(1), 0);
  EXPECT_EQ(HighestSetBit(0xFFFFFFFFF), 35);
  EXPECT_EQ(HighestSetBit(1ull << 63), 63);
}

TEST(PlanVariableRegisters, NeighboursOfOneTypeCostWhatOneElementCosts) {
  // [0, 4 GiB) WB split in three elements (as SetRangeType leaves runs at the edges of the
  // spans it sets): still one register.
  const std::vector<TypedRange> split = {{0, 1 * GiB, WB},
                                         {1 * GiB, 2 * GiB, WB},
                                         {3 * GiB, 1 * GiB, WB},
                                         {4 * GiB, kTop - 4 * GiB, UC}};
  const Plan plan = RunPlan(split, UC);
  EXPECT_EQ(plan.Status, EFI_SUCCESS);
  EXPECT_EQ(plan.Registers, (std::vector<TypedRange>{{0, 4 * GiB, WB}}));
}

// Random maps on a small address space, edges on 4 KiB. The types of one map come from one
// family; the last family mixes all five, so incompatible types meet.
std::vector<TypedRange> RandomMap(std::mt19937_64 &rng, unsigned width, unsigned boundaries) {
  static const std::vector<std::vector<MemoryType>> families = {
      {UC, WB}, {UC, WT, WB}, {UC, WC}, {UC, WP}, {UC, WC, WT, WP, WB}};
  const auto &family = families[rng() % families.size()];
  // A width of 20 gives 256 pages. Cuts are drawn from 1 to granules - 1, and duplicates are
  // removed below because two equal cuts would make an element of length 0.
  const uint64_t granules = 1ull << (width - 12);
  std::vector<uint64_t> cuts = {0, granules};
  for (unsigned i = 0; i < boundaries; ++i) cuts.push_back(1 + rng() % (granules - 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<TypedRange> map;
  for (size_t i = 0; i + 1 < cuts.size(); ++i)
    map.push_back({cuts[i] << 12, (cuts[i + 1] - cuts[i]) << 12, family[rng() % family.size()]});
  return map;
}

TEST(PlanVariableRegisters, MatchesTheExactMinimumOnRandomMaps) {
  // The fixed seed makes the index in a failure message name the same map on the next run.
  std::mt19937_64 rng(20240504);
  int planned = 0;
  for (int i = 0; i < 800; ++i) {
    const unsigned width = 20 + rng() % 12;
    const auto map = RandomMap(rng, width, 1 + rng() % 8);
    const MemoryType def = (rng() & 1) ? UC : map[rng() % map.size()].Type;
    // The scratch fits a block with the most vertices the search solves, so a short buffer cannot
    // be what stops a plan here.
    const Plan plan = RunPlan(map, def, 64, LayoutScratchSize(kMaxLayoutVertices), width);
    if (plan.Status == EFI_OUT_OF_RESOURCES) continue;  // over 64 registers or 255 vertices
    ASSERT_EQ(plan.Status, EFI_SUCCESS) << i;
    ++planned;
    // Comes before the count and ends the test on a mismatch, since a number of registers means
    // nothing unless they reproduce the map.
    ASSERT_EQ(EffectiveMapOf(plan.Registers, def, width), Expected(map)) << i;
    const int exact = ExactSolver(Expected(map), uint8_t(def), width).MinimumRegisters();
    EXPECT_EQ(int(plan.Registers.size()), exact)
        << "map " << i << ": " << Describe(ToOracle(map.data(), map.size())) << " default " << def;
  }
  // Maps skipped above go unchecked, so more than 700 of the 800 must have been planned.
  EXPECT_GT(planned, 700);
}

}  // namespace layout_search_test
