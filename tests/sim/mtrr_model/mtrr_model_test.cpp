// The MTRR processor model: which MSRs and CPUID leaves a description produces, and the
// checks the processor makes on every MTRR write.
#include "sim/machine/mtrr_model.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "driver/cpu/cpu.h"

namespace {

using sim::MtrrPair;
using sim::MtrrProcessorSpec;

// Each row builds a new machine, so the MSR count checked below reflects what one description
// defined and nothing left by an earlier row.
TEST(MtrrModel, DefinesTheMsrSetTheCapabilitiesDescribe) {
  struct Case {
    unsigned vcnt;
    bool fix, wc, cpuid;
    // The pair count sits in the low byte, fixed-register support adds 0x100 and write-combining
    // adds 0x400, so 10 pairs with both give 0x00A + 0x100 + 0x400 = 0x50A. The 0 in the row
    // without the CPUID feature is never compared, because the loop moves on before reading the
    // register.
    uint64_t cap;  // expected IA32_MTRRCAP
  } cases[] = {
      {10, true, true, true, 0x50A}, {8, true, false, true, 0x108}, {2, false, true, true, 0x402},
      {0, true, true, true, 0x500},  {40, true, true, true, 0x528}, {10, true, true, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "VCNT " << c.vcnt << " FIX " << c.fix << " WC " << c.wc
                                    << " CPUID " << c.cpuid);
    sim::Machine machine;
    sim::Processor &cpu = machine.Bsp();
    MtrrProcessorSpec spec;
    spec.VariableCount = c.vcnt;
    spec.FixedSupported = c.fix;
    spec.WriteCombiningSupported = c.wc;
    spec.CpuidMtrrFeature = c.cpuid;
    sim::ConfigureMtrrProcessor(cpu, spec);

    // The 2 stands for IA32_MTRRCAP and IA32_MTRR_DEF_TYPE, the 11 for the fixed registers, and
    // each variable pair takes a base and a mask: VCNT 10 with fixed registers gives 2 + 11 + 20 =
    // 33. Without the CPUID feature the processor must have no MSRs at all, whatever the other
    // fields ask for.
    const size_t expected = c.cpuid ? 2 + (c.fix ? 11 : 0) + 2 * c.vcnt : 0;
    EXPECT_EQ(cpu.Msrs().size(), expected);
    EXPECT_EQ(cpu.HasMsr(sim::kMsrMtrrCap), c.cpuid);
    EXPECT_EQ(cpu.HasMsr(sim::kMsrMtrrDefType), c.cpuid);
    // The checks after this expect registers to follow FIX and VCNT, which does not hold once the
    // CPUID feature is off.
    if (!c.cpuid) continue;
    EXPECT_EQ(cpu.Msr(sim::kMsrMtrrCap), c.cap);
    for (const auto &row : sim::kMtrrFixedRegisters)
      EXPECT_EQ(cpu.HasMsr(row.Msr), c.fix) << row.Name;
    // This is the mask of the last pair, for example 0x201 + 2 * 9 = 0x213 for VCNT 10. The guard
    // matters because the counts are unsigned and VCNT 0 would wrap; that row is covered by the
    // next check, which expects 0x200 to be absent.
    if (c.vcnt > 0) EXPECT_TRUE(cpu.HasMsr(0x201 + 2 * (c.vcnt - 1)));
    // (with 40 pairs the next number is the first fixed register)
    if (c.vcnt < sim::kMtrrMaxVariableCount) EXPECT_FALSE(cpu.HasMsr(0x200 + 2 * c.vcnt));
  }
}

TEST(MtrrModel, CpuidReportsFeatureAndAddressWidth) {
  struct Case {
    bool feature;
    uint32_t maxExtended;
    unsigned bits;
    // Bits 7:0 hold the physical width and bits 15:8 the linear width, so 0x3027 reads as 0x27 =
    // 39 physical and 0x30 = 48 linear bits.
    uint32_t leaf80000008Eax;  // expected
    // It differs from the requested width in the third row alone: 46 bits are asked for, but with
    // the highest extended leaf at 0x80000004 software cannot read them.
    unsigned processorBits;    // what the processor implements
  } cases[] = {
      {true, 0x80000008, 39, 0x3027, 39},
      {true, 0x80000008, 52, 0x3034, 52},
      {true, 0x80000004, 46, 0, 36},  // no address-size leaf: 36 bits
      {false, 0x80000008, 36, 0x3024, 36},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "max leaf 0x" << std::hex << c.maxExtended << std::dec << " bits " << c.bits);
    sim::Machine machine;
    sim::Processor &cpu = machine.Bsp();
    // Leaf 1 is filled before configuring so that the test can tell merging from replacing: the
    // MTRR feature is bit 12, and 0x1 becomes 0x1001 while EAX stays as set here.
    cpu.SetCpuid(1, {0x906EA, 0, 0, 0x1});  // FPU bit must survive
    MtrrProcessorSpec spec;
    spec.CpuidMtrrFeature = c.feature;
    spec.MaxExtendedLeaf = c.maxExtended;
    spec.PhysicalAddressBits = c.bits;
    sim::ConfigureMtrrProcessor(cpu, spec);

    EXPECT_EQ(cpu.Cpuid(1).Edx, c.feature ? 0x1001u : 0x1u);
    EXPECT_EQ(cpu.Cpuid(1).Eax, 0x906EAu);
    EXPECT_GE(cpu.Cpuid(0).Eax, 1u);
    EXPECT_EQ(cpu.Cpuid(0x80000000).Eax, c.maxExtended);
    EXPECT_EQ(cpu.Cpuid(0x80000008).Eax, c.leaf80000008Eax);
    EXPECT_EQ(sim::MtrrAddressBits(spec), c.processorBits);
    // The capture is given the processor and not the description, so this shows that the width
    // read back from CPUID agrees with the one computed from the spec.
    EXPECT_EQ(sim::CaptureMtrrRegisters(cpu).AddressBits, c.processorBits);
  }
}

