/*
 * Gives a simulated processor its MTRRs and checks how the driver programs them.
 * ConfigureMtrrProcessor validates a description, publishes it through CPUID and MSRs, and hooks
 * callbacks into the processor. On an MTRR write the guard first rejects values that would raise
 * #GP; a write that passes reaches the checker, which tests the processor's state against the
 * update conditions. The checker also follows CR0, CR3, CR4 and interrupt changes to judge the
 * steps after the writes. Violations are counted and recorded as machine faults, but do not stop
 * the write. CaptureMtrrRegisters copies the resulting registers for later comparison.
 */
#include "sim/machine/mtrr_model.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint64_t kCr0Cd = 1ull << 30;
constexpr uint64_t kCr0Nw = 1ull << 29;
constexpr uint64_t kCr4Pge = 1ull << 7;
constexpr uint64_t kRflagsIf = 1ull << 9;

constexpr uint32_t kCpuidExtendedMax = 0x80000000;
constexpr uint32_t kCpuidAddressSizes = 0x80000008;
constexpr unsigned kDefaultAddressBits = 36;  // without CPUID leaf 80000008H

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// "IA32_MTRR_PHYSBASE3 (0x206)"
std::string MsrLabel(uint32_t msr) {
  const std::string name = MtrrMsrName(msr);
  return name.empty() ? "MSR " + HexText(msr) : name + " (" + HexText(msr) + ")";
}

// Returns null for an MSR outside the fixed-range table, so callers also use it as a membership
// test.
const MtrrFixedRegister *FindFixed(uint32_t msr) {
  for (const auto &row : kMtrrFixedRegisters)
    if (row.Msr == msr) return &row;
  return nullptr;
}

// Covers as many pairs as the model allows, not as many as one processor has; IsMtrrOf applies the
// processor's own count.
bool IsVariable(uint32_t msr) {
  return msr >= MtrrPhysBaseMsr(0) && msr < MtrrPhysBaseMsr(kMtrrMaxVariableCount);
}

bool ValidType(const MtrrProcessorSpec &spec, uint64_t type) {
  switch (type) {
    case 0:  // UC
    case 4:  // WT
    case 5:  // WP
    case 6:  // WB
      return true;
    case 1:  // WC
      return spec.WriteCombiningSupported;
    default:
      return false;
  }
}

// Bits at and above the address width.
uint64_t AboveWidth(const MtrrProcessorSpec &spec) {
  // For a width of 36 this is 0xFFFFFFF000000000. The shift needs a width below 64, which
  // ValidateSpec ensures by accepting only 32 to 52.
  return ~0ull << MtrrAddressBits(spec);
}

void AddProblem(std::string &problems, const std::string &text) {
  if (!problems.empty()) problems += "; ";
  problems += text;
}

void CheckReserved(std::string &problems, uint64_t value, uint64_t reserved) {
  // Names just the offending bits: value 0x80000506 checked against 0xF00 reports 0x500.
  if (value & reserved) AddProblem(problems, "reserved bits " + HexText(value & reserved) + " set");
}

void CheckType(std::string &problems, const MtrrProcessorSpec &spec, uint64_t type,
               const char *where) {
  if (ValidType(spec, type)) return;
  char text[80];
  std::snprintf(text, sizeof text, "memory type 0x%02X in %s is %s", unsigned(type), where,
                type == 1 ? "not supported (IA32_MTRRCAP.WC clear)" : "invalid");
  AddProblem(problems, text);
}

uint64_t CapValue(const MtrrProcessorSpec &spec) {
  // The count is ORed in unshifted as the low field of the register, so it relies on ValidateSpec
  // having bounded it.
  return spec.VariableCount | (spec.FixedSupported ? kMtrrCapFix : 0) |
         (spec.WriteCombiningSupported ? kMtrrCapWc : 0);
}

