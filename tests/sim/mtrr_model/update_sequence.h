// One MTRR update through the instruction layer, with knobs that break single steps of the
// architecture's sequence; shared by the checker and MP-services tests.
#pragma once

#include <cstdint>

#include "driver/cpu/cpu.h"
#include "sim/machine/mtrr_model.h"

namespace mtrr_test {

constexpr uint64_t kCd = 1ull << 30, kNw = 1ull << 29, kPge = 1ull << 7;
constexpr uint64_t kEnable = sim::kMtrrDefTypeE | sim::kMtrrDefTypeFe;

// One update of the fixed register 0 and variable pair 0, with knobs that break one step.
struct Sequence {
  bool cli = true;
  uint64_t cr0Set = kCd, cr0Clear = kNw;  // what the cache-disable step does to CR0
  enum class Writeback {
    AfterCd,
    BeforeCd,
    Never,
    AfterCdThenCdAgain
  } writeback = Writeback::AfterCd;
  bool clearPge = true;
  bool disableMtrrs = true;  // clear IA32_MTRR_DEF_TYPE.E before the writes
  // The closing steps, which only the order of the whole sequence shows.
  bool reloadCr3AtEnd = true;        // CR3 reloaded after the MTRR writes
  bool interruptsBeforeCr4 = false;  // STI before CR4 is written back
  bool maskBeforeBase = false;       // pair 0 written Mask first
  unsigned MtrrWrites() const { return disableMtrrs ? 5 : 4; }
};

inline void RunUpdate(const Sequence &s) {
  using W = Sequence::Writeback;
  if (s.cli) cpu::Cli();
  if (s.writeback == W::BeforeCd) cpu::Wbinvd();
  const uint64_t cr0 = (cpu::ReadCr0() | s.cr0Set) & ~s.cr0Clear;
  cpu::WriteCr0(cr0);
  if (s.writeback == W::AfterCd || s.writeback == W::AfterCdThenCdAgain) cpu::Wbinvd();
  if (s.writeback == W::AfterCdThenCdAgain) {
    cpu::WriteCr0(cr0 & ~kCd);
    cpu::WriteCr0(cr0);
  }
  const uint64_t cr4 = cpu::ReadCr4();
  if (s.clearPge) cpu::WriteCr4(cr4 & ~kPge);
  cpu::WriteCr3(cpu::ReadCr3());
  if (s.disableMtrrs)
    cpu::WriteMsr(sim::kMsrMtrrDefType, cpu::ReadMsr(sim::kMsrMtrrDefType) & ~sim::kMtrrDefTypeE);

  cpu::WriteMsr(0x250, 0x0606060606060606);
  if (s.maskBeforeBase) cpu::WriteMsr(0x201, 0xF00000800);
  cpu::WriteMsr(0x200, 0x100000006);
  if (!s.maskBeforeBase) cpu::WriteMsr(0x201, 0xF00000800);

  cpu::WriteMsr(sim::kMsrMtrrDefType, cpu::ReadMsr(sim::kMsrMtrrDefType) | kEnable);
  if (s.reloadCr3AtEnd) cpu::WriteCr3(cpu::ReadCr3());
  cpu::Wbinvd();
  cpu::WriteCr0(cpu::ReadCr0() & ~(kCd | kNw));
  if (s.cli && s.interruptsBeforeCr4) cpu::Sti();
  cpu::WriteCr4(cr4);
  if (s.cli && !s.interruptsBeforeCr4) cpu::Sti();
}

}  // namespace mtrr_test
