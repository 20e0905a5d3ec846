// Pool and pages through the boot-services table: tracking, invalid frees failing the run,
// fault injection, where pages land in the simulated map, and pointers in reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "driver/core/module_state.h"
#include "driver/core/services.h"
#include "sim/firmware/host_pool.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

// Makes a 24-byte block and a zero-size block in two phases, then frees the first and checks that
// the list of held blocks and the counters follow. The phase set last before an allocation is the
// one recorded with the block.
TEST_F(FirmwareTest, EveryPoolBlockIsTrackedWithSizeTypePhaseAndSite) {
  fw_.SetPhase("entry");
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 24, &a), EFI_SUCCESS);
  fw_.SetPhase("end-of-dxe");
  // A zero-size request still succeeds and gives a non-null pointer of its own, distinct from any
  // other held block, so it can be tracked and freed like the rest.
  ASSERT_EQ(bs_->AllocatePool(EfiRuntimeServicesData, 0, &b), EFI_SUCCESS);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Fresh pool memory is not zeroed.
  EXPECT_EQ(static_cast<uint8_t *>(a)[23], 0xAF);

  // The list is in order of allocation, so held[0] is a and held[1] is b. It is a copy taken now
  // and has to be fetched again after the free below.
  auto held = fw_.HeldBlocks();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].Address, a);
  EXPECT_EQ(held[0].Size, 24u);
  EXPECT_EQ(held[0].Type, EfiBootServicesData);
  EXPECT_EQ(held[0].Serial, 1u);
  EXPECT_EQ(held[0].Phase, "entry");
  EXPECT_NE(held[0].Site, nullptr);
  EXPECT_EQ(held[1].Type, EfiRuntimeServicesData);
  EXPECT_EQ(held[1].Phase, "end-of-dxe");
  // The sum of both blocks: 24 + 0. The zero-size block counts as a held block but adds no bytes.
  EXPECT_EQ(fw_.PoolCounters().BytesHeld, 24u);

  EXPECT_EQ(bs_->FreePool(a), EFI_SUCCESS);
  held = fw_.HeldBlocks();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Address, b);
  EXPECT_EQ(fw_.PoolCounters().Frees, 1u);
  // The peak does not fall with the free: only the zero-size block is still held, yet the peak
  // remains 24.
  EXPECT_EQ(fw_.PoolCounters().PeakBytesHeld, 24u);
  EXPECT_TRUE(Faults().empty());
}

TEST_F(FirmwareTest, AllocationSiteIsTheCallersReturnAddress) {
  // PoolAlloc of the driver calls AllocatePool: the site lies inside PoolAlloc.
  DriverModuleReset();
  // The driver's pool routines reach the firmware through this global, so it must point at this
  // test's table before PoolAlloc runs. The fixture's destructor resets it again.
  gDriver.BootServices = bs_;
  void *block = PoolAlloc(8);
  ASSERT_NE(block, nullptr);
  // The block just made is the only one held, so index 0 is the one PoolAlloc asked for.
  auto site = reinterpret_cast<uintptr_t>(fw_.HeldBlocks().at(0).Site);
  auto start = reinterpret_cast<uintptr_t>(&PoolAlloc);
  // A return address points behind the call instruction, so it is strictly above the function's
  // first byte. The size of PoolAlloc's code is not known here, and 1024 bytes serves as a
  // generous upper bound.
  EXPECT_GT(site, start);
  EXPECT_LT(site, start + 1024);
  bs_->FreePool(block);
}

// Routines of the driver's kind asking for pool: straight from AllocatePool, through one of
// the driver's pool routines, and through two of them (PoolResize calls PoolAlloc). Each keeps
// the block after the call, so the call is no tail call and the routine is on the stack.
void *gAsked = nullptr;
// Kept out of line so that the routine has an address of its own, which the test can compare with
// the caller recorded for the block.
__attribute__((noinline)) void AsksAllocatePool() {
  gDriver.BootServices->AllocatePool(EfiBootServicesData, 8, &gAsked);
}
__attribute__((noinline)) void AsksPoolAllocZeroed() {
  gAsked = PoolAllocZeroed(8);
}
// Old size 0 and no old block make this resize a plain allocation of 8 bytes, which puts two pool
// routines between this function and AllocatePool.
__attribute__((noinline)) void AsksPoolResize() {
  gAsked = PoolResize(0, 8, nullptr);
}

