// The MTRR update checker: every MTRR write outside the architecture's update sequence is a
// driver fault naming the processor, the MSR and each condition that failed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/machine/mtrr_model.h"
#include "sim/mtrr_model/update_sequence.h"

namespace {

using mtrr_test::kCd;
using mtrr_test::kNw;
using mtrr_test::kPge;
using mtrr_test::RunUpdate;
using mtrr_test::Sequence;

struct Board {
  explicit Board(bool check = true, unsigned processors = 1) : machine(processors) {
    sim::MtrrProcessorSpec spec;
    spec.VariableCount = 2;
    spec.DefType = 0xC00;  // enabled, default UC, as firmware leaves it
    spec.CheckUpdates = check;
    for (unsigned i = 0; i < processors; ++i)
      checkers.push_back(sim::ConfigureMtrrProcessor(machine.Cpu(i), spec));
  }
  sim::Machine machine;
  std::vector<std::shared_ptr<sim::MtrrUpdateChecker>> checkers;
};

TEST(MtrrUpdateChecker, TheFullSequenceRaisesNoFault) {
  Board board;
  sim::ProcessorBinding binding(board.machine.Bsp());
  RunUpdate({});
  EXPECT_TRUE(board.machine.Faults().empty()) << board.machine.Faults().front();
  const sim::Processor &cpu = board.machine.Bsp();
  EXPECT_EQ(cpu.Msr(0x250), 0x0606060606060606u);
  EXPECT_EQ(cpu.Msr(0x201), 0xF00000800u);
  EXPECT_EQ(cpu.Msr(sim::kMsrMtrrDefType), 0xC00u);
  EXPECT_EQ(board.checkers[0]->Violations(), 0u);
}

TEST(MtrrUpdateChecker, DetectsEachBrokenCondition) {
  using W = Sequence::Writeback;
  struct Case {
    const char *what;
    void (*edit)(Sequence &);
    const char *failed;  // the conditions every MTRR write of the sequence reports
  } cases[] = {
      {"interrupts left enabled", [](Sequence &s) { s.cli = false; },
       "interrupts enabled (RFLAGS.IF set)"},
      {"CD never set", [](Sequence &s) { s.cr0Set = 0; }, "caches enabled (CR0.CD clear)"},
      {"NW set with CD", [](Sequence &s) { s.cr0Set = kCd | kNw, s.cr0Clear = 0; },
       "not-write-through set (CR0.NW set)"},
      {"no WBINVD", [](Sequence &s) { s.writeback = W::Never; },
       "caches not written back (no WBINVD since CR0.CD was set)"},
      {"WBINVD before CD was set", [](Sequence &s) { s.writeback = W::BeforeCd; },
       "caches not written back (no WBINVD since CR0.CD was set)"},
      {"CD cleared and set again after the WBINVD",
       [](Sequence &s) { s.writeback = W::AfterCdThenCdAgain; },
       "caches not written back (no WBINVD since CR0.CD was set)"},
      {"PGE left set", [](Sequence &s) { s.clearPge = false; },
       "global pages enabled (CR4.PGE set)"},
      {"MTRRs left enabled", [](Sequence &s) { s.disableMtrrs = false; },
       "MTRRs enabled (IA32_MTRR_DEF_TYPE.E set)"},
      {"interrupts and PGE",
       [](Sequence &s) {
         s.cli = false;
         s.clearPge = false;
       },
       "interrupts enabled (RFLAGS.IF set); global pages enabled (CR4.PGE set)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    sim::ProcessorBinding binding(board.machine.Bsp());
    Sequence sequence;
    c.edit(sequence);
    RunUpdate(sequence);

    const auto faults = board.machine.Faults();
    ASSERT_EQ(faults.size(), sequence.MtrrWrites());
    for (const auto &fault : faults) {
      EXPECT_EQ(fault.rfind("processor 0: WRMSR ", 0), 0u) << fault;
      EXPECT_NE(fault.find(" outside the MTRR update sequence: "), std::string::npos) << fault;
      const std::string tail = std::string(": ") + c.failed;
      EXPECT_EQ(fault.substr(fault.size() - std::min(fault.size(), tail.size())), tail) << fault;
    }
    EXPECT_NE(faults[sequence.MtrrWrites() - 4].find("to IA32_MTRR_FIX64K_00000 (0x250)"),
              std::string::npos)
        << faults[sequence.MtrrWrites() - 4];
    EXPECT_EQ(board.checkers[0]->Violations(), sequence.MtrrWrites());
  }
}

// Steps that are right at every single MTRR write but wrong in the order of the whole
// sequence: each is one fault, at the step that breaks it.
TEST(MtrrUpdateChecker, JudgesTheOrderOfTheWholeSequence) {
  struct Case {
    const char *what;
    void (*edit)(Sequence &);
    const char *fault;
  } cases[] = {
      {"restore without its CR3 reload", [](Sequence &s) { s.reloadCr3AtEnd = false; },
       "processor 0: caches enabled again after the MTRR writes without a CR3 reload"},
      {"interrupts back before CR4", [](Sequence &s) { s.interruptsBeforeCr4 = true; },
       "processor 0: interrupts enabled after an MTRR update before CR4 was restored"},
      {"a pair's Mask before its Base", [](Sequence &s) { s.maskBeforeBase = true; },
       "processor 0: WRMSR to IA32_MTRR_PHYSMASK0 before IA32_MTRR_PHYSBASE0 in this update"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    sim::ProcessorBinding binding(board.machine.Bsp());
    Sequence sequence;
    c.edit(sequence);
    RunUpdate(sequence);
    const auto faults = board.machine.Faults();
    ASSERT_EQ(faults.size(), 1u) << (faults.empty() ? "no fault" : faults.front());
    EXPECT_EQ(faults[0].rfind(c.fault, 0), 0u) << faults[0];
    EXPECT_EQ(board.checkers[0]->Violations(), 1u);
  }
  // Interrupts that were masked before the update may stay masked: no STI is no fault.
  Board board;
  sim::ProcessorBinding binding(board.machine.Bsp());
  board.machine.Bsp().rflags &= ~(1ull << 9);
  Sequence masked;
  masked.cli = false;
  cpu::Cli();
  RunUpdate(masked);
  EXPECT_TRUE(board.machine.Faults().empty()) << board.machine.Faults().front();
}

TEST(MtrrUpdateChecker, ProcessorThatStartsWithCachesDisabledStillNeedsAWriteBack) {
  Board board;
  board.machine.Bsp().cr0 |= kCd;  // reset state: caches off, nothing written back yet
  sim::ProcessorBinding binding(board.machine.Bsp());
  Sequence sequence;
  sequence.writeback = Sequence::Writeback::Never;
  RunUpdate(sequence);
  const auto faults = board.machine.Faults();
  ASSERT_EQ(faults.size(), sequence.MtrrWrites());
  EXPECT_NE(faults[0].find("no WBINVD since CR0.CD was set"), std::string::npos) << faults[0];
}

TEST(MtrrUpdateChecker, WriteAfterTheUpdateEndedReportsEveryFailedCondition) {
  Board board;
  sim::ProcessorBinding binding(board.machine.Bsp());
  RunUpdate({});
  cpu::WriteMsr(0x203, 0xF80000800);
  const auto faults = board.machine.Faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0],
            "processor 0: WRMSR 0xF80000800 to IA32_MTRR_PHYSMASK1 (0x203) outside the MTRR "
            "update sequence: interrupts enabled (RFLAGS.IF set); caches enabled (CR0.CD clear); "
            "global pages enabled (CR4.PGE set); MTRRs enabled (IA32_MTRR_DEF_TYPE.E set)");
  // The write itself happens: the checker reports, the processor does not refuse.
  EXPECT_EQ(board.machine.Bsp().Msr(0x203), 0xF80000800u);
}

TEST(MtrrUpdateChecker, DefaultTypeWrites) {
  // Inside a correct sequence (interrupts masked, CD set after a write-back, PGE clear):
  // clearing E and setting it again are allowed, changing the register while E stays set is
  // not.
  struct Case {
    uint64_t before, written;
    bool fault;
  } cases[] = {
      {0xC06, 0x406, false},  // clears E: the update starts
      {0x406, 0xC06, false},  // sets E again: the update ends
      {0x006, 0x000, false},  // E clear throughout
      {0xC06, 0xC00, true},   // new default type while enabled
      {0xC06, 0xC06, true},   // even rewriting the same value
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.before << " -> 0x" << c.written);
    Board board;
    board.machine.Bsp().SetMsr(sim::kMsrMtrrDefType, c.before);
    sim::ProcessorBinding binding(board.machine.Bsp());
    cpu::Cli();
    cpu::WriteCr0(cpu::ReadCr0() | kCd);
    cpu::Wbinvd();
    cpu::WriteCr4(cpu::ReadCr4() & ~kPge);
    cpu::WriteMsr(sim::kMsrMtrrDefType, c.written);
    const auto faults = board.machine.Faults();
    ASSERT_EQ(faults.size(), c.fault ? 1u : 0u);
    if (c.fault)
      EXPECT_NE(faults[0].find("IA32_MTRR_DEF_TYPE.E set"), std::string::npos) << faults[0];
  }
}

