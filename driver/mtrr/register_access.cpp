/*
 * Reads, decodes and writes the MTRRs of the processor it runs on. Writes belong between
 * BeginMtrrUpdate, which turns off interrupts, caches and the MTRRs, and a closing sequence that
 * undoes this from the saved CacheControlState. EndMtrrUpdate is the closing sequence that always
 * enables the MTRRs; RestoreMtrrSettings has its own, which takes the enable bits from the image.
 * WriteVariablePairs opens no such bracket itself, so its caller must.
 */
#include "driver/mtrr/register_access.h"

#include "driver/core/primitives.h"
#include "driver/cpu/cpu.h"

namespace {

constexpr UINT32 kCpuidFeatureLeaf = 0x01;
constexpr UINT32 kCpuidHighestExtendedLeaf = 0x80000000;
constexpr UINT32 kCpuidAddressSizeLeaf = 0x80000008;
constexpr UINT32 kCpuidPhysicalAddressBits = 0xFF;  // EAX bits 7:0 of the address-size leaf
constexpr UINT32 kDefaultAddressWidth = 36;
// The architecture's largest physical address width; a larger report would make the masks
// overflow, so it is taken as this.
constexpr UINT32 kMaxAddressWidth = 52;

void RestoreInterrupts(const CacheControlState &state) {
  if (state.InterruptsWereEnabled) {
    CpuIrqOn();
  } else {
    CpuIrqOff();
  }
}

}  // namespace

bool MtrrFeaturePresent() {
  UINT32 edx = 0;
  CpuIdLeaf(kCpuidFeatureLeaf, nullptr, nullptr, nullptr, &edx);
  // IA32_MTRRCAP exists only when this CPUID bit is set; reading it otherwise faults.
  if ((edx & kCpuidMtrrFeature) == 0) return false;
  const UINT64 cap = cpu::ReadMsr(IA32_MTRRCAP);
  return CapVariableCount(cap) != 0 && CapHasFixed(cap);
}

AddressMasks GetAddressMasks() {
  UINT32 highest = 0;
  CpuIdLeaf(kCpuidHighestExtendedLeaf, &highest, nullptr, nullptr, nullptr);
  UINT32 width = kDefaultAddressWidth;
  // The address-size leaf may be read only if the processor reports it; otherwise the 36-bit
  // default stands.
  if (highest >= kCpuidAddressSizeLeaf) {
    UINT32 eax = 0;
    CpuIdLeaf(kCpuidAddressSizeLeaf, &eax, nullptr, nullptr, nullptr);
    width = eax & kCpuidPhysicalAddressBits;
    if (width > kMaxAddressWidth) width = kMaxAddressWidth;
  }
  return AddressMasksForWidth(width);
}

UINT32 VariablePairCount() {
  const UINT32 vcnt = CapVariableCount(cpu::ReadMsr(IA32_MTRRCAP));
  // Callers size their arrays by this maximum, so a larger hardware count must not get through.
  return vcnt < kMtrrMaxVariablePairs ? vcnt : kMtrrMaxVariablePairs;
}

void BeginMtrrUpdate(CacheControlState *state) {
  // Sampled before interrupts go off, or the closing sequence could never turn them on again.
  state->InterruptsWereEnabled = (CpuFlagsGet() & kRflagsIf) != 0;
  CpuIrqOff();
  CpuCacheOff();
  state->SavedCr4 = CpuCr4Get();
  // Reloading CR3 does not flush global TLB entries, so PGE is cleared first to make the flush
  // complete.
  CpuCr4Set(state->SavedCr4 & ~kCr4Pge);
  CpuCr3Reload();
  // Clears E alone; the default type and the fixed-range enable keep their values.
  cpu::WriteMsr(IA32_MTRR_DEF_TYPE, cpu::ReadMsr(IA32_MTRR_DEF_TYPE) & ~kMtrrDefTypeE);
}