// A block is put down to the routine that wanted it: the one that called the driver's pool
// routines, however deep they nest, once the firmware knows them.
TEST_F(FirmwareTest, ABlockIsPutDownToTheRoutineThatCalledThePoolRoutines) {
  // Runs each asking routine with the list of pool routines either given to the firmware or left
  // empty, and checks which function the block is recorded under. With the list, the recorded
  // caller is the first routine outside it; with an empty list it is the wrapper nearest to
  // AllocatePool.
  DriverModuleReset();
  gDriver.BootServices = bs_;
  auto at = [](auto *function) { return reinterpret_cast<const void *>(function); };
  const struct {
    const char *name;
    void (*asks)();
    bool poolRoutinesKnown;
    std::vector<const void *> callers;  // the routine the block is put down to, one of these
  } cases[] = {
      {"AllocatePool called directly", AsksAllocatePool, true, {at(&AsksAllocatePool)}},
      {"through PoolAllocZeroed", AsksPoolAllocZeroed, true, {at(&AsksPoolAllocZeroed)}},
      {"through PoolResize and PoolAlloc", AsksPoolResize, true, {at(&AsksPoolResize)}},
      // Without the table the wrapper itself is the caller (PoolAlloc, or PoolAllocZeroed
      // where the compiler put PoolAlloc inside it).
      {"through PoolAllocZeroed, the pool routines unknown",
       AsksPoolAllocZeroed,
       false,
       {at(&PoolAlloc), at(&PoolAllocZeroed)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, with an empty list where the routines are to be unknown. Otherwise
    // the list from the case before would still apply.
    fw_.SetPoolRoutines(c.poolRoutinesKnown
                            ? std::vector<const void *>{at(&PoolAlloc), at(&PoolAllocZeroed),
                                                        at(&PoolAllocCopy), at(&PoolResize)}
                            : std::vector<const void *>{});
    // Cleared so that a pointer left by the previous case cannot pass for a block this case failed
    // to get.
    gAsked = nullptr;
    c.asks();
    void *block = gAsked;
    ASSERT_NE(block, nullptr);
    // Index 0 is this case's block only because each case frees its block at the end of the loop
    // body.
    const void *caller = fw_.HeldBlocks().at(0).Caller;
    EXPECT_NE(std::find(c.callers.begin(), c.callers.end(), caller), c.callers.end());
    bs_->FreePool(block);
  }
}

// A second free of the same pointer is refused with a status and also recorded as a fault. The
// fault text carries the block's serial number, which means the firmware still knows a block after
// it has been freed.
TEST_F(FirmwareTest, DoubleFreeFailsTheRunAndNamesTheBlock) {
  fw_.SetPhase("ready-to-boot");
  void *block = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 16, &block), EFI_SUCCESS);
  ASSERT_EQ(bs_->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(block), EFI_INVALID_PARAMETER);
  auto faults = Faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("double free"), std::string::npos) << faults[0];
  EXPECT_NE(faults[0].find("block #1"), std::string::npos) << faults[0];
  EXPECT_EQ(fw_.PoolCounters().InvalidFrees, 1u);
}

// Three pointers that are not the start of a pool block: a local variable, null, and an address
// inside a held block. Each is refused and adds one fault, in call order, so faults[0] is about
// the local and faults[2] about the interior pointer.
TEST_F(FirmwareTest, FreeOfUnknownOrInteriorPointerFailsTheRun) {
  int local = 0;
  EXPECT_EQ(bs_->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->FreePool(nullptr), EFI_INVALID_PARAMETER);
  void *block = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 32, &block), EFI_SUCCESS);
  // An interior pointer is traced back to the block that contains it, so the fault can give the
  // offset: 8 bytes into the 32-byte block #1. The refused call must leave that block held.
  EXPECT_EQ(bs_->FreePool(static_cast<uint8_t *>(block) + 8), EFI_INVALID_PARAMETER);
  auto faults = Faults();
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_NE(faults[0].find("not a block of the pool"), std::string::npos) << faults[0];
  EXPECT_NE(faults[2].find("8 bytes into block #1"), std::string::npos) << faults[2];
  // The real block is still held and can be freed.
  EXPECT_EQ(bs_->FreePool(block), EFI_SUCCESS);
}

