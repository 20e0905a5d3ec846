// The firmware service layer of the driver against the simulated firmware.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/core/context.h"
#include "driver/core/module_state.h"
#include "driver/core/services.h"
#include "sim/firmware/firmware.h"
#include "sim/firmware/hob_builder.h"
#include "sim/protocols/token_pcd.h"
#include "tests/documented.h"

namespace {

// The two GUIDs differ in every byte, so a lookup that returns one cannot have matched the other
// on a shared part.
constexpr EFI_GUID kA = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
constexpr EFI_GUID kB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xD, 0xD, 0xE, 0xE, 0xE, 0xE, 0xE, 0xE}};

int gNotified = 0;
EFIAPI void CountNotify(EFI_EVENT, void *) {
  ++gNotified;
}

class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() : bind_(machine_.Bsp()) {
    DriverModuleReset();
    gDriver.SystemTable = fw_.SystemTable();
    gDriver.BootServices = fw_.BootServices();
    gDriver.RuntimeServices = fw_.RuntimeServices();
    gNotified = 0;
  }
  ~ServicesTest() override { DriverModuleReset(); }

  void InstallHobs(const sim::HobBuilder &b) { hobs_ = fw_.InstallHobList(b.Finish()); }

  // The binding and the firmware are built from machine_, and the PCD models from fw_, so this
  // order of declaration is also the order they need.
  sim::Machine machine_{1};
  sim::ProcessorBinding bind_;
  sim::Firmware fw_{machine_};
  sim::PcdModel pcdModel_{fw_};
  sim::TokenPcdModel tokenPcdModel_{fw_};
  const void *hobs_ = nullptr;
};

