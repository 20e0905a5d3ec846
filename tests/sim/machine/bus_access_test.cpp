// The machine's buses: an access no device decodes, or one its device does not support, is a
// driver fault and never reaches a device.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/machine/devices.h"
#include "sim/machine/machine.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

// A small board: the devices at the reference board's addresses, one function in ECAM.
struct Board {
  // The member initialisers have already built the devices when this body runs, so it only maps
  // and seeds them. The mapped ranges are port 0x80 alone, ports 0x1800 to 0x18FF, memory
  // 0xC0000000 to 0xDFFFFFFF and memory 0xFE000000 to 0xFE000FFF. The undecoded cases below sit
  // close to these ends, so a changed base or size needs changed cases too.
  Board() {
    machine.AttachIo(0x80, 1, post);
    machine.AttachIo(0x1800, 0x100, pm);
    machine.AttachMmio(0xC0000000, 0x20000000, pcie);
    machine.AttachMmio(0xFE000000, 0x1000, pmc);
    pm->SetRegister(0x1800, 0x00000010);
    pm->SetRegister(0x1830, 0x00024048);
    std::vector<uint8_t> config(256, 0);
    // The identifiers are stored low byte first, so a 32-bit read at offset 0 gives 0x12348086.
    // Device 2, function 0 on bus 0 lies at 2 << 15 = 0x10000 in the window, which puts its
    // registers at 0xC0010000.
    config[0] = 0x86, config[1] = 0x80, config[2] = 0x34, config[3] = 0x12;
    pcie->AddFunction(0, 2, 0, config);
  }
  // Must stay the first member: members are built in declaration order, and three of the devices
  // below take the machine in their initialisers.
  sim::Machine machine{1};
  std::shared_ptr<sim::PostCodePort> post = std::make_shared<sim::PostCodePort>(machine);
  std::shared_ptr<sim::PmIoBlock> pm = std::make_shared<sim::PmIoBlock>(machine, 0x1808);
  std::shared_ptr<sim::PcieConfigSpace> pcie = std::make_shared<sim::PcieConfigSpace>(0xC0000000);
  std::shared_ptr<sim::PmcMailbox> pmc =
      std::make_shared<sim::PmcMailbox>(machine, 0xFE000000, sim::PmcMailbox::Behaviour{});
};

enum Bus { kPort, kMemory };

struct Access {
  Bus bus;
  uint64_t address;
  // In bytes; the fault messages and the all-ones check work in bits, 8 * width.
  int width;
  bool write;
  const char *fault;  // null: accepted
};

// Makes the access; a read's value.
uint64_t Make(Board &b, const Access &a) {
  // A write stores 0x5A and returns 0, so the result means something for reads alone. Port
  // addresses are narrowed to 16 bits, memory addresses are passed whole.
  if (a.bus == kPort && a.write)
    b.machine.PortOut(uint16_t(a.address), a.width, 0x5A);
  else if (a.bus == kPort)
    return b.machine.PortIn(uint16_t(a.address), a.width);
  else if (a.write)
    b.machine.MmioStore(a.address, a.width, 0x5A);
  else
    return b.machine.MmioLoad(a.address, a.width);
  return 0;
}