TEST_F(FirmwareTest, AllocatePoolRejectsBadArguments) {
  void *block = nullptr;
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  // Conventional memory is the type of free memory and cannot be asked for. The next call uses
  // 0x100, which lies above the defined types and below the ranges set aside for OEMs and OS
  // loaders.
  EXPECT_EQ(bs_->AllocatePool(EfiConventionalMemory, 8, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePool(EFI_MEMORY_TYPE(0x100), 8, &block), EFI_INVALID_PARAMETER);
  // The largest possible size: adding even one byte of bookkeeping to it would wrap round to a
  // small number. The request has to fail for lack of memory and not return a tiny block.
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, ~UINTN(0), &block), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw_.HeldBlocks().empty());
}

// One plan for failing allocations and the outcome it should have. With After unset only the N-th
// allocation from the switch fails, and N = 0 turns the plan off. With After set the first N
// succeed and all later ones fail, so there N = 0 fails every one.
struct InjectionCase {
  const char *Label;
  int Before;  // allocations made before the switch is set
  bool After;  // FailAllocationsAfter instead of FailAllocationNumber
  uint64_t N;
  std::vector<bool> Expected;  // success of the allocations after the switch
};
// GoogleTest finds this by the argument's namespace and prints the label in messages in place of
// the raw bytes of the struct.
void PrintTo(const InjectionCase &c, std::ostream *os) {
  *os << c.Label;
}

// Both the firmware's pool and the host pool run these cases. In CountsFromTheSwitch, five
// allocations come first and N is 2, so the seventh overall fails. In AfterTheLargestCountIsOff,
// adding the 3 earlier attempts to the largest 64-bit value would wrap to 2, a bound already
// passed, and the allocations would wrongly fail.
const InjectionCase kInjectionCases[] = {
    {"FirstFails", 0, false, 1, {false, true, true}},
    {"ThirdFails", 0, false, 3, {true, true, false, true}},
    {"CountsFromTheSwitch", 5, false, 2, {true, false, true}},
    {"ZeroIsOff", 0, false, 0, {true, true}},
    {"AllAfterTwo", 0, true, 2, {true, true, false, false, false}},
    {"AllAfterZero", 3, true, 0, {false, false}},
    // Counted from the switch, the bound does not wrap round to the attempts already made.
    {"AfterTheLargestCountIsOff", 3, true, ~uint64_t(0), {true, true}},
};

// Makes `count` allocations of 8 bytes; returns which succeeded and keeps their blocks.
std::vector<bool> AllocateEach(EFI_BOOT_SERVICES *bs, size_t count, std::vector<void *> &blocks) {
  std::vector<bool> got;
  for (size_t i = 0; i < count; ++i) {
    void *block = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiBootServicesData, 8, &block);
    // An injected failure must look like real exhaustion, so any status other than these two is an
    // error. The check is not fatal, and the loop goes on to give a full list of results.
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES);
    got.push_back(status == EFI_SUCCESS);
    // Blocks are appended, so one vector can collect them over several calls and the caller can
    // free them together.
    if (status == EFI_SUCCESS) blocks.push_back(block);
  }
  return got;
}

// The number of failures the plan should inject, used both for the failure counter and for how
// many blocks are left held.
size_t FailuresOf(const InjectionCase &c) {
  return std::count(c.Expected.begin(), c.Expected.end(), false);
}

