// The graphics aperture made write-combining at PCI enumeration complete: the size field, the
// 64-bit BAR, the aperture configuration HOB, the retry after the top 16 MiB below 4 GiB is
// made uncached, and the boards without a device or without the processor protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/machine/devices/graphics_device.h"
#include "sim/machine/devices/mtrr_processors.h"
#include "sim/mtrr/oracle.h"
#include "sim/mtrr/views.h"
#include "sim/protocols/cpu_arch.h"
#include "sim/report/hex.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/documented.h"

namespace {

using sim::BootResult;
using sim::CpuArchSpec;
using sim::ScenarioBuilder;

// A minimal board with a graphics device at 00:02.0.
ScenarioBuilder GraphicsBoard(uint64_t bar, uint32_t apertureRegister, uint16_t vendor = 0x1EE5) {
  // The BAR and the aperture register are given as raw register values, flag bits included. The
  // vendor defaults to an ordinary value; 0xFFFF stands for a device that does not answer.
  ScenarioBuilder b;
  sim::GraphicsSpec &g = b.Section<sim::GraphicsSpec>();
  g.present = true;
  g.vendorId = vendor;
  g.bar = bar;
  g.apertureRegister = apertureRegister;
  return b;
}

// Every SetMemoryAttributes call as "[base, end) ATTRIBUTES -> STATUS".
std::vector<std::string> Requests(const BootResult &r) {
  // The end is exclusive: base 0xA0000000 with length 0x8000000 prints as [0xA0000000,
  // 0xA8000000). Failed requests are listed too, which lets the retry test compare the whole
  // sequence.
  std::vector<std::string> calls;
  for (const sim::MemoryAttributeRequest &q : r.Log<sim::CpuArchLog>().Requests)
    calls.push_back("[" + sim::report::Hex(q.Base) + ", " + sim::report::Hex(q.Base + q.Length) +
                    ") " + sim::report::Hex(q.Attributes) + " -> " +
                    (q.Status == EFI_SUCCESS            ? "EFI_SUCCESS"
                     : q.Status == EFI_UNSUPPORTED      ? "EFI_UNSUPPORTED"
                     : q.Status == EFI_DEVICE_ERROR     ? "EFI_DEVICE_ERROR"
                     : q.Status == EFI_OUT_OF_RESOURCES ? "EFI_OUT_OF_RESOURCES"
                                                        : sim::report::Hex(q.Status)));
  return calls;
}

// The graphics registers the driver read while PCI enumeration completed, in order.
std::vector<uint16_t> ReadsAtEnumeration(const BootResult &r) {
  // The phase filter drops reads made at other times, so the result shows just what the handler
  // did for this event.
  std::vector<uint16_t> offsets;
  for (const sim::GraphicsAccess &a : r.Log<sim::GraphicsLog>().Accesses)
    if (a.Phase == "pci-enumeration-complete") offsets.push_back(a.Offset);
  return offsets;
}

// Bit 38 alone. The low 32 bits are zero, so a driver that read only the lower half of the BAR
// would lose the base.
constexpr uint64_t k256GiB = 0x4000000000;

// The size is field + 1 times 128 MiB, with the field in bits 16-20: 0x00030000 is field 3, so 512
// MiB from 0x80000000 ends at 0xA0000000. A HOB whose first byte is 1 replaces that by 128 GiB,
// but only for a base at or above 4 GiB: 0x100000000 + 0x2000000000 = 0x2100000000. The BAR's low
// flag bits never appear in the request.
TEST(ApertureWriteCombine, SizeFieldBarAndConfigurationHob) {
  struct Case {
    const char *name;
    uint64_t bar;
    uint32_t apertureRegister;
    // No value means no HOB at all; an empty vector means a HOB without a payload.
    std::optional<std::vector<uint8_t>> hob;
    std::string request;
  } cases[] = {
      {"field 0: 128 MiB", 0xA000000C, 0x00000000, {}, "[0xA0000000, 0xA8000000) 0x2"},
      {"field 3: 512 MiB", 0x8000000C, 0x00030000, {}, "[0x80000000, 0xA0000000) 0x2"},
      {"field 31: 4 GiB", 0x10000000C, 0x001F0000, {}, "[0x100000000, 0x200000000) 0x2"},
      {"bits outside 16-20 are not the size",
       0xA000000C,
       0xFFE0FFFF,
       {},
       "[0xA0000000, 0xA8000000) 0x2"},
      {"256 GiB BAR with its flag bits, no HOB",
       k256GiB | 0xC,
       0x00010000,
       {},
       "[0x4000000000, 0x4010000000) 0x2"},
      {"256 GiB BAR, the HOB's byte 0 is 1: 128 GiB", k256GiB | 0xC, 0x00010000,
       std::vector<uint8_t>{1}, "[0x4000000000, 0x6000000000) 0x2"},
      {"256 GiB BAR, the HOB's byte 0 is 2", k256GiB | 0xC, 0x00010000, std::vector<uint8_t>{2},
       "[0x4000000000, 0x4010000000) 0x2"},
      {"the HOB without a payload", k256GiB | 0xC, 0x00010000, std::vector<uint8_t>{},
       "[0x4000000000, 0x4010000000) 0x2"},
      {"the HOB with a base below 4 GiB: the register decides", 0xA000000C, 0x00010000,
       std::vector<uint8_t>{1}, "[0xA0000000, 0xB0000000) 0x2"},
      {"a base just at 4 GiB takes the HOB's size", 0x10000000C, 0x00000000,
       std::vector<uint8_t>{1}, "[0x100000000, 0x2100000000) 0x2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioBuilder b = GraphicsBoard(c.bar, c.apertureRegister);
    // Tests whether the optional is set and not whether the vector has bytes, so the case without
    // a payload still adds its HOB.
    if (c.hob) b.GuidHob(documented::ApertureConfigHob, *c.hob);
    const BootResult r = sim::RunBoot(b.Build());
    // The message is evaluated only when the assertion fails, so front() is not reached with an
    // empty list. A failure ends the whole test, and the remaining cases do not run.
    ASSERT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_EQ(Requests(r), std::vector<std::string>{c.request + " -> EFI_SUCCESS"});
    // Vendor, size register, then the BAR as two 32-bit halves, once enumeration is complete.
    EXPECT_EQ(ReadsAtEnumeration(r), (std::vector<uint16_t>{0x00, 0x60, 0x18, 0x1C}));
  }
}

// The uncached request is made only after a failed first one, and its own result does not matter:
// with every request failing, the write-combining request is still repeated once. The unaligned
// case has BAR 0xA000080C; dropping the flag bits leaves 0xA0000800, which is no multiple of 4
// KiB.
TEST(ApertureWriteCombine, OneRetryAfterTheTopWindowIsMadeUncached) {
  const std::string wc = "[0xA0000000, 0xB0000000) 0x2 -> ";
  // The 16 MiB from 0xFF000000 up to 4 GiB, with attribute 0x1 for uncached; the 0x2 above is
  // write-combining.
  const std::string uc = "[0xFF000000, 0x100000000) 0x1 -> ";
  struct Case {
    const char *name;
    CpuArchSpec::Answer answer;
    EFI_STATUS failure;
    uint64_t bar;
    std::vector<std::string> requests;
  } cases[] = {
      {"the first request succeeds: the top window is not touched",
       CpuArchSpec::Answer::Succeed,
       EFI_OUT_OF_RESOURCES,
       0xA000000C,
       {wc + "EFI_SUCCESS"}},
      {"the first request fails: UC below 4 GiB, then WC again",
       CpuArchSpec::Answer::FailFirst,
       EFI_OUT_OF_RESOURCES,
       0xA000000C,
       {wc + "EFI_OUT_OF_RESOURCES", uc + "EFI_SUCCESS", wc + "EFI_SUCCESS"}},
      {"every request fails: one retry and no more",
       CpuArchSpec::Answer::FailAlways,
       EFI_DEVICE_ERROR,
       0xA000000C,
       {wc + "EFI_DEVICE_ERROR", uc + "EFI_DEVICE_ERROR", wc + "EFI_DEVICE_ERROR"}},
      {"a BAR that is not page-aligned: firmware refuses it twice",
       CpuArchSpec::Answer::Succeed,
       EFI_OUT_OF_RESOURCES,
       0xA000080C,
       {"[0xA0000800, 0xB0000800) 0x2 -> EFI_UNSUPPORTED", uc + "EFI_SUCCESS",
        "[0xA0000800, 0xB0000800) 0x2 -> EFI_UNSUPPORTED"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioBuilder b = GraphicsBoard(c.bar, 0x00010000);
    b.Section<CpuArchSpec>().answer = c.answer;
    b.Section<CpuArchSpec>().failure = c.failure;
    const BootResult r = sim::RunBoot(b.Build());
    ASSERT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_EQ(Requests(r), c.requests);
  }
}

// The expected reads show where the handler stops: after the vendor register when that reads
// 0xFFFF, but only after the BAR when the processor protocol is missing.
TEST(ApertureWriteCombine, NoDeviceOrNoProtocolMeansNoRequest) {
  struct Case {
    const char *name;
    ScenarioBuilder board;
    std::vector<uint16_t> reads;
  } cases[] = {
      {"vendor 0xFFFF", GraphicsBoard(0xA000000C, 0x00010000, 0xFFFF), {0x00}},
      {"no function at 00:02.0", ScenarioBuilder(), {}},
      {"no processor architecture protocol",
       [] {
         // Built in a lambda because GraphicsBoard has no parameter for the processor protocol.
         ScenarioBuilder b = GraphicsBoard(0xA000000C, 0x00010000);
         b.Section<CpuArchSpec>().present = false;
         return b;
       }(),
       {0x00, 0x60, 0x18, 0x1C}},
  };
  // Not const, since Install below adds to the case's own builder.
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Enumeration completes a second time: the handler has closed its event on the first.
    c.board.Install("enumeration again", documented::PciEnumerationCompleteProtocol,
                    sim::BootPoint::BeforeEndOfDxe);
    const BootResult r = sim::RunBoot(c.board.Build());
    ASSERT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_TRUE(Requests(r).empty());
    EXPECT_EQ(ReadsAtEnumeration(r), c.reads);
    // The handler's runs are counted by symbol name. Had the event stayed open, the second
    // installation would bring the count to 3.
    size_t runs = 0;
    for (const sim::DispatchRecord &d : r.Dispatches)
      runs += r.SymbolName(d.Notify) == "ApertureWriteCombine" ? 1 : 0;
    EXPECT_EQ(runs, 2u) << "once at its registration, once when enumeration completed";
  }
}

// The accepted request is in every processor's MTRRs when Ready to Boot begins, so the memory
// map the report draws shows the aperture write-combining.
TEST(ApertureWriteCombine, AcceptedRequestShowsInTheMemoryMapBeforeReadyToBoot) {
  const BootResult r = sim::RunBoot(GraphicsBoard(0xA000000C, 0x00010000).Build());
  ASSERT_TRUE(r.Passed()) << r.Faults.front();
  const auto &before = r.Log<sim::MtrrLog>().BeforeReadyToBoot;
  // Stops the test when a processor is missing; with an empty list the loop would check nothing
  // and still pass.
  ASSERT_EQ(before.size(), 4u);
  for (const sim::MtrrRegisterImage &cpu : before) {
    const sim::mtrr::RegisterImage image = sim::mtrr::FromCapture(cpu);
    // Field 1 gives 256 MiB, so the range runs from 0xA0000000 to 0xAFFFFFFF. Its first and last
    // bytes must be write-combining and the byte after it still write-back, which catches a range
    // that is too short or too long.
    EXPECT_EQ(sim::mtrr::EffectiveType(image, 0xA0000000), sim::mtrr::kWc) << cpu.Processor;
    EXPECT_EQ(sim::mtrr::EffectiveType(image, 0xAFFFFFFF), sim::mtrr::kWc) << cpu.Processor;
    EXPECT_EQ(sim::mtrr::EffectiveType(image, 0xB0000000), sim::mtrr::kWb) << cpu.Processor;
  }
}

}  // namespace