void EndMtrrUpdate(const CacheControlState &state) {
  cpu::WriteMsr(IA32_MTRR_DEF_TYPE, cpu::ReadMsr(IA32_MTRR_DEF_TYPE) | kMtrrDefTypeEnables);
  // Flush translations cached during the update before caching resumes; restoring CR4 afterwards
  // brings PGE back.
  CpuCr3Reload();
  CpuCacheOn();
  CpuCr4Set(state.SavedCr4);
  RestoreInterrupts(state);
}

MtrrVariablePair *ReadVariablePairs(const MtrrSettings *settings, UINT32 n,
                                    MtrrVariablePair *pairs) {
  if (n > kMtrrMaxVariablePairs) n = kMtrrMaxVariablePairs;
  for (UINT32 i = 0; i < n; ++i) {
    if (settings != nullptr) {
      pairs[i] = settings->Variable[i];
    } else {
      pairs[i].Base = cpu::ReadMsr(PhysBaseMsr(i));
      pairs[i].Mask = cpu::ReadMsr(PhysMaskMsr(i));
    }
  }
  return pairs;
}

UINT32 DecodeVariablePairs(const MtrrVariablePair *pairs, UINT32 n, UINT64 widthMask,
                           UINT64 frameMask, TypedRange out[kMtrrMaxVariablePairs]) {
  // Clears the full array whatever n is, so out must have room for every possible pair.
  ZeroBytes(out, sizeof(TypedRange) * kMtrrMaxVariablePairs);
  if (n > kMtrrMaxVariablePairs) n = kMtrrMaxVariablePairs;
  const AddressMasks masks = {widthMask, frameMask};
  UINT32 used = 0;
  for (UINT32 i = 0; i < n; ++i) {
    // Skipped pairs keep Length 0, which range users take as empty. With pairs 0 and 2 valid, the
    // result is 2 and out[1] stays empty.
    if (!PhysMaskValid(pairs[i].Mask)) continue;
    out[i].Base = PhysBaseAddress(pairs[i].Base, masks);
    out[i].Length = PhysMaskLength(pairs[i].Mask, masks);
    out[i].Type = PhysBaseType(pairs[i].Base);
    ++used;
  }
  return used;
}

void WriteVariablePairs(const MtrrVariablePair *pairs) {
  const UINT32 vcnt = VariablePairCount();
  for (UINT32 i = 0; i < vcnt; ++i) {
    cpu::WriteMsr(PhysBaseMsr(i), pairs[i].Base);
    cpu::WriteMsr(PhysMaskMsr(i), pairs[i].Mask);
  }
}

MtrrSettings *CaptureMtrrSettings(MtrrSettings *settings) {
  // Without MTRRs the buffer is returned untouched, so a caller that needs defined contents clears
  // it beforehand.
  if (!MtrrFeaturePresent()) return settings;
  for (UINT32 k = 0; k < kFixedMtrrCount; ++k)
    settings->Fixed[k] = cpu::ReadMsr(kFixedMtrrTable[k].Msr);
  ReadVariablePairs(nullptr, VariablePairCount(), settings->Variable);
  settings->DefaultType = cpu::ReadMsr(IA32_MTRR_DEF_TYPE);
  return settings;
}

const MtrrSettings *RestoreMtrrSettings(const MtrrSettings *settings) {
  if (!MtrrFeaturePresent()) return settings;
  CacheControlState state;
  BeginMtrrUpdate(&state);
  for (UINT32 k = 0; k < kFixedMtrrCount; ++k)
    cpu::WriteMsr(kFixedMtrrTable[k].Msr, settings->Fixed[k]);
  // Writes as many pairs as the hardware has, so unused entries of the image must be zero to
  // switch their registers off.
  WriteVariablePairs(settings->Variable);
  // The enable bits come from the stored value: settings with E clear leave MTRRs off.
  cpu::WriteMsr(IA32_MTRR_DEF_TYPE, settings->DefaultType);
  // The TLB may still hold memory types from before the change, so it is flushed while caches are
  // off.
  CpuCr3Reload();
  CpuCacheOn();
  CpuCr4Set(state.SavedCr4);
  RestoreInterrupts(state);
  return settings;
}