// Takes the machine and firmware from FirmwareTest and the case from the parameter interface, so
// no count or plan carries over from one case to the next.
class PoolInjectionTest : public FirmwareTest,
                          public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(PoolInjectionTest, FailsTheChosenAllocationsCountedFromTheSwitch) {
  const InjectionCase &c = GetParam();
  std::vector<void *> blocks;
  // Parentheses matter here: they make c.Before elements that are all true, where braces would
  // make a list of two values.
  ASSERT_EQ(AllocateEach(bs_, c.Before, blocks), std::vector<bool>(c.Before, true));
  if (c.After)
    fw_.FailAllocationsAfter(c.N);
  else
    fw_.FailAllocationNumber(c.N);
  EXPECT_EQ(AllocateEach(bs_, c.Expected.size(), blocks), c.Expected);
  EXPECT_EQ(fw_.PoolCounters().InjectedFailures, FailuresOf(c));
  // Only successes are held. For CountsFromTheSwitch that is 5 + 3 - 1 = 7.
  EXPECT_EQ(fw_.HeldBlocks().size(), c.Before + c.Expected.size() - FailuresOf(c));
  fw_.ClearAllocationFaults();
  // For the plans that fail everything after N, this allocation succeeds only if the clear really
  // removed the plan.
  EXPECT_EQ(AllocateEach(bs_, 1, blocks), std::vector<bool>{true});
}

// The label becomes the last part of the test's name, so labels must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PoolInjectionTest, ::testing::ValuesIn(kInjectionCases),
                         [](const auto &info) { return std::string(info.param.Label); });

// The host pool for driver code run outside a boot fails by the same plan.
class HostPoolInjectionTest : public ::testing::TestWithParam<InjectionCase> {};

// Puts the shared cases through HostPool, which supplies a boot-services table of its own without
// a machine or firmware. The inner scope ends the pool's life before the last check, which looks
// at what its destructor left in the slot.
TEST_P(HostPoolInjectionTest, FailsTheChosenAllocationsCountedFromTheSwitch) {
  const InjectionCase &c = GetParam();
  EFI_BOOT_SERVICES *slot = nullptr;
  {
    // The pool takes the pointer by reference and puts its own table there, so from here on calls
    // through slot reach the pool.
    sim::HostPool pool(slot);
    ASSERT_NE(slot, nullptr);
    std::vector<void *> blocks;
    ASSERT_EQ(AllocateEach(slot, c.Before, blocks), std::vector<bool>(c.Before, true));
    if (c.After)
      pool.FailAllocationsAfter(c.N);
    else
      pool.FailAllocationNumber(c.N);
    EXPECT_EQ(AllocateEach(slot, c.Expected.size(), blocks), c.Expected);
    EXPECT_EQ(pool.Failures(), FailuresOf(c));
    EXPECT_EQ(pool.Held(), c.Before + c.Expected.size() - FailuresOf(c));
    pool.FailNone();
    EXPECT_EQ(AllocateEach(slot, 1, blocks), std::vector<bool>{true});
    // Frees the blocks from all three AllocateEach calls, including the one made after the plan
    // was lifted. That is why the held count can be expected to reach exactly 0.
    for (void *held : blocks) EXPECT_EQ(slot->FreePool(held), EFI_SUCCESS);
    EXPECT_EQ(pool.Held(), 0u);
    EXPECT_EQ(pool.BadFrees(), 0u);
  }
  EXPECT_EQ(slot, nullptr);  // the previous table is back
}

INSTANTIATE_TEST_SUITE_P(Cases, HostPoolInjectionTest, ::testing::ValuesIn(kInjectionCases),
                         [](const auto &info) { return std::string(info.param.Label); });

// When a resize cannot get its new block, it returns null and the caller still owns the old one. A
// version that freed the old block first would leave the caller with a dangling pointer.
TEST_F(FirmwareTest, DriverPoolResizeKeepsTheOldBlockWhenTheAllocationFails) {
  DriverModuleReset();
  gDriver.BootServices = bs_;
  void *old = PoolAllocZeroed(16);
  ASSERT_NE(old, nullptr);
  // The count starts here, so the allocation of the old block above does not use it up and the
  // first one inside PoolResize fails.
  fw_.FailAllocationNumber(1);
  EXPECT_EQ(PoolResize(16, 32, old), nullptr);
  auto held = fw_.HeldBlocks();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Address, old);
  // Success here, with no faults recorded, shows that PoolResize had not already freed the block.
  EXPECT_EQ(bs_->FreePool(old), EFI_SUCCESS);
  EXPECT_TRUE(Faults().empty());
}