TEST_F(ServicesTest, FindConfigTable) {
  // A start value that is not null shows that the failing lookup writes null itself.
  void *table = reinterpret_cast<void *>(1);
  EXPECT_EQ(FindConfigTable(kA, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  int a = 0, b = 0;
  fw_.InstallConfigurationTable(kA, &a);
  fw_.InstallConfigurationTable(kB, &b);
  EXPECT_EQ(FindConfigTable(kB, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &b);

  // A table with no entries at all.
  EFI_SYSTEM_TABLE empty = *fw_.SystemTable();
  // Just the count in the copy is zeroed. Its pointer still leads to the entries for kA and kB, so
  // a search that ignored the count would find kA.
  empty.NumberOfTableEntries = 0;
  gDriver.SystemTable = &empty;
  table = &a;
  EXPECT_EQ(FindConfigTable(kA, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
}

TEST_F(ServicesTest, GuidHobFindWalksInListOrder) {
  sim::HobBuilder b;
  b.AddHob(3, std::vector<uint8_t>(40, 0));
  b.AddGuid(kB, {1});
  b.AddGuid(kA, {2});
  b.AddGuid(kA, {3});
  InstallHobs(b);
  const EFI_HOB_GUID_TYPE *first = GuidHobFind(kA);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GuidHobPayload(first)[0], 2) << "the first of two with the same name";
  const EFI_HOB_GUID_TYPE *second = GuidHobFindNext(kA, first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GuidHobPayload(second)[0], 3);
  EXPECT_EQ(GuidHobFindNext(kA, second), nullptr);
  EXPECT_EQ(GuidHobFind(documented::SettleWaitHob), nullptr)
      << "only other names: the walk reaches the end";
  EXPECT_EQ(HobListGet(), hobs_);
  EXPECT_EQ(gDriver.HobList, hobs_) << "cached on first use";
}

TEST_F(ServicesTest, HobWalkStopsAtHeadersItCannotStepOver) {
  // The generic header is 8 bytes and a GUID HOB needs 8 + 16 = 24, so lengths 7 and 20 are too
  // short. A length of 0 would hold the walk on the same HOB forever. The last row has a valid
  // length and stops the walk by its type.
  struct Case {
    const char *name;
    uint16_t type, length;
  } cases[] = {{"zero length", 3, 0},
               {"shorter than a header", 3, 7},
               {"GUID HOB shorter than its name", 4, 20},
               {"end of list", 0xFFFF, 8}};
  for (const auto &c : cases) {
    // The list's address is cached in gDriver on first use, so without a reset a later case could
    // go on walking the list of an earlier one.
    DriverModuleReset();
    gDriver.SystemTable = fw_.SystemTable();
    gDriver.BootServices = fw_.BootServices();
    sim::HobBuilder b;
    b.AddGuid(kB, {1});
    // kB in front shows that the walk did start, and kA behind shows where it ended. The 24 zero
    // bytes follow the header whatever length it claims.
    b.AddRaw(c.type, c.length, std::vector<uint8_t>(24, 0));
    b.AddGuid(kA, {9});
    InstallHobs(b);
    EXPECT_NE(GuidHobFind(kB), nullptr) << c.name;
    EXPECT_EQ(GuidHobFind(kA), nullptr) << c.name << ": nothing past the bad HOB is visited";
  }
}

TEST_F(ServicesTest, HobWalkReadsUnalignedHobs) {
  sim::HobBuilder b;
  b.AddRaw(3, 9, {0xEE});  // a length that is not a multiple of 8
  // Without padding this HOB is 8 + 16 + 1 = 25 bytes long, hence the payload size of exactly 1
  // below.
  b.AddGuid(kA, {7}, /*align8=*/false);
  b.AddGuid(kB, {8});
  InstallHobs(b);
  const EFI_HOB_GUID_TYPE *a = GuidHobFind(kA);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 2, 1u) << "the HOB sits at an odd address";
  EXPECT_EQ(GuidHobPayloadSize(a), 1u);
  EXPECT_EQ(GuidHobPayload(a)[0], 7);
  ASSERT_NE(GuidHobFind(kB), nullptr);
  EXPECT_EQ(GuidHobPayload(GuidHobFind(kB))[0], 8);
}

TEST_F(ServicesTest, NoHobListMeansNoHob) {
  // By the UEFI rules a null table removes the entry for that GUID, so there is no list to return
  // and nothing to walk.
  fw_.InstallConfigurationTable(documented::HobList, nullptr);
  EXPECT_EQ(HobListGet(), nullptr);
  EXPECT_EQ(GuidHobFind(kA), nullptr);
}

TEST_F(ServicesTest, PoolRoutines) {
  auto *z = static_cast<uint8_t *>(PoolAllocZeroed(33));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(z[i], 0) << i;
  const char text[] = "platinit";
  auto *copy = static_cast<char *>(PoolAllocCopy(sizeof text, text));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, text);

  // Null old block: a zeroed block of the new size.
  auto *fresh = static_cast<uint8_t *>(PoolResize(0, 16, nullptr));
  ASSERT_NE(fresh, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(fresh[i], 0);
  // Smaller: copies only the new size; larger: zero beyond the old contents.
  std::memset(fresh, 0x77, 16);
  // The arguments run old size, new size, old block. On success the old block is freed and the
  // caller owns just the new one; 0x77 tells copied bytes from zeroed ones.
  auto *smaller = static_cast<uint8_t *>(PoolResize(16, 4, fresh));
  ASSERT_NE(smaller, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(smaller, smaller + 4), std::vector<uint8_t>(4, 0x77));
  auto *larger = static_cast<uint8_t *>(PoolResize(4, 12, smaller));
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(larger, larger + 12),
            (std::vector<uint8_t>{0x77, 0x77, 0x77, 0x77, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A failed resize leaves the old block valid and owned by the caller.
  fw_.FailAllocationNumber(1);
  // Allocation number 1 counts from the arming call, not from the start of the test, so it is this
  // resize that fails.
  EXPECT_EQ(PoolResize(12, 64, larger), nullptr);
  EXPECT_EQ(larger[0], 0x77);
  // `fresh` and `smaller` are not among them, because the resizes that replaced them freed them.
  EXPECT_EQ(fw_.HeldBlocks().size(), 3u) << "z, copy and the old block";
  for (void *p : {static_cast<void *>(z), static_cast<void *>(copy), static_cast<void *>(larger)})
    EXPECT_EQ(gDriver.BootServices->FreePool(p), EFI_SUCCESS);
  fw_.FailAllocationNumber(1);
  EXPECT_EQ(PoolAlloc(8), nullptr);
  fw_.FailAllocationNumber(1);
  EXPECT_EQ(PoolAllocZeroed(8), nullptr);
  fw_.FailAllocationNumber(1);
  EXPECT_EQ(PoolAllocCopy(sizeof text, text), nullptr);
  EXPECT_TRUE(fw_.HeldBlocks().empty());
  EXPECT_TRUE(machine_.Faults().empty());
}

TEST_F(ServicesTest, VariableReadAlloc) {
  void *block = reinterpret_cast<void *>(1);
  EXPECT_EQ(VariableReadAlloc(u"Missing", kA, &block), EFI_NOT_FOUND);
  EXPECT_EQ(block, nullptr);

  fw_.PresetVariable(u"Present", kA, 7, {1, 2, 3});
  // The routine reads twice: once to learn the size, then into a pool block it has allocated. The
  // caller owns that block and gives it back with FreePool.
  ASSERT_EQ(VariableReadAlloc(u"Present", kA, &block), EFI_SUCCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "\x01\x02\x03", 3), 0);
  gDriver.BootServices->FreePool(block);

  fw_.FailAllocationNumber(1);
  EXPECT_EQ(VariableReadAlloc(u"Present", kA, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(block, nullptr);
  EXPECT_TRUE(fw_.HeldBlocks().empty()) << "no block is left on a failure path";
}

// GetVariable as the firmware has it, except that its second call answers `gSecondRead`.
EFI_GET_VARIABLE gRealGetVariable = nullptr;
EFI_STATUS gSecondRead = EFI_SUCCESS;
int gGetVariableCalls = 0;
// The first call goes through, so VariableReadAlloc learns the real size of 40 bytes and allocates
// its block; the second, meant to fill that block, fails. gRealGetVariable must be set before a
// table with this function is used.
EFIAPI EFI_STATUS SecondReadFails(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                  UINTN *size, VOID *data) {
  if (++gGetVariableCalls == 2) return gSecondRead;
  return gRealGetVariable(name, guid, attributes, size, data);
}

TEST_F(ServicesTest, VariableReadAllocFreesItsBlockWhenTheSecondReadFails) {
  // EFI_BUFFER_TOO_SMALL: the variable grew between the two reads.
  for (EFI_STATUS failure : {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL}) {
    fw_.PresetVariable(u"Present", kA, 7, std::vector<uint8_t>(40, 0x11));
    // The function is replaced in a copy that lives for one pass of the loop, so gDriver is
    // pointed back at the firmware's table before the pass ends.
    EFI_RUNTIME_SERVICES wrapped = *fw_.RuntimeServices();
    gRealGetVariable = wrapped.GetVariable;
    wrapped.GetVariable = SecondReadFails;
    gSecondRead = failure;
    gGetVariableCalls = 0;
    gDriver.RuntimeServices = &wrapped;

    void *block = reinterpret_cast<void *>(1);
    EXPECT_EQ(VariableReadAlloc(u"Present", kA, &block), failure);
    EXPECT_EQ(gGetVariableCalls, 2);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(fw_.PoolCounters().Allocations, fw_.PoolCounters().Frees) << "the block is freed";
    EXPECT_TRUE(fw_.HeldBlocks().empty());
    gDriver.RuntimeServices = fw_.RuntimeServices();
  }
}

// GUIDs are compared whole: two that differ in one byte only, anywhere, are different.
TEST_F(ServicesTest, GuidLookupsCompareEveryByte) {
  // Bytes 7 and 8 sit on either side of the GUID's middle. A comparison of the first 8 bytes alone
  // would take the lookalike for kA at 8, 14 and 15.
  for (size_t differing : {0, 3, 7, 8, 14, 15}) {
    DriverModuleReset();
    gDriver.SystemTable = fw_.SystemTable();
    gDriver.BootServices = fw_.BootServices();
    EFI_GUID lookalike = kA;
    reinterpret_cast<uint8_t *>(&lookalike)[differing] ^= 0x01;

    int decoy = 0, wanted = 0;
    // The lookalike goes in first, so that a partial comparison stops at it and returns &decoy.
    fw_.InstallConfigurationTable(lookalike, &decoy);
    fw_.InstallConfigurationTable(kA, &wanted);
    void *table = nullptr;
    EXPECT_EQ(FindConfigTable(kA, &table), EFI_SUCCESS) << "byte " << differing;
    EXPECT_EQ(table, &wanted) << "byte " << differing;
    // Null tables remove both entries. Otherwise kA would stand ahead of the next pass's lookalike
    // and hide a partial comparison.
    fw_.InstallConfigurationTable(lookalike, nullptr);
    fw_.InstallConfigurationTable(kA, nullptr);

    sim::HobBuilder b;
    b.AddGuid(lookalike, {1});
    b.AddGuid(kA, {2});
    InstallHobs(b);
    const EFI_HOB_GUID_TYPE *hob = GuidHobFind(kA);
    ASSERT_NE(hob, nullptr) << "byte " << differing;
    EXPECT_EQ(GuidHobPayload(hob)[0], 2) << "byte " << differing;
  }
}

TEST_F(ServicesTest, NotifyOnProtocolRunsOnceAtRegistrationAndOnEachInstall) {
  int iface = 0;
  fw_.InstallProtocol(kA, &iface);
  void *key = nullptr;
  NotifyOnProtocol(kA, TPL_CALLBACK, CountNotify, &key);
  EXPECT_EQ(gNotified, 1) << "already installed: runs once right away";
  NotifyOnProtocol(kB, TPL_CALLBACK, CountNotify, &key);
  EXPECT_EQ(gNotified, 2) << "not installed yet: still signalled once";
  fw_.InstallProtocol(kB, &iface);
  EXPECT_EQ(gNotified, 3);
}

TEST_F(ServicesTest, ReadyToBootEvent) {
  EFI_EVENT event = nullptr;
  // UEFI wants a notify function for an event of this kind, so a null one is replaced by
  // IgnoreEvent.
  EXPECT_EQ(CreateReadyToBootEvent(nullptr, &event), EFI_SUCCESS);
  ASSERT_FALSE(fw_.Registrations().empty());
  EXPECT_EQ(fw_.Registrations().back().Notify, reinterpret_cast<const void *>(&IgnoreEvent));
  EXPECT_EQ(fw_.Registrations().back().Tpl, TPL_CALLBACK);
  EXPECT_TRUE(GuidEqual(fw_.Registrations().back().Guid, EFI_EVENT_GROUP_READY_TO_BOOT));
  EXPECT_EQ(CreateReadyToBootEvent(CountNotify, &event), EFI_SUCCESS);
  fw_.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(gNotified, 1);

  // The major version is in the upper 16 bits and the minor in the lower, so this is 0x0001000A,
  // below the 0x00020000 of UEFI 2.0.
  fw_.SetSystemTableRevision((1u << 16) | 10);
  const size_t before = fw_.Registrations().size();
  CreateReadyToBootEvent(CountNotify, &event);
  EXPECT_EQ(fw_.Registrations().size(), before) << "UEFI 1.10 has no ready-to-boot group";
}

TEST_F(ServicesTest, CachedPcdProtocolsAreLookedUpUntilFound) {
  // A null result must not be cached: these same calls have to find the protocols that are
  // installed after them.
  EXPECT_EQ(CachedPiPcd(), nullptr);
  EXPECT_EQ(CachedTokenPcd(), nullptr);
  fw_.InstallProtocol(pcdModel_.Guid(), pcdModel_.Interface());
  fw_.InstallProtocol(tokenPcdModel_.Guid(), tokenPcdModel_.Interface());
  EXPECT_EQ(CachedPiPcd(), pcdModel_.Interface());
  EXPECT_EQ(CachedTokenPcd(), tokenPcdModel_.Interface());
  EXPECT_EQ(gDriver.PiPcd, pcdModel_.Interface());
}

}  // namespace