TEST(BusAccess, UndecodedAndUnsupportedAccessesAreFaults) {
  // The undecoded cases probe the edges of the map: port 0x0081 and port 0x1900 are one past a
  // device, 0xBFFFFFFC is the last 32-bit word below the ECAM window and 0xE0000000 the first
  // address above it. The read at 0x1806 covers ports 0x1806 to 0x1809 and so overlaps the timer
  // at 0x1808; it is expected to report the timer's rule and not the misalignment.
  const Access cases[] = {
      // Nobody decodes these.
      {kPort, 0x1234, 4, false, "32-bit read of port 0x1234: no device decodes it"},
      {kPort, 0x0081, 1, true, "8-bit write of port 0x0081: no device decodes it"},
      {kPort, 0x1900, 1, false, "8-bit read of port 0x1900: no device decodes it"},
      {kMemory, 0xFE001000, 4, false, "32-bit read of memory 0xFE001000: no device decodes it"},
      {kMemory, 0xBFFFFFFC, 4, true, "32-bit write of memory 0xBFFFFFFC: no device decodes it"},
      {kMemory, 0xE0000000, 2, false, "16-bit read of memory 0xE0000000: no device decodes it"},
      // POST code port: 8-bit writes.
      {kPort, 0x80, 1, true, nullptr},
      {kPort, 0x80, 2, true,
       "16-bit write of port 0x0080: the POST code port takes 8-bit writes only"},
      {kPort, 0x80, 4, true,
       "32-bit write of port 0x0080: the POST code port takes 8-bit writes only"},
      {kPort, 0x80, 1, false, "8-bit read of port 0x0080: the POST code port is write-only"},
      // PM timer: 32-bit reads of its first port.
      {kPort, 0x1808, 4, false, nullptr},
      {kPort, 0x1808, 2, false, "16-bit read of port 0x1808: the PM timer takes 32-bit reads only"},
      {kPort, 0x1808, 1, false, "8-bit read of port 0x1808: the PM timer takes 32-bit reads only"},
      {kPort, 0x180A, 2, false, "16-bit read of port 0x180A: the PM timer takes 32-bit reads only"},
      {kPort, 0x180B, 1, false, "8-bit read of port 0x180B: the PM timer takes 32-bit reads only"},
      {kPort, 0x1808, 4, true, "32-bit write of port 0x1808: the PM timer is read-only"},
      {kPort, 0x1806, 4, false, "32-bit read of port 0x1806: the PM timer takes 32-bit reads only"},
      // The rest of the PM block: naturally aligned 8, 16 and 32 bits.
      {kPort, 0x1800, 2, false, nullptr},
      {kPort, 0x1800, 2, true, nullptr},
      {kPort, 0x1830, 4, false, nullptr},
      {kPort, 0x1831, 1, false, nullptr},
      {kPort, 0x18FC, 4, true, nullptr},
      {kPort, 0x1801, 2, false, "16-bit read of port 0x1801: not naturally aligned"},
      {kPort, 0x1832, 4, true, "32-bit write of port 0x1832: not naturally aligned"},
      // PMC mailbox: 32-bit accesses to its registers.
      {kMemory, 0xFE000004, 4, false, nullptr},
      {kMemory, 0xFE00008C, 4, true, nullptr},
      {kMemory, 0xFE00009C, 4, false, nullptr},
      {kMemory, 0xFE000004, 2, false,
       "16-bit read of memory 0xFE000004: the PMC mailbox takes 32-bit accesses only"},
      {kMemory, 0xFE000000, 1, true,
       "8-bit write of memory 0xFE000000: the PMC mailbox takes 32-bit accesses only"},
      {kMemory, 0xFE000080, 8, true,
       "64-bit write of memory 0xFE000080: the PMC mailbox takes 32-bit accesses only"},
      {kMemory, 0xFE000082, 4, true, "32-bit write of memory 0xFE000082: not naturally aligned"},
      {kMemory, 0xFE000008, 4, false,
       "32-bit read of memory 0xFE000008: the PMC mailbox has no register at offset 0x8"},
      {kMemory, 0xFE0000A0, 4, false,
       "32-bit read of memory 0xFE0000A0: the PMC mailbox has no register at offset 0xA0"},
      {kMemory, 0xFE00007C, 4, true,
       "32-bit write of memory 0xFE00007C: the PMC mailbox has no register at offset 0x7C"},
      // ECAM: 8, 16 and 32 bits, naturally aligned, in either window.
      {kMemory, 0xC0010003, 1, false, nullptr},
      {kMemory, 0xC0010002, 2, false, nullptr},
      {kMemory, 0xC0010018, 4, false, nullptr},
      {kMemory, 0xD0010000, 4, false, nullptr},
      {kMemory, 0xC0010004, 2, true, nullptr},
      {kMemory, 0xC0010018, 8, false,
       "64-bit read of memory 0xC0010018: PCI Express configuration space takes 8-, 16- and 32-bit "
       "accesses only"},
      {kMemory, 0xC0010001, 2, false, "16-bit read of memory 0xC0010001: not naturally aligned"},
      {kMemory, 0xC0010002, 4, false, "32-bit read of memory 0xC0010002: not naturally aligned"},
      {kMemory, 0xC0010006, 4, true, "32-bit write of memory 0xC0010006: not naturally aligned"},
  };
  for (const Access &a : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "access at 0x" << a.address << std::dec << ", "
                                    << 8 * a.width << " bits, " << (a.write ? "write" : "read"));
    // Each case gets its own board, so the fault list holds what this one access caused and
    // nothing carried over from the case before.
    Board b;
    const uint64_t read = Make(b, a);
    const auto faults = b.machine.Faults();
    if (a.fault == nullptr) {
      // The message after << is evaluated only when the check fails, so front() is not called on
      // an empty list.
      EXPECT_TRUE(faults.empty()) << faults.front();
      continue;
    }
    // ASSERT leaves the test here if the count is wrong, which keeps the index below in range; it
    // also means that the remaining cases are not run.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], a.fault);
    // A refused read returns ones in the width asked for: 2 bytes give (1 << 16) - 1 = 0xFFFF.
    // Eight bytes need their own branch, because shifting a 64-bit value by 64 is undefined.
    if (!a.write)
      EXPECT_EQ(read, a.width == 8 ? ~0ull : (1ull << (8 * a.width)) - 1) << "reads all ones";
  }
}