TEST_F(FirmwareTest, AcpiNvsPageBelow4GiB) {
  // For AllocateMaxAddress this variable is both input and output: it goes in as the highest
  // address the pages may touch and comes back as the start of the allocation.
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  ASSERT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &address), EFI_SUCCESS);
  EXPECT_NE(address, 0u);
  // The limit applies to the last byte of the page and not to its start, hence the address plus
  // the page size minus 1.
  EXPECT_LE(address + EFI_PAGE_SIZE - 1, 0xFFFFFFFFull);
  EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
  // Physical is the host address: the page is usable as is.
  auto *page = reinterpret_cast<uint8_t *>(address);
  std::memset(page, 0x5A, EFI_PAGE_SIZE);
  EXPECT_EQ(page[EFI_PAGE_SIZE - 1], 0x5A);

  auto held = fw_.HeldPages();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Address, address);
  EXPECT_EQ(held[0].Pages, 1u);
  EXPECT_EQ(held[0].Type, EfiACPIMemoryNVS);
  EXPECT_EQ(held[0].AllocateType, AllocateMaxAddress);
  // The record keeps the limit that was asked for, although the call has overwritten the variable
  // that held it.
  EXPECT_EQ(held[0].MaxAddress, 0xFFFFFFFFull);
  EXPECT_EQ(bs_->FreePages(address, 1), EFI_SUCCESS);
  EXPECT_TRUE(fw_.HeldPages().empty());
}

// Splits a three-page allocation by freeing its middle page, then asks for pages at exact
// addresses: the hole, a page still held, and an address that is not page-aligned.
TEST_F(FirmwareTest, PagesAnywhereAtAnAddressAndPartialFree) {
  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &any), EFI_SUCCESS);
  EXPECT_EQ(fw_.PageCounters().PagesHeld, 3u);
  // Freeing the middle page leaves two one-page ranges.
  ASSERT_EQ(bs_->FreePages(any + EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  auto held = fw_.HeldPages();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].Address, any);
  EXPECT_EQ(held[1].Address, any + 2 * EFI_PAGE_SIZE);

  // That page is free now, so it can be asked for by address; a taken address cannot.
  EFI_PHYSICAL_ADDRESS at = any + EFI_PAGE_SIZE;
  // The hole is exactly one page, so this also shows that the split gave back the right page.
  EXPECT_EQ(bs_->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  EXPECT_EQ(at, any + EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS taken = any;
  EXPECT_EQ(bs_->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &taken), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS unaligned = any + 1;
  // An unaligned address is answered like an unavailable one, with EFI_NOT_FOUND. A refused
  // allocation is no fault of the caller, so the fault list stays empty.
  EXPECT_EQ(bs_->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &unaligned), EFI_NOT_FOUND);
  EXPECT_TRUE(Faults().empty());
}

TEST_F(FirmwareTest, FreePagesOfUnallocatedRangeFailsTheRun) {
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address), EFI_SUCCESS);
  // The range covers one held page and one that is not. Nothing may be freed in part: the correct
  // free two lines below still has to succeed.
  EXPECT_EQ(bs_->FreePages(address, 2), EFI_NOT_FOUND);  // runs past the allocation
  EXPECT_EQ(bs_->FreePages(address + 1, 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs_->FreePages(address, 1), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePages(address, 1), EFI_NOT_FOUND);  // twice
  // Three frees were refused above but only two faults are expected, so a refused free does not in
  // every case fail the run.
  EXPECT_EQ(Faults().size(), 2u);
  EXPECT_EQ(fw_.PageCounters().InvalidFrees, 2u);
}

TEST_F(FirmwareTest, PageFaultInjectionIsSeparateFromThePool) {
  // Counts page allocations only. If the pool allocation below counted too, the request for a
  // would be the second and fail in place of the one for b.
  fw_.FailPageAllocationNumber(2);
  EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF, b = 0xFFFFFFFF, c = 0xFFFFFFFF;
  void *block = nullptr;
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
  EXPECT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &a), EFI_SUCCESS);
  EXPECT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &b), EFI_OUT_OF_RESOURCES);
  // A failed call leaves the limit in the variable as it was, so a caller cannot take the output
  // for an address by its having changed.
  EXPECT_EQ(b, 0xFFFFFFFFull);
  fw_.FailPageAllocationsAfter(0);
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &c), EFI_OUT_OF_RESOURCES);
  fw_.ClearPageAllocationFaults();
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &c), EFI_SUCCESS);
  // One failure from each plan: the request for b and the first request for c.
  EXPECT_EQ(fw_.PageCounters().InjectedFailures, 2u);
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 0, &c),
            EFI_INVALID_PARAMETER);
}