void ValidateSpec(const MtrrProcessorSpec &spec) {
  auto fail = [](const std::string &what) {
    throw std::invalid_argument("MTRR processor: " + what);
  };
  // The count and the width are checked first because the value checks further down shift by the
  // address width.
  if (spec.VariableCount > kMtrrMaxVariableCount)
    fail("VCNT " + std::to_string(spec.VariableCount) + " is above " +
         std::to_string(kMtrrMaxVariableCount));
  if (spec.PhysicalAddressBits < 32 || spec.PhysicalAddressBits > 52)
    fail("physical address width " + std::to_string(spec.PhysicalAddressBits) +
         " is outside 32..52");
  // Without the CPUID feature no MTRR is defined at all, so the initial values are not examined.
  if (!spec.CpuidMtrrFeature) return;
  if (spec.Variable.size() > spec.VariableCount)
    fail(std::to_string(spec.Variable.size()) + " initial variable pairs for VCNT " +
         std::to_string(spec.VariableCount));
  auto check = [&](uint32_t msr, uint64_t value) {
    const std::string problem = MtrrWriteProblem(spec, msr, value);
    if (!problem.empty()) fail("initial " + MsrLabel(msr) + " " + HexText(value) + ": " + problem);
  };
  // Initial values go through the same test as driver writes, so a processor cannot start with
  // contents that it would refuse from WRMSR.
  check(kMsrMtrrDefType, spec.DefType);
  for (size_t k = 0; k < kMtrrFixedRegisters.size(); ++k) {
    if (!spec.FixedSupported) {
      // Zero counts as not given; only a nonzero value contradicts a processor without fixed
      // registers.
      if (spec.Fixed[k] != 0)
        fail("initial " + MsrLabel(kMtrrFixedRegisters[k].Msr) +
             " given, but the processor has no fixed registers (FIX clear)");
      continue;
    }
    check(kMtrrFixedRegisters[k].Msr, spec.Fixed[k]);
  }
  for (size_t n = 0; n < spec.Variable.size(); ++n) {
    check(MtrrPhysBaseMsr(unsigned(n)), spec.Variable[n].Base);
    check(MtrrPhysMaskMsr(unsigned(n)), spec.Variable[n].Mask);
  }
}

void SetCpuidLeaves(Processor &cpu, const MtrrProcessorSpec &spec) {
  // Each leaf is read, changed and written back, so bits that a scenario set earlier survive. Leaf
  // 0 is raised to at least 1 because the feature bit is in leaf 1.
  CpuidLeafValue basic = cpu.Cpuid(0);
  if (basic.Eax < 1) basic.Eax = 1;
  cpu.SetCpuid(0, basic);

  CpuidLeafValue features = cpu.Cpuid(1);
  features.Edx = spec.CpuidMtrrFeature ? features.Edx | kCpuidMtrrFeatureBit
                                       : features.Edx & ~kCpuidMtrrFeatureBit;
  cpu.SetCpuid(1, features);

  CpuidLeafValue extended = cpu.Cpuid(kCpuidExtendedMax);
  extended.Eax = spec.MaxExtendedLeaf;
  cpu.SetCpuid(kCpuidExtendedMax, extended);

  if (spec.MaxExtendedLeaf >= kCpuidAddressSizes) {
    CpuidLeafValue sizes = cpu.Cpuid(kCpuidAddressSizes);
    const uint32_t linear = (sizes.Eax >> 8) & 0xFF;
    // Bits 7:0 carry the physical width and bits 15:8 the linear width, which is kept if already
    // set and is otherwise 48. An empty leaf with a physical width of 36 becomes 0x3024.
    sizes.Eax =
        (sizes.Eax & ~0xFFFFu) | ((linear != 0 ? linear : 48) << 8) | spec.PhysicalAddressBits;
    cpu.SetCpuid(kCpuidAddressSizes, sizes);
  } else {
    // Beyond the highest leaf: nothing to find there.
    cpu.SetCpuid(kCpuidAddressSizes, {});
  }
}