TEST(MtrrUpdateChecker, SwitchesOffAndOnPerProcessor) {
  Board board(/*check=*/true, /*processors=*/2);
  Sequence broken;
  broken.cli = false;

  board.checkers[0]->SetEnabled(false);
  {
    sim::ProcessorBinding binding(board.machine.Cpu(0));
    RunUpdate(broken);
  }
  EXPECT_TRUE(board.machine.Faults().empty());
  {
    sim::ProcessorBinding binding(board.machine.Cpu(1));  // still checked
    RunUpdate(broken);
  }
  EXPECT_EQ(board.machine.Faults().size(), broken.MtrrWrites());
  EXPECT_NE(board.machine.Faults()[0].find("processor 1:"), std::string::npos);

  board.checkers[0]->SetEnabled(true);
  {
    sim::ProcessorBinding binding(board.machine.Cpu(0));
    RunUpdate(broken);
  }
  EXPECT_EQ(board.machine.Faults().size(), 2 * broken.MtrrWrites());
  EXPECT_EQ(board.checkers[0]->Violations(), broken.MtrrWrites());
  EXPECT_EQ(board.checkers[1]->Violations(), broken.MtrrWrites());
}

TEST(MtrrUpdateChecker, OffByDescription) {
  Board board(/*check=*/false);
  sim::ProcessorBinding binding(board.machine.Bsp());
  Sequence broken;
  broken.disableMtrrs = false;
  RunUpdate(broken);
  EXPECT_TRUE(board.machine.Faults().empty());
  EXPECT_FALSE(board.checkers[0]->Enabled());
}

}  // namespace