// ---- Where pages land ----------------------------------------------------------------------

constexpr uint64_t kWindowBase = sim::Firmware::kPageWindowBase;  // 0x40000000
// One past the last usable byte, so the highest page of the window starts at 0x70000000 - 0x1000 =
// 0x6FFFF000.
constexpr uint64_t kWindowEnd = sim::Firmware::kPageWindowEnd;    // 0x70000000
constexpr uint64_t kCaps = EFI_MEMORY_UC | EFI_MEMORY_WB;

// One memory-space descriptor to add before the test allocates. Capabilities comes last and has a
// default, so an entry names it only where it differs.
struct Range {
  EFI_GCD_MEMORY_TYPE Type;
  uint64_t Base, Length, Capabilities = kCaps;
};
struct PageRequest {
  EFI_ALLOCATE_TYPE Type;
  UINTN Pages;
  EFI_PHYSICAL_ADDRESS Memory = 0;  // limit or address
};
// A memory map, the pages already taken from it, and one request with its expected result. An
// empty Map means that no memory space is added, and the whole window is then usable.
struct PlacementCase {
  const char *Label;
  std::vector<Range> Map;
  std::vector<PageRequest> Held;  // allocated first, each must succeed
  PageRequest Request;
  EFI_STATUS Status;
  EFI_PHYSICAL_ADDRESS Address;  // on success
};
void PrintTo(const PlacementCase &c, std::ostream *os) {
  *os << c.Label;
}

constexpr auto kSystem = EfiGcdMemoryTypeSystemMemory;
constexpr auto kMmio = EfiGcdMemoryTypeMemoryMappedIo;