void DefineMtrrMsrs(Processor &cpu, const MtrrProcessorSpec &spec) {
  cpu.DefineMsr(kMsrMtrrCap, CapValue(spec));
  cpu.DefineMsr(kMsrMtrrDefType, spec.DefType);
  if (spec.FixedSupported)
    for (size_t k = 0; k < kMtrrFixedRegisters.size(); ++k)
      cpu.DefineMsr(kMtrrFixedRegisters[k].Msr, spec.Fixed[k]);
  for (unsigned n = 0; n < spec.VariableCount; ++n) {
    // Pairs beyond the given list still exist on the processor, so they are defined with a default
    // MtrrPair; otherwise the driver would fault on reaching them.
    const MtrrPair pair = n < spec.Variable.size() ? spec.Variable[n] : MtrrPair{};
    cpu.DefineMsr(MtrrPhysBaseMsr(n), pair.Base);
    cpu.DefineMsr(MtrrPhysMaskMsr(n), pair.Mask);
  }
}

bool IsMtrrOf(const MtrrProcessorSpec &spec, uint32_t msr) {
  if (msr == kMsrMtrrDefType) return true;
  if (FindFixed(msr) != nullptr) return spec.FixedSupported;
  // Each pair takes two MSRs, so with 8 pairs the range is 0x200 to 0x20F. IA32_MTRRCAP is not
  // included; the guard treats it separately.
  return msr >= MtrrPhysBaseMsr(0) && msr < MtrrPhysBaseMsr(spec.VariableCount);
}

// The write checks of the processor: IA32_MTRRCAP is read-only, and reserved bits or invalid
// types in an MTRR write raise #GP.
bool GuardMtrrWrite(const MtrrProcessorSpec &spec, Processor &cpu, uint32_t msr, uint64_t value) {
  std::string problem;
  if (msr == kMsrMtrrCap)
    problem = "the register is read-only";
  else if (IsMtrrOf(spec, msr))
    problem = MtrrWriteProblem(spec, msr, value);
  // MSRs that are not MTRRs of this processor also get here with no problem text, so the guard
  // lets them through.
  if (problem.empty()) return true;
  char head[96];
  std::snprintf(head, sizeof head, "processor %u: WRMSR 0x%llX to ", cpu.Index(),
                static_cast<unsigned long long>(value));
  cpu.Owner().Fault(head + MsrLabel(msr) + " raises #GP: " + problem);
  return false;
}

// One MTRR write about to happen, as the update-sequence conditions see it.
struct PendingWrite {
  const MtrrUpdateChecker &Checker;
  const Processor &Cpu;
  uint32_t Msr;
  uint64_t OldValue, NewValue;
};

bool InterruptsEnabled(const PendingWrite &w) {
  return (w.Cpu.rflags & kRflagsIf) != 0;
}
bool CachesEnabled(const PendingWrite &w) {
  return (w.Cpu.cr0 & kCr0Cd) == 0;
}
bool NotWriteThroughSet(const PendingWrite &w) {
  return (w.Cpu.cr0 & kCr0Nw) != 0;
}
bool CachesNotWrittenBack(const PendingWrite &w) {
  // Looks for the write-back only while CD is set. With CD clear, CachesEnabled already fails, and
  // one mistake would otherwise be reported twice.
  return (w.Cpu.cr0 & kCr0Cd) != 0 && !w.Checker.CachesWrittenBack(w.Cpu);
}
bool GlobalPagesEnabled(const PendingWrite &w) {
  return (w.Cpu.cr4 & kCr4Pge) != 0;
}
bool MtrrsEnabled(const PendingWrite &w) {
  // The other MTRRs are judged by the E bit now in force. A write to the default type register is
  // judged by its own old and new values: clearing E, setting it again, or writing with E clear
  // throughout passes, and only set to set fails.
  if (w.Msr != kMsrMtrrDefType) return (w.Cpu.Msr(kMsrMtrrDefType) & kMtrrDefTypeE) != 0;
  // Clearing E starts the update and setting it again ends it; a write that keeps E set
  // changes the registers while they are in use.
  return (w.OldValue & kMtrrDefTypeE) != 0 && (w.NewValue & kMtrrDefTypeE) != 0;
}

