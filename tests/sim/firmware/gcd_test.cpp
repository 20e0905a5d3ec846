// The GCD memory space map through the DXE services table.
#include <gtest/gtest.h>

#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

// Checks how the firmware's memory space map is described, split, joined and extended, and which
// changes it refuses, through the DXE services table and some direct calls on the firmware object.
// The GcdTest set-up puts one reserved window into otherwise nonexistent space, so a test starts
// from three descriptors: below the window, the window, and above it. Attribute calls made through
// the table are logged whether they succeed or not, and the tests read that log back to see old
// and new values.
constexpr uint64_t kWindow = 0xC0000000;
constexpr uint64_t kWindowLength = 0x10000000;

class GcdTest : public FirmwareTest {
 protected:
  void SetUp() override {
    // The last argument is what the range is capable of, not what is set on it. EFI_MEMORY_RUNTIME
    // is a capability here, so tests can turn it on later, while EFI_MEMORY_WB is left out and
    // must be refused.
    ASSERT_EQ(fw_.AddMemorySpace(EfiGcdMemoryTypeReserved, kWindow, kWindowLength,
                                 EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
              EFI_SUCCESS);
    // Presetting leaves no entry in AttributeChanges; the tests below count on the log holding
    // just their own calls.
    ASSERT_EQ(fw_.PresetMemorySpaceAttributes(kWindow, kWindowLength, EFI_MEMORY_UC), EFI_SUCCESS);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a failed
  // lookup the test is marked failed and execution goes on with whatever the descriptor holds.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor(uint64_t address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    EXPECT_EQ(ds_->GetMemorySpaceDescriptor(address, &d), EFI_SUCCESS);
    return d;
  }
};

TEST_F(GcdTest, DescriptorOfTheRangeContainingTheAddress) {
  auto d = Descriptor(kWindow + 0x1234);
  EXPECT_EQ(d.BaseAddress, kWindow);
  EXPECT_EQ(d.Length, kWindowLength);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeReserved);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_UC);
  // Nonexistent space has a descriptor too, so the byte below the window is found, and its range
  // must end exactly where the window begins.
  auto below = Descriptor(kWindow - 1);
  EXPECT_EQ(below.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(below.BaseAddress + below.Length, kWindow);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d2{};
  // The map ends at 1 << 48, so this address has no descriptor at all, unlike a hole inside the
  // space.
  EXPECT_EQ(ds_->GetMemorySpaceDescriptor(1ull << 50, &d2), EFI_NOT_FOUND);
  EXPECT_EQ(ds_->GetMemorySpaceDescriptor(kWindow, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(GcdTest, SettingAttributesOnPartOfARangeSplitsIt) {
  const uint64_t runtime = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;
  // Covers 0xC0100000 up to 0xC02FFFFF, which leaves a 1 MiB head, a 2 MiB middle and a tail that
  // starts at 0xC0300000.
  ASSERT_EQ(ds_->SetMemorySpaceAttributes(kWindow + 0x100000, 0x200000, runtime), EFI_SUCCESS);
  auto head = Descriptor(kWindow);
  auto middle = Descriptor(kWindow + 0x100000);
  auto tail = Descriptor(kWindow + 0x300000);
  EXPECT_EQ(head.Length, 0x100000u);
  EXPECT_EQ(head.Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(middle.BaseAddress, kWindow + 0x100000);
  EXPECT_EQ(middle.Length, 0x200000u);
  EXPECT_EQ(middle.Attributes, runtime);
  EXPECT_EQ(tail.BaseAddress, kWindow + 0x300000);
  EXPECT_EQ(tail.Attributes, EFI_MEMORY_UC);

  // Giving the whole window the same attributes joins the pieces again.
  ASSERT_EQ(ds_->SetMemorySpaceAttributes(kWindow, kWindowLength, runtime), EFI_SUCCESS);
  // Looks up the address where the tail used to begin; a base of kWindow shows that the pieces
  // really were joined.
  auto whole = Descriptor(kWindow + 0x300000);
  EXPECT_EQ(whole.BaseAddress, kWindow);
  EXPECT_EQ(whole.Length, kWindowLength);

  const auto &changes = fw_.AttributeChanges();
  // One entry per call, not per descriptor touched: the second call ran over three pieces and
  // still adds a single entry.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].OldAttributes, EFI_MEMORY_UC);
  EXPECT_EQ(changes[0].NewAttributes, runtime);
  EXPECT_EQ(changes[1].OldAttributes, EFI_MEMORY_UC);  // of the descriptor at the base
}

struct AttributeCase {
  const char *Label;
  uint64_t Base, Length, Attributes;
  EFI_STATUS Expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const AttributeCase &c, std::ostream *os) {
  *os << c.Label;
}

class GcdAttributeTest : public GcdTest, public ::testing::WithParamInterface<AttributeCase> {};

TEST_P(GcdAttributeTest, RefusesWhatTheRangeCannotDo) {
  const AttributeCase &c = GetParam();
  EXPECT_EQ(ds_->SetMemorySpaceAttributes(c.Base, c.Length, c.Attributes), c.Expected);
  // A refused call is logged as well, with the status it returned.
  ASSERT_EQ(fw_.AttributeChanges().size(), 1u);
  EXPECT_EQ(fw_.AttributeChanges()[0].Status, c.Expected);
  if (EFI_ERROR(c.Expected)) {
    EXPECT_EQ(Descriptor(kWindow).Attributes, EFI_MEMORY_UC);  // nothing changed
    // An unchanged length shows that a refused call did not split the window either.
    EXPECT_EQ(Descriptor(kWindow).Length, kWindowLength);
  }
}

// The window ends at 0xD0000000, so one extra page reaches nonexistent space and the whole call is
// refused. 1 << 48 is the first address past the map.
INSTANTIATE_TEST_SUITE_P(
    Cases, GcdAttributeTest,
    ::testing::Values(AttributeCase{"Capable", kWindow, kWindowLength,
                                    EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_SUCCESS},
                      AttributeCase{"NotCapable", kWindow, kWindowLength,
                                    EFI_MEMORY_UC | EFI_MEMORY_WB, EFI_UNSUPPORTED},
                      AttributeCase{"RunsIntoNonExistent", kWindow, kWindowLength + EFI_PAGE_SIZE,
                                    EFI_MEMORY_UC, EFI_UNSUPPORTED},
                      AttributeCase{"ZeroLength", kWindow, 0, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
                      AttributeCase{"Unaligned", kWindow + 1, EFI_PAGE_SIZE, EFI_MEMORY_UC,
                                    EFI_INVALID_PARAMETER},
                      AttributeCase{"BeyondTheSpace", 1ull << 48, EFI_PAGE_SIZE, 0,
                                    EFI_UNSUPPORTED}),
    [](const auto &info) { return std::string(info.param.Label); });

TEST_F(GcdTest, AddMemorySpaceOnlyOverNonExistentSpace) {
  // The first of the two pages is free, but the second is the start of the window; a partial
  // overlap refuses the whole range.
  EXPECT_EQ(fw_.AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kWindow - EFI_PAGE_SIZE,
                               2 * EFI_PAGE_SIZE, EFI_MEMORY_WB),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(ds_->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0x100000, 0x100000, EFI_MEMORY_WB),
            EFI_SUCCESS);
  EXPECT_EQ(Descriptor(0x180000).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(fw_.AddMemorySpace(EfiGcdMemoryTypeNonExistent, 0x400000, 0x1000, 0),
            EFI_INVALID_PARAMETER);
}

TEST_F(GcdTest, MemorySpaceMapIsAPoolBufferCoveringTheSpace) {
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  ASSERT_EQ(ds_->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  // The descriptors are the space below the window, the window, and the space above it.
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(map[0].BaseAddress, 0u);
  for (UINTN i = 1; i < count; ++i)
    EXPECT_EQ(map[i].BaseAddress, map[i - 1].BaseAddress + map[i - 1].Length);
  EXPECT_EQ(map[count - 1].BaseAddress + map[count - 1].Length, 1ull << 48);
  // The map counts as a held pool block, so the caller owns it and has to free it.
  EXPECT_EQ(fw_.HeldBlocks().size(), 1u);
  EXPECT_EQ(bs_->FreePool(map), EFI_SUCCESS);
  EXPECT_EQ(ds_->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeReserved, 0,
                                     0x1000, nullptr, nullptr, nullptr),
            EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace firmware_test
