// MTRR-capable x86-64 processors: the CPUID leaves that announce the MTRRs and the address
// width, the MTRR MSR set with the checks the processor makes on every write (a write the
// processor would refuse with #GP is reported as a driver fault and has no effect), and an
// update checker that reports every MTRR write made outside the architecture's update
// sequence.
//
// Everything here acts on one Processor and runs on the thread bound to it; only the
// checker's switch and counter may be used from other threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

constexpr uint32_t kMsrMtrrCap = 0xFE;
constexpr uint32_t kMsrMtrrDefType = 0x2FF;
constexpr uint32_t kMsrMtrrPhysBase0 = 0x200;  // IA32_MTRR_PHYSBASEn = 0x200 + 2n
constexpr uint32_t kMsrMtrrPhysMask0 = 0x201;  // IA32_MTRR_PHYSMASKn = 0x201 + 2n
constexpr uint32_t MtrrPhysBaseMsr(unsigned n) {
  return kMsrMtrrPhysBase0 + 2 * n;
}
constexpr uint32_t MtrrPhysMaskMsr(unsigned n) {
  return kMsrMtrrPhysMask0 + 2 * n;
}

// IA32_MTRRCAP fields.
constexpr uint64_t kMtrrCapVcntMask = 0xFF;
constexpr uint64_t kMtrrCapFix = 1ull << 8;
constexpr uint64_t kMtrrCapWc = 1ull << 10;
// IA32_MTRR_DEF_TYPE fields.
constexpr uint64_t kMtrrDefTypeTypeMask = 0x7;
constexpr uint64_t kMtrrDefTypeFe = 1ull << 10;
constexpr uint64_t kMtrrDefTypeE = 1ull << 11;
// IA32_MTRR_PHYSBASEn memory type, bits 7:0; the same one-byte encoding fills each of the
// eight lanes of a fixed register, lane 0 (bits 7:0) for the lowest unit.
constexpr uint64_t kMtrrTypeFieldMask = 0xFF;
constexpr unsigned kMtrrFixedLanes = 8;
// IA32_MTRR_PHYSMASKn valid bit.
constexpr uint64_t kMtrrPhysMaskValid = 1ull << 11;

// CPUID 01H EDX: MTRR feature.
constexpr uint32_t kCpuidMtrrFeatureBit = 1u << 12;

// The fixed-range registers, in the architecture's order; each holds eight one-byte types
// for eight consecutive units starting at `First`.
struct MtrrFixedRegister {
  uint32_t Msr;
  const char *Name;
  uint32_t First;
  uint32_t Unit;
};
inline constexpr std::array<MtrrFixedRegister, 11> kMtrrFixedRegisters = {{
    {0x250, "IA32_MTRR_FIX64K_00000", 0x00000, 0x10000},
    {0x258, "IA32_MTRR_FIX16K_80000", 0x80000, 0x4000},
    {0x259, "IA32_MTRR_FIX16K_A0000", 0xA0000, 0x4000},
    {0x268, "IA32_MTRR_FIX4K_C0000", 0xC0000, 0x1000},
    {0x269, "IA32_MTRR_FIX4K_C8000", 0xC8000, 0x1000},
    {0x26A, "IA32_MTRR_FIX4K_D0000", 0xD0000, 0x1000},
    {0x26B, "IA32_MTRR_FIX4K_D8000", 0xD8000, 0x1000},
    {0x26C, "IA32_MTRR_FIX4K_E0000", 0xE0000, 0x1000},
    {0x26D, "IA32_MTRR_FIX4K_E8000", 0xE8000, 0x1000},
    {0x26E, "IA32_MTRR_FIX4K_F0000", 0xF0000, 0x1000},
    {0x26F, "IA32_MTRR_FIX4K_F8000", 0xF8000, 0x1000},
}};

// The variable pairs occupy 0x200 upwards; from 40 pairs on they would run into the first
// fixed register at 0x250, so no processor model has more.
constexpr unsigned kMtrrMaxVariableCount = 40;

struct MtrrPair {
  uint64_t Base = 0;  // raw IA32_MTRR_PHYSBASEn
  uint64_t Mask = 0;  // raw IA32_MTRR_PHYSMASKn
  bool operator==(const MtrrPair &) const = default;
};

// What an MTRR-capable processor looks like, and the registers the earlier boot phase left.
struct MtrrProcessorSpec {
  unsigned VariableCount = 10;            // IA32_MTRRCAP.VCNT, at most kMtrrMaxVariableCount
  bool FixedSupported = true;             // IA32_MTRRCAP.FIX: the eleven fixed registers exist
  bool WriteCombiningSupported = true;    // IA32_MTRRCAP.WC: type 1 may be written
  bool CpuidMtrrFeature = true;           // CPUID 01H EDX bit 12; clear: the processor has no MTRRs
  uint32_t MaxExtendedLeaf = 0x80000008;  // CPUID 80000000H EAX
  // CPUID 80000008H EAX bits 7:0, 32..52. Reported only when MaxExtendedLeaf reaches the
  // leaf; a processor without the leaf has 36 address bits.
  unsigned PhysicalAddressBits = 36;

