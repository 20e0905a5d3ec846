// The hardware primitives against the simulated machine's devices.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "driver/core/primitives.h"
#include "sim/machine/devices.h"
#include "sim/machine/machine.h"

namespace {

// The devices of the board the driver is built for, where its documentation puts them.
struct BoardAddresses {
  // Both boards put the timer port 8 above PmIoBase, inside the 0x100 ports the fixture attaches
  // there.
  uint16_t PmIoBase, PmTimerPort;
  uint64_t PcieWindowBase, PmcMailboxBase;
};
#if defined(PLATINIT_BOARD_Q35)
constexpr BoardAddresses kBoard = {0x600, 0x608, 0xB0000000, 0xFE000000};
#else
constexpr BoardAddresses kBoard = {0x1800, 0x1808, 0xC0000000, 0xFE000000};
#endif
// At this rate one tick lasts about 279.4 ns, and the 24-bit counter wraps after about 4.7 s.
constexpr double kTimerHz = 3579545;
constexpr uint64_t kInterruptFlag = 1ull << 9;
constexpr uint64_t kCr0Nw = 1ull << 29, kCr0Cd = 1ull << 30;

// Bus 0, device 2, function 0 (the graphics device) in the driver's configuration addresses.
constexpr UINT64 kGraphics = 0x10000;

class PrimitivesTest : public ::testing::Test {
 protected:
  PrimitivesTest() : bind_(machine_.Bsp()) {
    pm_ = std::make_shared<sim::PmIoBlock>(machine_, kBoard.PmTimerPort);
    machine_.AttachIo(kBoard.PmIoBase, 0x100, pm_);
    pcie_ = std::make_shared<sim::PcieConfigSpace>(kBoard.PcieWindowBase);
    machine_.AttachMmio(kBoard.PcieWindowBase, 0x20000000, pcie_);
  }
  // Every primitive reaches its device with the accesses the device supports.
  void TearDown() override {
    const auto faults = machine_.Faults();
    EXPECT_TRUE(faults.empty()) << faults.front();
  }

  void AttachPmc(sim::PmcMailbox::Behaviour behaviour) {
    pmc_ = std::make_shared<sim::PmcMailbox>(machine_, kBoard.PmcMailboxBase, behaviour);
    machine_.AttachMmio(kBoard.PmcMailboxBase, 0x1000, pmc_);
  }