// The update-sequence conditions, checked in this order for every MTRR write.
struct UpdateCondition {
  const char *Failure;
  bool (*Fails)(const PendingWrite &);
};
constexpr UpdateCondition kUpdateConditions[] = {
    {"interrupts enabled (RFLAGS.IF set)", InterruptsEnabled},
    {"caches enabled (CR0.CD clear)", CachesEnabled},
    {"not-write-through set (CR0.NW set)", NotWriteThroughSet},
    {"caches not written back (no WBINVD since CR0.CD was set)", CachesNotWrittenBack},
    {"global pages enabled (CR4.PGE set)", GlobalPagesEnabled},
    {"MTRRs enabled (IA32_MTRR_DEF_TYPE.E set)", MtrrsEnabled},
};

}  // namespace

unsigned MtrrAddressBits(const MtrrProcessorSpec &spec) {
  // A driver that cannot find leaf 80000008H has to assume 36 bits, so the reserved-bit checks use
  // 36 then too, whatever width the description gives.
  return spec.MaxExtendedLeaf >= kCpuidAddressSizes ? spec.PhysicalAddressBits
                                                    : kDefaultAddressBits;
}

std::string MtrrMsrName(uint32_t msr) {
  if (msr == kMsrMtrrCap) return "IA32_MTRRCAP";
  if (msr == kMsrMtrrDefType) return "IA32_MTRR_DEF_TYPE";
  if (const MtrrFixedRegister *row = FindFixed(msr)) return row->Name;
  if (IsVariable(msr)) {
    // Base and mask alternate, with masks at odd numbers: 0x207 is offset 7, so pair 3 and
    // PHYSMASK3.
    const unsigned n = (msr - kMsrMtrrPhysBase0) / 2;
    return ((msr & 1) ? "IA32_MTRR_PHYSMASK" : "IA32_MTRR_PHYSBASE") + std::to_string(n);
  }
  return {};
}

// Collects all problems of a value instead of stopping at the first, and returns empty if the
// write is acceptable. An MSR that is none of the kinds below also gives empty, so the caller must
// first decide whether the register exists.
std::string MtrrWriteProblem(const MtrrProcessorSpec &spec, uint32_t msr, uint64_t value) {
  std::string problems;
  if (msr == kMsrMtrrDefType) {
    CheckReserved(problems, value, ~(kMtrrDefTypeTypeMask | kMtrrDefTypeFe | kMtrrDefTypeE));
    CheckType(problems, spec, value & kMtrrDefTypeTypeMask, "bits 2:0");
  } else if (FindFixed(msr) != nullptr) {
    // A fixed register holds one memory type per byte, and each is checked so that the message can
    // name the wrong lanes.
    for (unsigned byte = 0; byte < kMtrrFixedLanes; ++byte) {
      const std::string where = "byte " + std::to_string(byte);
      CheckType(problems, spec, (value >> (8 * byte)) & kMtrrTypeFieldMask, where.c_str());
    }
  } else if (IsVariable(msr) && (msr & 1) == 0) {
    // 0xF00 covers bits 11:8, which lie between the type field and the base address.
    CheckReserved(problems, value, AboveWidth(spec) | 0xF00);
    CheckType(problems, spec, value & kMtrrTypeFieldMask, "bits 7:0");
  } else if (IsVariable(msr)) {
    // 0x7FF covers bits 10:0 only; bit 11 is the valid flag of the pair and may be set.
    CheckReserved(problems, value, AboveWidth(spec) | 0x7FF);
  }
  return problems;
}

std::string MtrrUpdateChecker::FailedConditions(const Processor &cpu, uint32_t msr,
                                                uint64_t oldValue, uint64_t newValue) const {
  std::string failed;
  const PendingWrite write{*this, cpu, msr, oldValue, newValue};
  // All conditions are evaluated, so one message lists everything wrong at this write, in table
  // order.
  for (const auto &condition : kUpdateConditions)
    if (condition.Fails(write)) AddProblem(failed, condition.Failure);
  return failed;
}

void MtrrUpdateChecker::Report(Processor &cpu, const std::string &what) {
  violations_.fetch_add(1, std::memory_order_relaxed);
  cpu.Owner().Fault("processor " + std::to_string(cpu.Index()) + ": " + what);
}

