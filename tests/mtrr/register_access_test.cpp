/*
 * Checks how the driver detects MTRRs, derives address masks, decodes variable pairs, and captures
 * and restores the register set. Apart from decoding, which works on plain arrays, a test first
 * builds a simulated machine, then calls driver functions that act on the bound processor, and
 * finally looks at registers, counters or the fault log. BeginMtrrUpdate and EndMtrrUpdate are run
 * as a pair, with CacheControlState carrying CR4 and the interrupt state from one to the other.
 */
#include "driver/mtrr/register_access.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/core/primitives.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace {

using namespace mtrr_test;

// Each row after the first drops one condition and keeps the other two, so a forgotten check fails
// in its own row.
TEST(MtrrFeaturePresent, NeedsTheCpuidBitVariablePairsAndFixedRegisters) {
  struct Case {
    const char *name;
    bool cpuid;
    unsigned vcnt;
    bool fix;
    bool present;
  } cases[] = {
      {"all there", true, 10, true, true},
      {"no CPUID bit (IA32_MTRRCAP is not read: the MSR does not exist)", false, 10, true, false},
      {"VCNT 0", true, 0, true, false},
      {"FIX clear", true, 10, false, false},
  };
  for (const Case &c : cases) {
    sim::MtrrProcessorSpec spec = Spec(36, c.vcnt);
    spec.CpuidMtrrFeature = c.cpuid;
    spec.FixedSupported = c.fix;
    MtrrMachine m(spec);
    EXPECT_EQ(MtrrFeaturePresent(), c.present) << c.name;
    // The return value alone would not reveal a read of a missing MSR; the fault log does.
    EXPECT_TRUE(m.Faults().empty()) << c.name;
  }
}

TEST(GetAddressMasks, WidthFromTheAddressSizeLeafOr36) {
  {
    MtrrMachine m(Spec(39));
    const AddressMasks masks = GetAddressMasks();
    EXPECT_EQ(masks.WidthMask, (1ull << 39) - 1);
    // Bits 12 to 38, 0x7FFFFFF000: the page offset is left out.
    EXPECT_EQ(masks.FrameMask, (1ull << 39) - 4096);
  }
  {
    sim::MtrrProcessorSpec spec = Spec(46);
    // The address size leaf is 0x80000008, above this maximum, so the 46 bits of the spec cannot
    // be found out and 36 is used.
    spec.MaxExtendedLeaf = 0x80000004;
    MtrrMachine m(spec);
    const AddressMasks masks = GetAddressMasks();
    EXPECT_EQ(masks.WidthMask, (1ull << 36) - 1);
    EXPECT_EQ(masks.FrameMask, (1ull << 36) - 4096);
  }
}

TEST(DecodeVariablePairs, KeepsSlotIndicesAndCountsOnlyValidPairs) {
  const AddressMasks masks = {(1ull << 36) - 1, (1ull << 36) - 4096};
  // Length follows from the mask: 0xF80000800 without V (bit 11) is 0xF80000000, and 2^36 minus
  // that is 0x80000000, or 2 GiB.
  MtrrVariablePair pairs[4] = {
      {0x80000006, 0xF80000000},  // V clear: not in use
      {0x6, 0xF80000800},         // WB [0, 2 GiB)
      {0, 0},
      {0x100000000 | 0x4, 0xFC0000800},  // WT [4 GiB, 5 GiB)
  };
  TypedRange out[kMtrrMaxVariablePairs];
  // Nonzero filler, so that the zero entries expected below must have been written by the decoder.
  for (auto &r : out) r = {1, 1, 1};
  EXPECT_EQ(DecodeVariablePairs(pairs, 4, masks.WidthMask, masks.FrameMask, out), 2u);
  EXPECT_EQ(out[0], (TypedRange{0, 0, 0}));
  EXPECT_EQ(out[1], (TypedRange{0, 2 * GiB, WB}));
  EXPECT_EQ(out[2], (TypedRange{0, 0, 0}));
  EXPECT_EQ(out[3], (TypedRange{4 * GiB, 1 * GiB, WT}));
  for (unsigned i = 4; i < kMtrrMaxVariablePairs; ++i) EXPECT_EQ(out[i], (TypedRange{0, 0, 0}));
}