TEST(MtrrModel, InitialValuesAreLoadedAndCaptured) {
  sim::Machine machine;
  MtrrProcessorSpec spec;
  spec.VariableCount = 4;
  spec.PhysicalAddressBits = 39;
  // Bits 11 and 10 enable the MTRRs and the fixed ranges; the type in the low bits is 0,
  // uncachable.
  spec.DefType = 0xC00;
  spec.Fixed[0] = 0x0606060606060606;
  spec.Fixed[10] = 0x0505050505050505;
  // Two pairs are given for a VCNT of 4. In a mask, 0x800 is the valid bit and the address bits
  // give the size, so on 39 bits the first pair is write-back for [0, 2 GiB) and the second for [4
  // GiB, 8 GiB).
  spec.Variable = {{0x6, 0x7F80000800}, {0x100000006, 0x7F00000800}};
  sim::ConfigureMtrrProcessor(machine.Bsp(), spec);

  const sim::MtrrRegisterImage image = sim::CaptureMtrrRegisters(machine.Bsp());
  EXPECT_TRUE(image.CpuidMtrrFeature);
  EXPECT_TRUE(image.HasCap);
  EXPECT_EQ(image.VariableCount(), 4u);
  EXPECT_EQ(image.AddressBits, 39u);
  EXPECT_EQ(image.DefType, 0xC00u);
  EXPECT_EQ(image.Fixed, spec.Fixed);
  // Pairs the description leaves out must still exist and read as zero.
  const std::vector<MtrrPair> pairs = {spec.Variable[0], spec.Variable[1], {}, {}};
  EXPECT_EQ(image.Variable, pairs);
  EXPECT_TRUE(machine.Faults().empty());
}