// In HeldPagesAreSkipped, 0x6FFFF000 and 0x6FFFD000 are taken; the page between them is too small
// for two, so the request lands at 0x6FFFB000. In LimitInsideThePageIsRoundedDown, two pages from
// 0x4FFFF000 end at 0x50000FFF, exactly the limit. In FullRegionFallsToTheNextBelow, the held page
// fills the one-page region at 0x60000000, so both pages come from the region at the window's
// base.
const PlacementCase kPlacementCases[] = {
    {"NoMapTopOfTheWindow", {}, {}, {AllocateMaxAddress, 1, 0xFFFFFFFF}, EFI_SUCCESS, 0x6FFFF000},
    {"AnyPagesTopOfTheWindow", {}, {}, {AllocateAnyPages, 1}, EFI_SUCCESS, 0x6FFFF000},
    {"TopOfSystemMemory",
     {{kSystem, 0, 0x60000000}},
     {},
     {AllocateMaxAddress, 1, 0xFFFFFFFF},
     EFI_SUCCESS,
     0x5FFFF000},
    // The limit is the last byte the allocation may hold.
    {"LimitInsideThePageIsRoundedDown",
     {},
     {},
     {AllocateMaxAddress, 2, 0x50000FFF},
     EFI_SUCCESS,
     0x4FFFF000},
    {"LimitBelowTheWindow",
     {},
     {},
     {AllocateMaxAddress, 1, kWindowBase - 1},
     EFI_OUT_OF_RESOURCES,
     0},
    {"HeldPagesAreSkipped",
     {},
     {{AllocateAnyPages, 1}, {AllocateAddress, 1, 0x6FFFD000}},
     {AllocateAnyPages, 2},
     EFI_SUCCESS,
     0x6FFFB000},
    {"AHoleThatFitsIsUsed",
     {},
     {{AllocateAddress, 1, 0x6FFFF000}, {AllocateAddress, 1, 0x6FFFC000}},
     {AllocateAnyPages, 2},
     EFI_SUCCESS,
     0x6FFFD000},
    {"MmioIsNotMemory",
     {{kSystem, kWindowBase, 0x10000000}, {kMmio, 0x50000000, 0x20000000}},
     {},
     {AllocateAnyPages, 1},
     EFI_SUCCESS,
     0x4FFFF000},
    {"FullRegionFallsToTheNextBelow",
     {{kSystem, kWindowBase, 0x2000}, {kSystem, 0x60000000, 0x1000}},
     {{AllocateAnyPages, 1}},
     {AllocateAnyPages, 2},
     EFI_SUCCESS,
     kWindowBase},
    {"NothingLeft",
     {{kSystem, kWindowBase, 0x2000}},
     {{AllocateAnyPages, 1}},
     {AllocateAnyPages, 2},
     EFI_OUT_OF_RESOURCES,
     0},
    // Descriptors that differ only in capabilities are one stretch of memory.
    {"AddressAcrossTwoDescriptors",
     {{kSystem, kWindowBase, 0x10000000}, {kSystem, 0x50000000, 0x10000000, EFI_MEMORY_WB}},
     {},
     {AllocateAddress, 2, 0x4FFFF000},
     EFI_SUCCESS,
     0x4FFFF000},
    {"AddressOutsideSystemMemory",
     {{kSystem, kWindowBase, 0x10000000}},
     {},
     {AllocateAddress, 1, 0x50000000},
     EFI_NOT_FOUND,
     0},
    {"AddressOutsideTheWindow", {}, {}, {AllocateAddress, 1, 0x10000000}, EFI_NOT_FOUND, 0},
    {"AddressRunsPastTheWindow",
     {},
     {},
     {AllocateAddress, 2, kWindowEnd - 0x1000},
     EFI_NOT_FOUND,
     0},
    {"AddressOverlapsHeldPages",
     {},
     {{AllocateAddress, 2, 0x50001000}},
     {AllocateAddress, 2, 0x50000000},
     EFI_NOT_FOUND,
     0},
    // Memory only outside the window: the window's unclaimed addresses serve instead.
    {"MemoryOnlyBelowTheWindow",
     {{kSystem, 0, 0x10000000}},
     {},
     {AllocateMaxAddress, 1, 0xFFFFFFFF},
     EFI_SUCCESS,
     0x6FFFF000},
    {"LargerThanTheWindow",
     {},
     {},
     {AllocateAnyPages, UINTN((kWindowEnd - kWindowBase) / EFI_PAGE_SIZE + 1)},
     EFI_OUT_OF_RESOURCES,
     0},
};

class PagePlacementTest : public FirmwareTest,
                          public ::testing::WithParamInterface<PlacementCase> {};

// The order is fixed: the map first, then the held pages placed by it, then the request under
// test. Held pages go through the same allocator, so their positions also follow the top-down
// rule.
TEST_P(PagePlacementTest, PagesComeTopDownFromSystemMemoryInTheWindow) {
  const PlacementCase &c = GetParam();
  for (const Range &r : c.Map)
    ASSERT_EQ(fw_.AddMemorySpace(r.Type, r.Base, r.Length, r.Capabilities), EFI_SUCCESS);
  // Each request is copied because AllocatePages writes the address into Memory, and the case
  // table is const and must keep its values.
  for (PageRequest held : c.Held)
    ASSERT_EQ(bs_->AllocatePages(held.Type, EfiBootServicesData, held.Pages, &held.Memory),
              EFI_SUCCESS);
  // A copy, so that the original limit or address is still there to compare with after a failure.
  EFI_PHYSICAL_ADDRESS memory = c.Request.Memory;
  ASSERT_EQ(bs_->AllocatePages(c.Request.Type, EfiBootServicesData, c.Request.Pages, &memory),
            c.Status);
  if (c.Status != EFI_SUCCESS) {
    EXPECT_EQ(memory, c.Request.Memory);  // untouched on failure
    EXPECT_EQ(fw_.HeldPages().size(), c.Held.size());
  } else {
    EXPECT_EQ(memory, c.Address);
    // The host memory sits at the simulated address, filled, at both ends.
    auto *bytes = reinterpret_cast<volatile uint8_t *>(memory);
    // Offset of the last byte, 0x1FFF for two pages. Touching it shows that host memory backs the
    // whole range and not just its first page; volatile keeps the compiler from dropping the
    // accesses.
    const size_t last = c.Request.Pages * EFI_PAGE_SIZE - 1;
    EXPECT_EQ(bytes[0], 0xAF);
    EXPECT_EQ(bytes[last], 0xAF);
    bytes[last] = 0x5A;
    EXPECT_EQ(bytes[last], 0x5A);
  }
  EXPECT_TRUE(Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PagePlacementTest, ::testing::ValuesIn(kPlacementCases),
                         [](const auto &info) { return std::string(info.param.Label); });

// Fills two pages, frees them and asks for two again. Top-down placement gives the same address,
// so any 0x11 left over would show; the checks look into both pages, the second at offset 0x1007.
TEST_F(FirmwareTest, FreedPagesAreHandedOutAgainWithoutTheirOldContents) {
  EFI_PHYSICAL_ADDRESS first = 0, again = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &first), EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(first), 0x11, 2 * EFI_PAGE_SIZE);
  ASSERT_EQ(bs_->FreePages(first, 2), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &again), EFI_SUCCESS);
  EXPECT_EQ(again, first);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(again)[0], 0xAF);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(again)[EFI_PAGE_SIZE + 7], 0xAF);
}