// A snapshot of the processor at every CR0 write and every MTRR write.
struct Event {
  enum Kind { Cr0, Mtrr } What;
  uint32_t Msr;
  uint64_t Value;
  // Cr0Before is the old value for a Cr0 event but simply the current CR0 for an Mtrr event.
  // Wbinvd and Cr3Writes are running counts, which place a register write before or after a flush.
  uint64_t Rflags, Cr0Before, Cr4, Wbinvd, Cr3Writes;
};

// The caller owns the returned log. The observers keep its raw pointer, so no observed register
// may be written once the log is freed.
std::vector<Event> *Record(sim::Processor &p) {
  auto *log = new std::vector<Event>;
  p.AddCr0WriteObserver([log](sim::Processor &q, uint64_t oldValue, uint64_t newValue) {
    log->push_back(
        {Event::Cr0, 0, newValue, q.rflags, oldValue, q.cr4, q.wbinvd_count, q.cr3_writes});
  });
  p.AddMsrWriteObserver([log](sim::Processor &q, uint32_t msr, uint64_t, uint64_t value) {
    // Any MSR write reported here is tagged Mtrr, so the tests compare Msr as well.
    log->push_back({Event::Mtrr, msr, value, q.rflags, q.cr0, q.cr4, q.wbinvd_count, q.cr3_writes});
  });
  return log;
}

TEST(MtrrUpdateSequences, RunTheirStepsInTheArchitecturesOrder) {
  sim::MtrrProcessorSpec spec = Spec();
  spec.DefType = 0xC06;
  MtrrMachine m(spec);
  sim::Processor &p = m.Bsp();
  std::unique_ptr<std::vector<Event>> log(Record(p));
  // Baselines: the counts are compared as differences from here.
  const uint64_t cr4 = p.cr4, wbinvd = p.wbinvd_count, cr3 = p.cr3_writes;

  CacheControlState state;
  BeginMtrrUpdate(&state);
  EXPECT_EQ(state.SavedCr4, cr4);
  EXPECT_TRUE(state.InterruptsWereEnabled);
  // Fatal, because the entries are indexed next; it also rules out extra CR0 or MSR writes.
  ASSERT_EQ(log->size(), 2u);
  // CD is set with interrupts off, before the write-back, CR4 and CR3.
  EXPECT_EQ((*log)[0].What, Event::Cr0);
  // CD set with NW clear is the no-fill cache mode; both bits set would give up coherency.
  EXPECT_EQ((*log)[0].Value & (kCr0Cd | kCr0Nw), kCr0Cd);
  EXPECT_EQ((*log)[0].Rflags & kRflagsIf, 0u);
  EXPECT_EQ((*log)[0].Wbinvd, wbinvd);
  EXPECT_NE((*log)[0].Cr4 & kCr4Pge, 0u);
  EXPECT_EQ((*log)[0].Cr3Writes, cr3);
  // Then E is cleared, last: caches written back, PGE clear, TLB flushed.
  EXPECT_EQ((*log)[1].Msr, IA32_MTRR_DEF_TYPE);
  // 0xC06 without E (0x800) leaves 0x406: FE and the default type WB stay as they were.
  EXPECT_EQ((*log)[1].Value, 0x406u);
  EXPECT_EQ((*log)[1].Wbinvd, wbinvd + 1);
  EXPECT_EQ((*log)[1].Cr4 & kCr4Pge, 0u);
  EXPECT_EQ((*log)[1].Cr3Writes, cr3 + 1);

  EndMtrrUpdate(state);
  ASSERT_EQ(log->size(), 4u);
  // E and FE set first, while caches are still off and before the TLB flush.
  EXPECT_EQ((*log)[2].Msr, IA32_MTRR_DEF_TYPE);
  // One write brings back E together with the saved type.
  EXPECT_EQ((*log)[2].Value, 0xC06u);
  EXPECT_EQ((*log)[2].Cr3Writes, cr3 + 1);
  EXPECT_NE((*log)[2].Cr0Before & kCr0Cd, 0u);
  // Caches on after the flush and the write-back; CR4 and interrupts come back last.
  EXPECT_EQ((*log)[3].What, Event::Cr0);
  EXPECT_EQ((*log)[3].Value & (kCr0Cd | kCr0Nw), 0u);
  EXPECT_EQ((*log)[3].Cr3Writes, cr3 + 2);
  EXPECT_EQ((*log)[3].Wbinvd, wbinvd + 2);
  // PGE is still clear when caches come back on, so CR4 must be restored after this write.
  EXPECT_EQ((*log)[3].Cr4 & kCr4Pge, 0u);
  EXPECT_EQ((*log)[3].Rflags & kRflagsIf, 0u);
  EXPECT_EQ(p.cr4, cr4);
  EXPECT_NE(p.rflags & kRflagsIf, 0u);
  EXPECT_TRUE(m.Faults().empty());
}