  // Initial register values, checked as the processor checks a write.
  uint64_t DefType = 0;              // IA32_MTRR_DEF_TYPE (reset value: disabled, UC)
  std::array<uint64_t, 11> Fixed{};  // table order; must stay zero without FIX
  std::vector<MtrrPair> Variable;    // slots 0.. (at most VCNT); the rest start at zero

  bool CheckUpdates = true;  // the update checker starts enabled
};

// The address width the processor implements (and reports, when it has the leaf).
unsigned MtrrAddressBits(const MtrrProcessorSpec &spec);

// "IA32_MTRR_PHYSBASE3", "IA32_MTRR_FIX4K_C0000", ...; empty for an MSR that is no MTRR.
std::string MtrrMsrName(uint32_t msr);

// Why the processor would refuse writing `value` to MTRR `msr` (#GP), or empty when the
// write is architecturally fine. `msr` must be one of the processor's MTRRs.
std::string MtrrWriteProblem(const MtrrProcessorSpec &spec, uint32_t msr, uint64_t value);

// Reports every write to an MTRR that the architecture's update sequence does not allow at
// that moment: interrupts enabled, CR0.CD clear or NW set, no WBINVD since CD was set, CR4.PGE
// set, or the MTRRs enabled (IA32_MTRR_DEF_TYPE.E set). The IA32_MTRR_DEF_TYPE write that
// clears E starts the update and the one that sets E again ends it; both are allowed while
// the other conditions hold. CR0 must change through the instruction layer (WriteCr0), so
// the checker sees when CD is set.
class MtrrUpdateChecker {
 public:
  explicit MtrrUpdateChecker(bool enabled) : enabled_(enabled) {}

  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  // Writes reported since configuration.
  uint64_t Violations() const { return violations_.load(std::memory_order_relaxed); }

  // The failed conditions of an MTRR write about to happen, joined by "; "; empty when the
  // write is allowed. Does not report.
  std::string FailedConditions(const Processor &cpu, uint32_t msr, uint64_t oldValue,
                               uint64_t newValue) const;

  // Observer hooks (run on the processor's thread).
  void OnCr0Write(Processor &cpu, uint64_t oldValue, uint64_t newValue);
  void OnMtrrWrite(Processor &cpu, uint32_t msr, uint64_t oldValue, uint64_t newValue);
  void OnControlWrite(Processor &cpu, Processor::ControlWrite what, uint64_t oldValue,
                      uint64_t newValue);
  // WBINVD count at the last moment CR0.CD went from clear to set.
  void MarkCachesDisabled(const Processor &cpu) { wbinvd_at_cd_set_ = cpu.wbinvd_count; }
  bool CachesWrittenBack(const Processor &cpu) const {
    return cpu.wbinvd_count > wbinvd_at_cd_set_;
  }

 private:
  void Report(Processor &cpu, const std::string &what);

  std::atomic<bool> enabled_;
  std::atomic<uint64_t> violations_{0};
  // Touched only on the processor's thread.
  uint64_t wbinvd_at_cd_set_ = 0;
  // The order of the whole update, from CR0.CD set to the interrupt flag restored: after the
  // MTRR writes come a CR3 reload, the caches back on, CR4 restored, then interrupts.
  struct UpdateOrder {
    bool MtrrsWritten = false;       // an MTRR write since caches were disabled
    bool Cr3SinceLastWrite = false;  // CR3 reloaded after the last MTRR write
    bool CachesBackOn = false;       // CR0.CD cleared after the MTRR writes
    bool Cr4Restored = false;        // CR4 written after the last MTRR write
    uint64_t BasesWritten = 0;       // bit n: IA32_MTRR_PHYSBASEn written in this update
  } order_;
};

// Makes `cpu` an MTRR-capable processor as `spec` describes: CPUID leaves 0, 01H, 80000000H
// and 80000008H (other fields of those leaves are kept), IA32_MTRRCAP (read-only),
// IA32_MTRR_DEF_TYPE, the fixed registers when FIX is set and VCNT variable pairs, with
// their initial values; the write checks; and the update checker, which the result controls.
// Without the CPUID feature no MTRR MSR is defined and the initial values are unused. Call
// once per processor, before it runs. Throws std::invalid_argument for a description no
// processor can have (the message says what is wrong).
std::shared_ptr<MtrrUpdateChecker> ConfigureMtrrProcessor(Processor &cpu,
                                                          const MtrrProcessorSpec &spec);

// The MTRRs of one processor as they stand, for the report. Read without time or faults;
// call it while the processor is not running.
struct MtrrRegisterImage {
  unsigned Processor = 0;
  bool CpuidMtrrFeature = false;
  unsigned AddressBits = 36;  // as the driver works it out from CPUID
  bool HasCap = false;        // IA32_MTRRCAP exists
  uint64_t Cap = 0;
  uint64_t DefType = 0;
  bool HasFixed = false;
  std::array<uint64_t, 11> Fixed{};
  std::vector<MtrrPair> Variable;  // the pairs the processor has (VCNT, when all exist)

  unsigned VariableCount() const { return unsigned(Cap & kMtrrCapVcntMask); }
  bool operator==(const MtrrRegisterImage &) const = default;
};

MtrrRegisterImage CaptureMtrrRegisters(const Processor &cpu);
std::vector<MtrrRegisterImage> CaptureMtrrRegisters(Machine &machine);

}  // namespace sim
