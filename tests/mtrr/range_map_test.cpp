/*
 * Exercises the driver's range map, an ascending list of typed elements edited in place in a
 * caller's array. SetRangeType changes one span, OverlayVariableRanges lays a list of variable
 * ranges over a background, and CountTypesInSpan and CompatibleTypes read the result as sets of
 * types. The edit tests build a fresh Map for each case, call the function on its storage, then
 * compare the status and the elements or their number, so no case depends on an earlier one.
 */
#include "driver/mtrr/range_map.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/mtrr/mtrr_fixture.h"

namespace {

using namespace mtrr_test;

constexpr uint64_t kTop36 = 1ull << 36;

// Owns the array and the two numbers the driver's functions take: cap is the size of the array and
// count the elements in use. The initial list must fit in the capacity, since the constructor
// copies it without a check.
struct Map {
  explicit Map(std::vector<TypedRange> elements, uint64_t capacity = 16)
      : items(capacity), count(elements.size()), cap(capacity) {
    for (size_t i = 0; i < elements.size(); ++i) items[i] = elements[i];
  }
  // Returns just the first count items; slots beyond them may hold leftovers of an earlier edit
  // and must not take part in a comparison.
  std::vector<TypedRange> Elements() const { return {items.begin(), items.begin() + count}; }
  EFI_STATUS Set(uint64_t base, uint64_t length, MemoryType type) {
    // The count is passed by address because splits and merges change it.
    return SetRangeType(items.data(), cap, &count, base, length, type);
  }
  std::vector<TypedRange> items;
  uint64_t count;
  uint64_t cap;
};

TEST(SetRangeType, SplitsMergesAndShrinksElements) {
  // Merging depends on where the span ends. In the fourth case UC over [0, 2 GiB) swallows the WB
  // and WC elements and cuts the UC element that began at 1.5 GiB; its rest stays a separate
  // element from 2 GiB although the types match. In the fifth case the span ends on element edges,
  // so equal neighbours on both sides are joined into one.
  struct Case {
    const char *name;
    std::vector<TypedRange> before;
    TypedRange set;
    EFI_STATUS status;
    std::vector<TypedRange> after;
  } cases[] = {
      {"span inside one element of another type splits it in three",
       {{0, kTop36, UC}},
       {1 * MiB, 1 * MiB, WB},
       EFI_SUCCESS,
       {{0, 1 * MiB, UC}, {1 * MiB, 1 * MiB, WB}, {2 * MiB, kTop36 - 2 * MiB, UC}}},
      {"setting what is already there changes nothing",
       {{0, 1 * MiB, UC}, {1 * MiB, 1 * MiB, WB}, {2 * MiB, kTop36 - 2 * MiB, UC}},
       {1 * MiB, 1 * MiB, WB},
       EFI_ALREADY_STARTED,
       {{0, 1 * MiB, UC}, {1 * MiB, 1 * MiB, WB}, {2 * MiB, kTop36 - 2 * MiB, UC}}},
      {"a span next to an element of its type absorbs it",
       {{0, 1 * MiB, UC}, {1 * MiB, 1 * MiB, WB}, {2 * MiB, kTop36 - 2 * MiB, UC}},
       {2 * MiB, 1 * MiB, WB},
       EFI_SUCCESS,
       {{0, 1 * MiB, UC}, {1 * MiB, 2 * MiB, WB}, {3 * MiB, kTop36 - 3 * MiB, UC}}},
      {"the rest of the old end element keeps its type; equal neighbours stay apart",
       {{0, 1 * GiB, WB},
        {1 * GiB, GiB / 2, WC},
        {3 * GiB / 2, 5 * GiB / 2, UC},
        {4 * GiB, 4 * GiB, WB},
        {8 * GiB, kTop36 - 8 * GiB, UC}},
       {0, 2 * GiB, UC},
       EFI_SUCCESS,
       {{0, 2 * GiB, UC},
        {2 * GiB, 2 * GiB, UC},
        {4 * GiB, 4 * GiB, WB},
        {8 * GiB, kTop36 - 8 * GiB, UC}}},
      {"a span over whole elements with equal neighbours on both sides merges all three",
       {{0, 1 * GiB, WB}, {1 * GiB, 1 * GiB, UC}, {2 * GiB, kTop36 - 2 * GiB, WB}},
       {1 * GiB, 1 * GiB, WB},
       EFI_SUCCESS,
       {{0, kTop36, WB}}},
      {"a span at the very end of the map",
       {{0, kTop36, UC}},
       {kTop36 - 4 * KiB, 4 * KiB, WP},
       EFI_SUCCESS,
       {{0, kTop36 - 4 * KiB, UC}, {kTop36 - 4 * KiB, 4 * KiB, WP}}},
      {"a span that leaves the map is refused",
       {{0, kTop36, UC}},
       {kTop36 - 4 * KiB, 8 * KiB, WB},
       EFI_INVALID_PARAMETER,
       {{0, kTop36, UC}}},
      {"a span of length 0 is refused",
       {{0, kTop36, UC}},
       {4 * KiB, 0, WB},
       EFI_INVALID_PARAMETER,
       {{0, kTop36, UC}}},
  };
  for (const Case &c : cases) {
    Map map(c.before);
    EXPECT_EQ(map.Set(c.set.Base, c.set.Length, c.set.Type), c.status) << c.name;
    // The elements are compared after refusals too, so a call that returns an error must leave the
    // map as it was.
    EXPECT_EQ(map.Elements(), c.after) << c.name;
  }
}

TEST(SetRangeType, FullCapacityRefusesGrowthButAllowsShrinking) {
  // With capacity 3 this map has no free slot. WT at 4 MiB would need five elements and WT at 2
  // MiB four, so both are refused; UC at 1 MiB makes all three elements equal and leaves one.
  const std::vector<TypedRange> three = {
      {0, 1 * MiB, UC}, {1 * MiB, 1 * MiB, WB}, {2 * MiB, kTop36 - 2 * MiB, UC}};
  struct Case {
    const char *name;
    TypedRange set;
    EFI_STATUS status;
    size_t count;
  } cases[] = {
      {"split adds two", {4 * MiB, 1 * MiB, WT}, EFI_OUT_OF_RESOURCES, 3},
      {"cut at an edge adds one", {2 * MiB, 1 * MiB, WT}, EFI_OUT_OF_RESOURCES, 3},
      {"retype of a whole element keeps the count", {1 * MiB, 1 * MiB, WT}, EFI_SUCCESS, 3},
      {"extension of an element moves a boundary", {2 * MiB, 1 * MiB, WB}, EFI_SUCCESS, 3},
      {"merge removes elements", {1 * MiB, 1 * MiB, UC}, EFI_SUCCESS, 1},
  };
  for (const Case &c : cases) {
    Map map(three, 3);
    EXPECT_EQ(map.Set(c.set.Base, c.set.Length, c.set.Type), c.status) << c.name;
    EXPECT_EQ(map.count, c.count) << c.name;
    // For refusals the contents matter as well as the count: a half-done split could keep the
    // count and still have moved a boundary.
    if (c.status == EFI_OUT_OF_RESOURCES) EXPECT_EQ(map.Elements(), three) << c.name;
  }
}

TEST(OverlayVariableRanges, UcBeatsEverythingAndOtherTypesBeatWbWhateverTheOrder) {
  // The three ranges overlap in [1.5 GiB, 2 GiB), where UC must win. That UC range ends where the
  // UC background resumes at 2 GiB, so the expected map has one UC element from 1.5 GiB to the
  // top.
  const TypedRange wb = {0, 2 * GiB, WB}, wt = {1 * GiB, 1 * GiB, WT},
                   uc = {3 * GiB / 2, GiB / 2, UC};
  const std::vector<TypedRange> expected = {
      {0, 1 * GiB, WB}, {1 * GiB, GiB / 2, WT}, {3 * GiB / 2, kTop36 - 3 * GiB / 2, UC}};
  // The empty entries in the last order stand for unused slots. Their length is 0, which
  // SetRangeType refuses, so the overlay has to pass over them without failing.
  const std::vector<std::vector<TypedRange>> orders = {
      {wb, wt, uc}, {uc, wt, wb}, {wt, uc, wb}, {uc, {}, wb, {}, wt}};
  for (const auto &ranges : orders) {
    Map map({{0, kTop36, UC}});
    EXPECT_EQ(OverlayVariableRanges(ranges.data(), uint32_t(ranges.size()), map.items.data(),
                                    map.cap, &map.count),
              EFI_SUCCESS);
    EXPECT_EQ(map.Elements(), expected);
  }
}

// The architecture leaves an overlap of WT and WC undefined, so this fixes the function's own
// choice: slot 1 (WC) takes [1 GiB, 2 GiB) from slot 0 (WT).
TEST(OverlayVariableRanges, HigherSlotWinsBetweenTwoNonWbTypes) {
  const std::vector<TypedRange> ranges = {{0, 2 * GiB, WT}, {1 * GiB, 1 * GiB, WC}};
  Map map({{0, kTop36, UC}});
  OverlayVariableRanges(ranges.data(), 2, map.items.data(), map.cap, &map.count);
  EXPECT_EQ(map.Elements(),
            (std::vector<TypedRange>{
                {0, 1 * GiB, WT}, {1 * GiB, 1 * GiB, WC}, {2 * GiB, kTop36 - 2 * GiB, UC}}));
}

TEST(OverlayVariableRanges, StopsAtFullMapWithWhatWasApplied) {
  const std::vector<TypedRange> ranges = {{1 * GiB, 1 * GiB, WB}, {4 * GiB, 1 * GiB, WB}};
  // The first range splits the single element into three and fills the map; the second would need
  // five. The first stays applied, so unlike a refused SetRangeType, a failed overlay can leave
  // the map changed.
  Map map({{0, kTop36, UC}}, 3);
  EXPECT_EQ(OverlayVariableRanges(ranges.data(), 2, map.items.data(), map.cap, &map.count),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(map.Elements(),
            (std::vector<TypedRange>{
                {0, 1 * GiB, UC}, {1 * GiB, 1 * GiB, WB}, {2 * GiB, kTop36 - 2 * GiB, UC}}));
}

TEST(CountTypesInSpan, CountsDistinctTypesOnce) {
  const std::vector<TypedRange> map = {{0, 1 * GiB, WB},
                                       {1 * GiB, GiB / 2, WT},
                                       {3 * GiB / 2, GiB / 2, UC},
                                       {2 * GiB, 1 * GiB, WB},
                                       {3 * GiB, kTop36 - 3 * GiB, UC}};
  // Bit n of a set stands for memory type n: UC (0) is 0x01, WT (4) is 0x10 and WB (6) is 0x40, so
  // all three give 0x51. The span [2 GiB, 3 GiB) gives WB alone, because elements that merely
  // touch its ends do not count.
  struct Case {
    uint64_t base, length;
    uint8_t count;
    TypeSet set;
  } cases[] = {
      {GiB / 4, GiB / 4, 1, 0x40},  // inside one element
      {0, kTop36, 3, 0x51},         // the whole map
      {GiB / 2, 2 * GiB, 3, 0x51},  // WB, WT, UC, WB: WB counted once
      {3 * GiB / 2, GiB, 2, 0x41},  // UC then WB
      {2 * GiB, 1 * GiB, 1, 0x40},  // exactly one element
  };
  for (const auto &c : cases) {
    TypeSet set = 0;
    EXPECT_EQ(CountTypesInSpan(map.data(), map.size(), c.base, c.length, &set), c.count);
    EXPECT_EQ(set, c.set);
  }
  // The set is optional: with a null pointer the count is still returned.
  EXPECT_EQ(CountTypesInSpan(map.data(), map.size(), 0, kTop36, nullptr), 3);
}

TEST(CompatibleTypes, FollowsTheFirstNonUcElement) {
  // Leading UC elements are skipped and the first other type decides. WC gives 0x03 (UC, WC), WP
  // gives 0x21 (UC, WP), and WT or WB gives 0x51 (UC, WT, WB); in {UC, WT, WC} the later WC has no
  // influence. A list of UC alone gives 0x01, and the reserved type 2 gives the empty set.
  struct Case {
    std::vector<MemoryType> types;
    TypeSet expected;
  } cases[] = {
      {{UC, UC, WC}, 0x03}, {{UC}, 0x01},     {{WP, UC}, 0x21},    {{WB}, 0x51},
      {{UC, WT, WC}, 0x51}, {{UC, UC}, 0x01}, {{UC, 2, WB}, 0x00},
  };
  for (const auto &c : cases) {
    std::vector<TypedRange> list;
    // Each type gets its own 1 GiB element, placed end to end from 0, so equal neighbours such as
    // UC, UC reach the function unmerged.
    for (size_t i = 0; i < c.types.size(); ++i) list.push_back({i * GiB, GiB, c.types[i]});
    EXPECT_EQ(CompatibleTypes(list.data(), list.size()), c.expected);
  }
}

}  // namespace