  sim::Machine machine_{1};
  sim::ProcessorBinding bind_;
  std::shared_ptr<sim::PmIoBlock> pm_;
  std::shared_ptr<sim::PcieConfigSpace> pcie_;
  std::shared_ptr<sim::PmcMailbox> pmc_;
};

TEST_F(PrimitivesTest, EcamReadBufferSplitsIntoAlignedAccesses) {
  std::vector<uint8_t> config(4096);
  // A byte holds the low 8 bits of its own offset, so one read from the wrong register shows by
  // its value.
  for (size_t i = 0; i < config.size(); ++i) config[i] = uint8_t(i);
  pcie_->AddFunction(0, 2, 0, config);
  // Alignment decides the widths. Register 0x01 with 7 bytes reads 1 byte at 0x01, 2 at 0x02 and 4
  // at 0x04; register 0x03 with 6 reads 1 at 0x03, 4 at 0x04 and 1 at 0x08. A count of 0 makes no
  // access.
  struct Case {
    uint16_t reg;
    size_t count;
    std::vector<int> widths;
  } cases[] = {
      {0x18, 8, {4, 4}},    {0x01, 7, {1, 2, 4}}, {0x02, 3, {2, 1}},
      {0x03, 6, {1, 4, 1}}, {0x10, 0, {}},        {0x11, 1, {1}},
  };
  for (const auto &c : cases) {
    const size_t before = pcie_->Accesses().size();
    std::vector<uint8_t> out(c.count + 1, 0xEE);
    const UINTN n = EcamReadBuffer(kGraphics | c.reg, c.count, out.data());
    EXPECT_EQ(n, c.count);
    std::vector<int> widths;
    for (size_t i = before; i < pcie_->Accesses().size(); ++i)
      widths.push_back(pcie_->Accesses()[i].Width);
    EXPECT_EQ(widths, c.widths) << "register " << c.reg << " count " << c.count;
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(out[i], uint8_t(c.reg + i));
    EXPECT_EQ(out[c.count], 0xEE) << "wrote past the requested count";
  }
}

TEST_F(PrimitivesTest, EcamAddressesMapToTheWindows) {
  pcie_->AddFunction(0, 2, 0, {0x34, 0x12});
  pcie_->AddFunction(0, 2, 0, {0x78, 0x56}, /*secondWindow=*/true);
  uint16_t first = 0, second = 0, absent = 0;
  EcamReadBuffer(kGraphics, 2, &first);
  // Bit 32 of the address selects the second window. The device number starts at bit 15, so device
  // 2 is 2 << 15 = 0x10000.
  EcamReadBuffer(kGraphics | (1ull << 32), 2, &second);
  EcamReadBuffer(0x18000, 2, &absent);  // bus 0, device 3, function 0
  EXPECT_EQ(first, 0x1234);
  EXPECT_EQ(second, 0x5678);
  EXPECT_EQ(absent, 0xFFFF) << "an absent function reads all ones";
  EXPECT_EQ(pcie_->Accesses()[0].Address, 0x10000u) << "bus 0 device 2 function 0 is 0x10000";
}

TEST_F(PrimitivesTest, TimerWaitEndsPastTheTargetAcrossTheWrap) {
  // 363 is 0x16B, so from 0xFFFF00 the target is 0x6B, past the wrap of the 24-bit counter. 35
  // ticks from 0x7FFFF0 carry into the top bit, and 1 tick from 0xFFFFFF has a target of 0.
  struct Case {
    uint32_t start, ticks;
  } cases[] = {{0xFFFF00, 363}, {0x000000, 363}, {0x123456, 0}, {0x7FFFF0, 35}, {0xFFFFFF, 1}};
  for (const auto &c : cases) {
    pm_->SetTimerNow(c.start);
    TimerWaitTicks(c.ticks);
    // The mask makes the subtraction right across the wrap: 0x00006C - 0xFFFF00 gives 0x16C, or
    // 364. That is the least that passes for 363, since the first tick may be partly over when the
    // wait starts.
    const uint32_t elapsed = (pm_->TimerNow() - c.start) & 0xFFFFFF;
    EXPECT_GT(elapsed, c.ticks) << "start " << c.start;
    EXPECT_LT(elapsed, c.ticks + 8) << "waited far too long from " << c.start;
  }
  pm_->SetTimerNow(0xFFFF00);
  TimerWaitTicks(363);
  EXPECT_GT(pm_->TimerNow(), 0x00006Bu);
  EXPECT_LT(pm_->TimerNow(), 0x100000u) << "the wait ended after the counter wrapped";
}

TEST_F(PrimitivesTest, TimerWaitOfMoreThanOneSegment) {
  pm_->SetTimerNow(0);
  const uint64_t t0 = machine_.NowNs();
  TimerWaitTicks(0x400001);
  // 0x400001 ticks are about 1.17 s. The elapsed time comes from the machine's clock, converted
  // back to ticks, not from the counter the wait itself reads.
  const double ticks = double(machine_.NowNs() - t0) * kTimerHz / 1e9;
  EXPECT_GT(ticks, double(0x400001));
  EXPECT_LT(ticks, double(0x400001) + 16);
}

// A timer that does not count (a port nobody decodes reads as a constant) must not hold the
// caller forever: the wait gives up after more reads than a working timer could need even
// at 10 ns a read (one tick is 279 ns), and not much later.
TEST_F(PrimitivesTest, TimerWaitOnAStuckTimerEnds) {
  struct Case {
    const char *name;
    uint32_t ticks;
    std::function<void()> wait;
  } cases[] = {
      {"settle wait", 363, [] { TimerWaitTicks(363); }},
      {"zero ticks", 0, [] { TimerWaitTicks(0); }},
      {"10 us stall", 35, [] { TimerStall(10); }},
  };
  for (const auto &c : cases) {
    pm_->SetTimerNow(0xABCDEF);
    pm_->SetTimerStuck(true);
    const uint64_t before = pm_->TimerReads();
    c.wait();
    const uint64_t reads = pm_->TimerReads() - before;
    // For 363 ticks this is 364 * 279 / 10 = 10155 reads, and for 0 ticks 27. The 100 added to the
    // upper limit gives the short waits some room.
    const uint64_t workingTimerNeeds = (uint64_t(c.ticks) + 1) * 279 / 10;
    EXPECT_GT(reads, workingTimerNeeds) << c.name;
    EXPECT_LT(reads, 2 * workingTimerNeeds + 100) << c.name;
    EXPECT_EQ(pm_->TimerNow(), 0xABCDEFu) << c.name << ": the timer stood still";
  }
}

TEST_F(PrimitivesTest, TimerStallConvertsMicrosecondsToTicks) {
  // Ticks are rounded down: 10 us is 35.8 ticks and becomes 35. As the wait ends past its target,
  // at least 36 ticks go by, about 10.06 us, so the stall is not shorter than asked.
  for (auto [us, ticks] : {std::pair<uint64_t, uint32_t>{10, 35}, {50, 178}, {1000, 3579}}) {
    pm_->SetTimerNow(0x100);
    EXPECT_EQ(TimerStall(us), us);
    const uint32_t elapsed = (pm_->TimerNow() - 0x100) & 0xFFFFFF;
    EXPECT_GT(elapsed, ticks) << us << " us";
    EXPECT_LE(elapsed, ticks + 3) << us << " us";
  }
}

TEST_F(PrimitivesTest, PmcMailboxOutcomes) {
  // In the last row the error bit is set while the mailbox stays busy, and the device error is
  // reported in place of the time-out.
  struct Case {
    const char *name;
    sim::PmcMailbox::Behaviour behaviour;
    EFI_STATUS expect;
  } cases[] = {
      {"answers", {20000, false, -1, {{0x1234, 0xABCD0001}}}, EFI_SUCCESS},
      {"error bit", {20000, false, 0, {}}, EFI_DEVICE_ERROR},
      {"never ready", {20000, true, -1, {}}, EFI_TIMEOUT},
      {"busy and error at time-out", {20000, true, 0, {}}, EFI_DEVICE_ERROR},
  };
  for (const auto &c : cases) {
    machine_.Clock().Set(0);
    AttachPmc(c.behaviour);
    PmcMessage request = {{0x1234, 1, 2, 3}};
    PmcMessage reply = {{0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD}};
    EXPECT_EQ(PmcMailboxCall(request, &reply), c.expect) << c.name;
    ASSERT_FALSE(pmc_->Commands().empty());
    EXPECT_EQ(pmc_->Commands().back().Command, 0x20A0u);
    EXPECT_EQ(pmc_->Commands().back().Request[0], 0x1234u);
    EXPECT_EQ(pmc_->Commands().back().Request[3], 3u);
    if (c.expect == EFI_SUCCESS)
      EXPECT_EQ(reply.Word[0], 0xABCD0001u) << c.name;
    else
      EXPECT_EQ(reply.Word[0], 0xDEADu) << c.name << ": the reply is untouched on failure";
    if (c.behaviour.NeverReady) {
      // About one second of 10 us stalls.
      EXPECT_GT(machine_.NowNs(), 900'000'000u) << c.name;
      // 100,000 stalls of 36 to 38 ticks take about 1.01 to 1.06 s, and the limit leaves room for
      // the mailbox reads between them.
      EXPECT_LT(machine_.NowNs(), 1'300'000'000u) << c.name;
    }
  }
}

TEST_F(PrimitivesTest, InterruptAndCacheWrappers) {
  sim::Processor &cpu = machine_.Bsp();
  cpu.rflags = 0x202;
  CpuIrqOff();
  EXPECT_EQ(CpuFlagsGet() & kInterruptFlag, 0u);
  CpuIrqOn();
  EXPECT_NE(CpuFlagsGet() & kInterruptFlag, 0u);

  // The start value is 0x20000011, so CpuCacheOff has to change both bits. With CD already set, a
  // call that failed to set it would go unseen.
  cpu.cr0 = 0x60000011 & ~kCr0Cd;  // NW set, CD clear
  const uint64_t wb = cpu.wbinvd_count;
  const uint64_t off = CpuCacheOff();
  EXPECT_EQ(off & (kCr0Cd | kCr0Nw), kCr0Cd);
  // WBINVD writes modified lines back to memory before it drops them; one is expected for the
  // switch off and one for the switch on.
  EXPECT_EQ(cpu.wbinvd_count, wb + 1);
  const uint64_t on = CpuCacheOn();
  EXPECT_EQ(on & (kCr0Cd | kCr0Nw), 0u);
  EXPECT_EQ(cpu.cr0, on);
  EXPECT_EQ(cpu.wbinvd_count, wb + 2);

  // Writing CR3 back with its own value flushes the non-global TLB entries, while the value itself
  // stays.
  cpu.cr3 = 0xABC000;
  EXPECT_EQ(CpuCr3Reload(), 0xABC000u);
  EXPECT_EQ(cpu.cr3, 0xABC000u);

  cpu.SetCpuid(0x80000008, {0x3027, 1, 2, 3});
  UINT32 eax = 0, edx = 0;
  // Null is passed for the two registers the caller does not want; the return value is the leaf
  // number.
  EXPECT_EQ(CpuIdLeaf(0x80000008, &eax, nullptr, nullptr, &edx), 0x80000008u);
  EXPECT_EQ(eax, 0x3027u);
  EXPECT_EQ(edx, 3u);
}

}  // namespace