// Pages a firmware still held when it ended go back to the window: the next firmware of the
// process gets the same addresses.
TEST(PageWindow, EachFirmwareStartsFromTheSameAddresses) {
  std::vector<EFI_PHYSICAL_ADDRESS> got;
  // Each pass builds its own machine and firmware and frees no pages, so giving the window back is
  // left to their destruction at the end of the loop body.
  for (int run = 0; run < 2; ++run) {
    sim::Machine machine;
    sim::Firmware fw(machine);
    EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF, b = 0;
    ASSERT_EQ(fw.BootServices()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &a),
              EFI_SUCCESS);
    // The page for a is the top one, so three pages fit directly below it: 0x6FFFF000 - 0x3000 =
    // 0x6FFFC000.
    ASSERT_EQ(fw.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &b),
              EFI_SUCCESS);
    got.push_back(a);
    got.push_back(b);
  }
  EXPECT_EQ(got,
            (std::vector<EFI_PHYSICAL_ADDRESS>{0x6FFFF000, 0x6FFFC000, 0x6FFFF000, 0x6FFFC000}));
}

// Has no name registered at first, so SymbolName must fall back to module and offset until the
// test below names it.
EFIAPI void UnnamedFunction(EFI_EVENT, void *) {}

// Text that goes into reports must not change with where the host loads code or places its heap
// and stack. Functions are given relative to their module, host pointers as a fixed phrase, and
// window addresses as numbers because they repeat from run to run.
TEST_F(FirmwareTest, ReportPointersAreTheSameOnEveryRun) {
  auto heap = std::make_unique<int>(0);
  const std::string function = fw_.SymbolName(reinterpret_cast<const void *>(&UnnamedFunction));
  // module+offset: the module's file name and the offset into it.
  EXPECT_EQ(function.find('/'), std::string::npos) << function;
  EXPECT_NE(function.find("+0x"), std::string::npos) << function;
  // The part before the plus sign must not be empty, since an offset alone would not say which
  // module it belongs to.
  EXPECT_NE(function.substr(0, function.find('+')), "") << function;
  EXPECT_EQ(sim::PointerText(heap.get()), "a host address");
  EXPECT_EQ(sim::PointerText(reinterpret_cast<void *>(uintptr_t(0x6FFFF000))), "0x6FFFF000");
  EXPECT_EQ(sim::PointerText(nullptr), "0x0");
  // A registered name replaces the module and offset form from here on.
  fw_.NameSymbol(reinterpret_cast<const void *>(&UnnamedFunction), "UnnamedFunction");
  EXPECT_EQ(fw_.SymbolName(reinterpret_cast<const void *>(&UnnamedFunction)), "UnnamedFunction");

  // A fault about a heap pointer names no host address.
  int local = 0;
  // The free is invalid on purpose: its fault message has to mention the pointer, and must do so
  // with the fixed phrase.
  EXPECT_EQ(bs_->FreePool(&local), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Faults().size(), 1u);
  EXPECT_NE(Faults()[0].find("FreePool(a host address)"), std::string::npos) << Faults()[0];
}

}  // namespace
}  // namespace firmware_test