void MtrrUpdateChecker::OnCr0Write(Processor &cpu, uint64_t oldValue, uint64_t newValue) {
  // Only a change of CD from clear to set begins an update. Resetting order_ drops what is left of
  // an earlier update that was not finished.
  if ((oldValue & kCr0Cd) == 0 && (newValue & kCr0Cd) != 0) {
    MarkCachesDisabled(cpu);
    order_ = {};  // an update begins
    return;
  }
  // Goes on only if CD changes from set to clear after at least one MTRR write; turning caches off
  // and on without touching MTRRs needs no CR3 reload.
  if ((oldValue & kCr0Cd) == 0 || (newValue & kCr0Cd) != 0 || !order_.MtrrsWritten) return;
  if (Enabled() && !order_.Cr3SinceLastWrite)
    Report(cpu,
           "caches enabled again after the MTRR writes without a CR3 reload (the TLB "
           "still holds translations made under the old memory types)");
  order_.CachesBackOn = true;
}

void MtrrUpdateChecker::OnControlWrite(Processor &cpu, Processor::ControlWrite what,
                                       uint64_t oldValue, uint64_t newValue) {
  using W = Processor::ControlWrite;
  // Control writes before the first MTRR write belong to the preparation, such as clearing
  // CR4.PGE, and must not count as the closing steps.
  if (!order_.MtrrsWritten) return;
  if (what == W::Cr3) order_.Cr3SinceLastWrite = true;
  if (what == W::Cr4) order_.Cr4Restored = true;
  // Computed for any kind of write, but bit 9 is the interrupt flag only if the values are RFLAGS,
  // so the next line tests the kind as well.
  const bool interruptsOn = (oldValue & kRflagsIf) == 0 && (newValue & kRflagsIf) != 0;
  if (what != W::InterruptFlag || !interruptsOn) return;
  if (Enabled() && !order_.Cr4Restored)
    Report(cpu, "interrupts enabled after an MTRR update before CR4 was restored");
  order_ = {};  // the update is over
}

void MtrrUpdateChecker::OnMtrrWrite(Processor &cpu, uint32_t msr, uint64_t oldValue,
                                    uint64_t newValue) {
  // Recorded even when checking is off. Each further MTRR write clears both flags, so the CR3
  // reload and the CR4 restore must follow the last write, not just the first.
  order_.MtrrsWritten = true;
  order_.Cr3SinceLastWrite = false;
  order_.Cr4Restored = false;
  const bool variable = IsVariable(msr);
  const unsigned pair = variable ? (msr - MtrrPhysBaseMsr(0)) / 2 : 0;
  // One bit per pair: a write to 0x206 is pair 3 and sets 0x8, which the mask write to 0x207 looks
  // for below.
  if (variable && (msr & 1) == 0) order_.BasesWritten |= 1ull << pair;
  if (!Enabled()) return;
  const std::string failed = FailedConditions(cpu, msr, oldValue, newValue);
  // The Base-before-Mask order is judged only if the general conditions hold, so a single write
  // adds at most one violation.
  if (failed.empty()) {
    if (variable && (msr & 1) != 0 && (order_.BasesWritten & (1ull << pair)) == 0)
      Report(cpu, "WRMSR to " + MtrrMsrName(msr) + " before IA32_MTRR_PHYSBASE" +
                      std::to_string(pair) + " in this update (a pair is written Base, then Mask)");
    return;
  }
  // Counts directly instead of calling Report, because this message has its own form with the
  // value and the register.
  violations_.fetch_add(1, std::memory_order_relaxed);
  char head[96];
  std::snprintf(head, sizeof head, "processor %u: WRMSR 0x%llX to ", cpu.Index(),
                static_cast<unsigned long long>(newValue));
  cpu.Owner().Fault(head + MsrLabel(msr) + " outside the MTRR update sequence: " + failed);
}