TEST(MtrrModel, RejectsDescriptionsNoProcessorHas) {
  struct Case {
    const char *what;
    void (*edit)(MtrrProcessorSpec &);
    // Part of the expected exception text, so that a row passes only if it was refused for its own
    // reason.
    const char *message;
  } cases[] = {
      {"VCNT 41", [](MtrrProcessorSpec &s) { s.VariableCount = 41; }, "VCNT 41"},
      {"31 bits", [](MtrrProcessorSpec &s) { s.PhysicalAddressBits = 31; }, "width 31"},
      {"53 bits", [](MtrrProcessorSpec &s) { s.PhysicalAddressBits = 53; }, "width 53"},
      {"too many pairs",
       [](MtrrProcessorSpec &s) {
         // Both pairs are well formed, which leaves their number as the thing to refuse.
         s.VariableCount = 1;
         s.Variable = {{6, 0xF80000800}, {6, 0xF80000800}};
       },
       "2 initial variable pairs for VCNT 1"},
      {"bad default type", [](MtrrProcessorSpec &s) { s.DefType = 0xC07; }, "IA32_MTRR_DEF_TYPE"},
      {"base beyond width",
       [](MtrrProcessorSpec &s) {
         // The base has bit 36 set, so this row depends on the default width being no more than 36
         // bits.
         s.Variable = {{0x1000000006, 0}};
       },
       "IA32_MTRR_PHYSBASE0"},
      {"fixed without FIX",
       [](MtrrProcessorSpec &s) {
         // The nonzero value is what matters: a description with FIX off and the fixed values left
         // at their defaults is accepted, as the first test shows.
         s.FixedSupported = false;
         s.Fixed[2] = 0x0606060606060606;
       },
       "IA32_MTRR_FIX16K_A0000"},
  };
  for (const auto &c : cases) {
    sim::Machine machine;
    MtrrProcessorSpec spec;
    c.edit(spec);
    try {
      sim::ConfigureMtrrProcessor(machine.Bsp(), spec);
      // Reached only when configuring returns normally, since a throw goes straight to the
      // handler.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

class MtrrWrites : public testing::Test {
 protected:
  void Configure(bool writeCombining, unsigned bits) {
    spec_.VariableCount = 2;
    spec_.WriteCombiningSupported = writeCombining;
    spec_.PhysicalAddressBits = bits;
    spec_.CheckUpdates = false;  // only the processor's own checks here
    sim::ConfigureMtrrProcessor(machine_.Bsp(), spec_);
  }

  sim::Machine machine_;
  MtrrProcessorSpec spec_;
  // The binding directs cpu::ReadMsr and cpu::WriteMsr to this processor. It must stay declared
  // after machine_, because members are built in declaration order and destroyed in reverse.
  sim::ProcessorBinding binding_{machine_.Bsp()};
};

TEST_F(MtrrWrites, MtrrCapIsReadOnly) {
  Configure(true, 36);
  const uint64_t cap = cpu::ReadMsr(sim::kMsrMtrrCap);
  // The value claims 31 pairs where the processor has 2, so a write that got through would show in
  // the read that follows.
  cpu::WriteMsr(sim::kMsrMtrrCap, 0x51F);
  EXPECT_EQ(cpu::ReadMsr(sim::kMsrMtrrCap), cap);
  const auto faults = machine_.Faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0],
            "processor 0: WRMSR 0x51F to IA32_MTRRCAP (0xFE) raises #GP: "
            "the register is read-only");
}

TEST_F(MtrrWrites, MsrsTheProcessorLacksFault) {
  // Configure leaves this field alone, so it has to be changed before the call to take effect.
  spec_.FixedSupported = false;
  Configure(true, 36);
  cpu::WriteMsr(0x204, 0x6);  // pair 2 of a processor with VCNT 2
  cpu::ReadMsr(0x250);        // no fixed registers
  const auto faults = machine_.Faults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_NE(faults[0].find("MSR 0x204 it does not have"), std::string::npos) << faults[0];
  EXPECT_NE(faults[1].find("MSR 0x250 it does not have"), std::string::npos) << faults[1];
}

TEST_F(MtrrWrites, ReservedBitsAndInvalidTypesRaiseGp) {
  struct Case {
    uint32_t msr;
    uint64_t value;
    bool wc;
    unsigned bits;
    // The wording separates types that are never valid (2, 3, 7 and above) from type 1,
    // write-combining, which is refused only when the processor lacks it. Reserved address bits
    // follow the width: 0x1000000006 sets bit 36, which is an error with 36 bits and fine with 39.
    // Fixed registers are checked byte by byte, byte 0 being the lowest.
    const char *problem;  // empty: the write is fine
  } cases[] = {
      {0x2FF, 0xC06, true, 36, ""},
      {0x2FF, 0x1C06, true, 36, "reserved bits 0x1000 set"},
      {0x2FF, 0xC0E, true, 36, "reserved bits 0x8 set"},
      {0x2FF, 0xC02, true, 36, "memory type 0x02 in bits 2:0 is invalid"},
      {0x2FF, 0xC03, true, 36, "memory type 0x03 in bits 2:0 is invalid"},
      {0x2FF, 0xC07, true, 36, "memory type 0x07 in bits 2:0 is invalid"},
      {0x2FF, 0xC01, false, 36, "memory type 0x01 in bits 2:0 is not supported"},
      {0x2FF, 0xC01, true, 36, ""},
      {0x250, 0x0606060606060606, true, 36, ""},
      {0x250, 0x0001040500060606, true, 36, ""},
      {0x26F, 0x0606060606060206, true, 36, "memory type 0x02 in byte 1 is invalid"},
      {0x259, 0x0706060606060606, true, 36, "memory type 0x07 in byte 7 is invalid"},
      {0x268, 0x0000000000000800, true, 36, "memory type 0x08 in byte 1 is invalid"},
      {0x268, 0x0000000000000100, false, 36, "memory type 0x01 in byte 1 is not supported"},
      {0x200, 0xFFFFFF006, true, 36, ""},
      {0x200, 0x1000000006, true, 36, "reserved bits 0x1000000000 set"},
      {0x200, 0x1000000006, true, 39, ""},
      {0x200, 0x8000000006, true, 39, "reserved bits 0x8000000000 set"},
      {0x202, 0x106, true, 36, "reserved bits 0x100 set"},
      {0x202, 0x3, true, 36, "memory type 0x03 in bits 7:0 is invalid"},
      {0x202, 0x7, true, 36, "memory type 0x07 in bits 7:0 is invalid"},
      {0x202, 0x10, true, 36, "memory type 0x10 in bits 7:0 is invalid"},
      {0x201, 0xF80000800, true, 36, ""},
      {0x201, 0x0, true, 36, ""},
      {0x201, 0x1F80000800, true, 36, "reserved bits 0x1000000000 set"},
      {0x203, 0xF80000801, true, 36, "reserved bits 0x1 set"},
      {0x203, 0x7F80000800, true, 39, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "MSR 0x" << std::hex << c.msr << " value 0x" << c.value
                                    << std::dec << " WC " << c.wc << " bits " << c.bits);
    // A local machine replaces the fixture's so that registers and the fault list start afresh for
    // each row.
    sim::Machine machine;
    MtrrProcessorSpec spec;
    spec.VariableCount = 2;
    spec.WriteCombiningSupported = c.wc;
    spec.PhysicalAddressBits = c.bits;
    spec.CheckUpdates = false;
    sim::ConfigureMtrrProcessor(machine.Bsp(), spec);
    // The fixture's binding names a different machine, so the writes below need this one for the
    // length of the row.
    sim::ProcessorBinding binding(machine.Bsp());
    const uint64_t before = machine.Bsp().Msr(c.msr);

    cpu::WriteMsr(c.msr, c.value);

    const auto faults = machine.Faults();
    if (*c.problem == '\0') {
      // The streamed front() is evaluated only if the expectation fails, and then the list has an
      // entry.
      EXPECT_TRUE(faults.empty()) << faults.front();
      EXPECT_EQ(machine.Bsp().Msr(c.msr), c.value);
      continue;
    }
    EXPECT_EQ(machine.Bsp().Msr(c.msr), before) << "a refused write must not change the MSR";
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("processor 0"), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find(sim::MtrrMsrName(c.msr)), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find(c.problem), std::string::npos) << faults[0];
  }
}