TEST(MtrrUpdateSequences, InterruptsOffAtTheStartStayOff) {
  MtrrMachine m(Spec());
  m.Bsp().rflags &= ~kRflagsIf;
  CacheControlState state;
  BeginMtrrUpdate(&state);
  EXPECT_FALSE(state.InterruptsWereEnabled);
  EndMtrrUpdate(state);
  EXPECT_EQ(m.Bsp().rflags & kRflagsIf, 0u);
  EXPECT_EQ(m.Registers().DefType & 0xC00, 0xC00u);  // the enable sequence always sets E, FE
}

MtrrSettings Sample() {
  MtrrSettings s = {};
  const uint64_t types[] = {0x00, 0x01, 0x04, 0x05, 0x06};
  // The lowest lane cycles through five types, so neighbouring registers differ and a swap between
  // them shows.
  for (unsigned k = 0; k < 11; ++k) s.Fixed[k] = 0x0606060606060600ull | types[k % 5];
  s.Variable[0] = {0x6, 0xF80000800};
  s.Variable[3] = {0x100000000 | 4, 0xFC0000800};
  s.DefaultType = 0xC00;
  return s;
}

TEST(CaptureAndRestore, CarryTheWholeRegisterSetBetweenProcessors) {
  MtrrMachine m(Spec(36, 4), 2);
  const MtrrSettings s = Sample();
  {
    // The binding lasts to the end of the block and makes the driver's register accesses go to the
    // second processor.
    sim::ProcessorBinding onSecond(m.Machine().Cpu(1));
    RestoreMtrrSettings(&s);
  }
  MtrrSettings back;
  // The filler shows which slots the capture leaves unwritten.
  std::memset(&back, 0xAB, sizeof back);
  {
    sim::ProcessorBinding onSecond(m.Machine().Cpu(1));
    CaptureMtrrSettings(&back);
  }
  EXPECT_EQ(std::memcmp(back.Fixed, s.Fixed, sizeof s.Fixed), 0);
  // Only four pairs are compared, matching the VCNT of 4; slot 3 is the last one and is in use.
  EXPECT_EQ(std::memcmp(back.Variable, s.Variable, 4 * sizeof(MtrrVariablePair)), 0);
  EXPECT_EQ(back.Variable[4].Base, 0xABABABABABABABABu);  // beyond VCNT: untouched
  EXPECT_EQ(back.DefaultType, s.DefaultType);
  EXPECT_EQ(m.Registers(0).DefType, 0u);  // the first processor was not touched
  EXPECT_TRUE(m.Faults().empty()) << m.Faults().front();
}

TEST(CaptureAndRestore, RestoreTakesTheEnableBitsFromTheSettings) {
  MtrrMachine m(Spec(36, 4));
  MtrrSettings s = Sample();
  s.DefaultType = 0x006;  // E clear: the MTRRs stay off
  RestoreMtrrSettings(&s);
  EXPECT_EQ(m.Registers().DefType, 0x006u);
  // Caches must be on again even though the MTRRs stay disabled.
  EXPECT_EQ(m.Bsp().cr0 & (kCr0Cd | kCr0Nw), 0u);
  EXPECT_TRUE(m.Faults().empty());
}

TEST(CaptureAndRestore, WithoutUsableMtrrsTouchNothing) {
  for (unsigned vcnt : {0u, 10u}) {
    sim::MtrrProcessorSpec spec = Spec(36, vcnt);
    spec.CpuidMtrrFeature = vcnt == 0;  // the CPUID bit with VCNT 0, or no CPUID bit
    MtrrMachine m(spec);
    MtrrSettings s;
    std::memset(&s, 0x5A, sizeof s);
    const MtrrSettings before = s;
    CaptureMtrrSettings(&s);
    EXPECT_TRUE(SameBytes(s, before));
    // The update sequence writes back the caches, so an unchanged count shows that the restore
    // stopped before starting it.
    const uint64_t wbinvd = m.Bsp().wbinvd_count;
    RestoreMtrrSettings(&s);
    EXPECT_EQ(m.Bsp().wbinvd_count, wbinvd);
    EXPECT_TRUE(m.Faults().empty());
  }
}

}  // namespace