std::shared_ptr<MtrrUpdateChecker> ConfigureMtrrProcessor(Processor &cpu,
                                                          const MtrrProcessorSpec &spec) {
  // Comes first because it throws on a bad description, and then the processor is still unchanged.
  ValidateSpec(spec);
  SetCpuidLeaves(cpu, spec);
  // Every call makes a new checker, so its order state follows a single processor. Without the
  // MTRR feature it is returned with no hooks attached.
  auto checker = std::make_shared<MtrrUpdateChecker>(spec.CheckUpdates);
  if (!spec.CpuidMtrrFeature) return checker;

  // Defined before the hooks are added; DefineMsr would bypass them in any case, so the initial
  // values are not taken for driver writes.
  DefineMtrrMsrs(cpu, spec);
  // Caches count as written back only after a WBINVD from now on.
  checker->MarkCachesDisabled(cpu);
  // The description is captured by value, so the caller's object need not outlive this call. The
  // checker is shared between the callbacks and the caller.
  cpu.AddMsrWriteGuard([spec](Processor &p, uint32_t msr, uint64_t, uint64_t value) {
    return GuardMtrrWrite(spec, p, msr, value);
  });
  cpu.AddMsrWriteObserver(
      [spec, checker](Processor &p, uint32_t msr, uint64_t oldValue, uint64_t newValue) {
        // The observer sees all WRMSRs, so other registers are filtered out here. Writes refused
        // by the guard do not arrive.
        if (IsMtrrOf(spec, msr)) checker->OnMtrrWrite(p, msr, oldValue, newValue);
      });
  cpu.AddCr0WriteObserver([checker](Processor &p, uint64_t oldValue, uint64_t newValue) {
    checker->OnCr0Write(p, oldValue, newValue);
  });
  cpu.AddControlWriteObserver(
      [checker](Processor &p, Processor::ControlWrite what, uint64_t oldValue, uint64_t newValue) {
        checker->OnControlWrite(p, what, oldValue, newValue);
      });
  return checker;
}

// Reads through Msr and HasMsr, so a capture spends no simulated time and raises no faults even on
// a processor without MTRRs.
MtrrRegisterImage CaptureMtrrRegisters(const Processor &cpu) {
  MtrrRegisterImage image;
  image.Processor = cpu.Index();
  image.CpuidMtrrFeature = (cpu.Cpuid(1).Edx & kCpuidMtrrFeatureBit) != 0;
  // The width is taken from CPUID, as a driver would find it; without the leaf the image keeps its
  // default.
  if (cpu.Cpuid(kCpuidExtendedMax).Eax >= kCpuidAddressSizes)
    image.AddressBits = cpu.Cpuid(kCpuidAddressSizes).Eax & 0xFF;
  image.HasCap = cpu.HasMsr(kMsrMtrrCap);
  image.Cap = cpu.Msr(kMsrMtrrCap);
  image.DefType = cpu.Msr(kMsrMtrrDefType);
  // Needs both the capability bit and the register itself, so a processor that only claims fixed
  // registers is not shown as having them.
  image.HasFixed = (image.Cap & kMtrrCapFix) != 0 && cpu.HasMsr(kMtrrFixedRegisters[0].Msr);
  if (image.HasFixed)
    for (size_t k = 0; k < kMtrrFixedRegisters.size(); ++k)
      image.Fixed[k] = cpu.Msr(kMtrrFixedRegisters[k].Msr);
  for (unsigned n = 0; n < image.VariableCount(); ++n) {
    const uint32_t base = MtrrPhysBaseMsr(n), mask = MtrrPhysMaskMsr(n);
    // Stops at the first missing pair instead of skipping it, so that an index in Variable remains
    // the pair number.
    if (!cpu.HasMsr(base) || !cpu.HasMsr(mask)) break;
    image.Variable.push_back({cpu.Msr(base), cpu.Msr(mask)});
  }
  return image;
}

// Images are in processor order. The MSR maps are read without a lock, so call this when no
// processor thread is writing its MSRs.
std::vector<MtrrRegisterImage> CaptureMtrrRegisters(Machine &machine) {
  std::vector<MtrrRegisterImage> images;
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i)
    images.push_back(CaptureMtrrRegisters(machine.Cpu(i)));
  return images;
}

}  // namespace sim