TEST(BusAccess, RefusedAccessesDoNotReachTheDevice) {
  Board b;
  b.machine.PortOut(0x80, 2, 0x7F);
  EXPECT_TRUE(b.post->Codes().empty()) << "a 16-bit write logged a POST code";
  // The register starts at 0x00024048. Clearing its low 16 bits leaves 0x00020000, which tells a
  // correct partial write from one that clears the whole register.
  b.machine.PortOut(0x1830, 2, 0);
  // Four bytes at 0x1802 are misaligned. Had the write got through, it would have shown in the
  // value at 0x1802 and as a second entry in the write log.
  b.machine.PortOut(0x1802, 4, 0xFFFF);
  EXPECT_EQ(b.pm->Register(0x1830), 0x00020000u)
      << "an accepted 16-bit write reaches the two bytes it spans, and only those";
  EXPECT_EQ(b.pm->Register(0x1802), 0u) << "the misaligned write reached the block";
  EXPECT_EQ(b.pm->Writes().size(), 1u);
  b.machine.MmioStore(0xFE000000, 8, 0x20A0);
  EXPECT_TRUE(b.pmc->Commands().empty()) << "a 64-bit store started a mailbox command";
  EXPECT_EQ(b.machine.MmioLoad(0xC0010000, 8), ~0ull);
  EXPECT_TRUE(b.pcie->Accesses().empty()) << "the refused 64-bit read reached configuration space";
  // The same address answers a 32-bit read with the identifiers, so the all-ones result above came
  // from the refused width and not from an absent function. This read comes after the check of the
  // access log so that it cannot add to it.
  EXPECT_EQ(b.machine.MmioLoad(0xC0010000, 4), 0x12348086u);
}

// A fault that repeats is kept once with its count; past the limit of distinct messages the
// new ones are counted, never listed, and every fault is in the total.
TEST(BusAccess, RepeatedFaultsAreGroupedAndFaultsBeyondTheLimitCounted) {
  sim::Machine machine{1};
  // One message repeated three times the limit takes a single slot, so the list still has
  // kFaultLimit - 1 slots free for the next loop.
  for (size_t i = 0; i < 3 * sim::Machine::kFaultLimit; ++i) machine.PortIn(0x1234, 4);
  // Each port makes a distinct message. The loop offers kFaultLimit + 4 of them to kFaultLimit - 1
  // free slots, so the last five go unlisted.
  for (uint32_t port = 0; port < sim::Machine::kFaultLimit + 4; ++port)
    machine.PortIn(uint16_t(0x2000 + port), 1);
  // The list is full by now, yet a message already in it must still be counted there and not as
  // unlisted: 3 * kFaultLimit + 1 times.
  machine.PortIn(0x1234, 4);
  const auto faults = machine.Faults();
  const sim::FaultTally counts = machine.FaultCounts();
  ASSERT_EQ(faults.size(), sim::Machine::kFaultLimit);
  ASSERT_EQ(counts.Times.size(), faults.size());
  EXPECT_EQ(faults.front(), "32-bit read of port 0x1234: no device decodes it");
  EXPECT_EQ(counts.Times.front(), 3 * sim::Machine::kFaultLimit + 1);
  // The last slot goes to port 0x2000 + kFaultLimit - 2. The literal 0x23E6 is 0x2000 + 998, so it
  // holds for a limit of 1000 and has to change with it.
  EXPECT_EQ(faults.back(), "8-bit read of port 0x23E6: no device decodes it");
  EXPECT_EQ(counts.Times.back(), 1u);
  EXPECT_EQ(counts.Unlisted, 5u);
  // The sum of the three steps: 3 * kFaultLimit repeats, kFaultLimit + 4 distinct ports and one
  // more repeat.
  EXPECT_EQ(counts.Total(), 4 * sim::Machine::kFaultLimit + 5);
}

// The driver booted on a board whose device sits elsewhere reaches for nothing: a fault,
// which fails the boot.
TEST(BusAccess, DriverAccessesWhereTheBoardHasNoDeviceAreFaults) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*move)(sim::ScenarioBuilder &);
    const char *fault;
  } cases[] = {
      {"POST code port at 0x84",
       [](sim::ScenarioBuilder &b) { b.Section<sim::PostCodeSpec>().port = 0x84; },
       "8-bit write of port 0x0080: no device decodes it"},
      {"PMC mailbox at 0xFE100000",
       [](sim::ScenarioBuilder &b) { b.Section<sim::PmcSpec>().base = 0xFE100000; },
       "32-bit write of memory 0xFE000080: no device decodes it"},
      {"PCI Express window at 0xE0000000",
       [](sim::ScenarioBuilder &b) { b.Section<sim::PcieSpec>().windowBase = 0xE0000000; },
       "16-bit read of memory 0xC0010000: no device decodes it"},
  };
  for (const auto &c : cases) {
    // Each case starts again from the reference board and moves one device, so the driver's usual
    // address for that device is the one left undecoded.
    sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
    c.move(b);
    const sim::BootResult r = sim::RunBoot(b.Build());
    ASSERT_FALSE(r.Faults.empty()) << c.name;
    // Just the first fault is compared, since a boot that goes on after it may add others. The
    // ASSERT above guards front() against an empty list.
    EXPECT_EQ(r.Faults.front(), c.fault) << c.name;
  }
}

}  // namespace