TEST_F(MtrrWrites, EveryProblemOfOneWriteIsNamed) {
  Configure(true, 36);
  // Bit 36 gives 0x1000000000 and bits 11:8 give 0xF00, reported together as 0x1000000F00. One
  // refused write makes one fault, with its problems joined by a semicolon.
  cpu::WriteMsr(0x200, 0x1000000F07);  // above the width, bits 11:8 and type 7
  const auto faults = machine_.Faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(
      faults[0].find("reserved bits 0x1000000F00 set; memory type 0x07 in bits 7:0 is invalid"),
      std::string::npos)
      << faults[0];
}

TEST(MtrrModel, NamesEveryMtrr) {
  EXPECT_EQ(sim::MtrrMsrName(0xFE), "IA32_MTRRCAP");
  EXPECT_EQ(sim::MtrrMsrName(0x2FF), "IA32_MTRR_DEF_TYPE");
  EXPECT_EQ(sim::MtrrMsrName(0x258), "IA32_MTRR_FIX16K_80000");
  // Fixed 4K registers start at 0x268 for C0000 and cover 0x8000 bytes each, so 0x26D is C0000 + 5
  // * 0x8000 = E8000.
  EXPECT_EQ(sim::MtrrMsrName(0x26D), "IA32_MTRR_FIX4K_E8000");
  EXPECT_EQ(sim::MtrrMsrName(0x200), "IA32_MTRR_PHYSBASE0");
  // In the variable block an even number is a base and an odd one a mask: 0x213 - 0x200 = 19,
  // which is the mask of pair 9.
  EXPECT_EQ(sim::MtrrMsrName(0x213), "IA32_MTRR_PHYSMASK9");
  EXPECT_EQ(sim::MtrrMsrName(0x24F), "IA32_MTRR_PHYSMASK39");
  // A number that is not an MTRR gives an empty name, not an error.
  EXPECT_EQ(sim::MtrrMsrName(0x1B), "");
}

}  // namespace
