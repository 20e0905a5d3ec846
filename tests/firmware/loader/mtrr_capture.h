// Every processor's MTRRs, read on that processor (the boot processor directly, each
// application processor through EFI_MP_SERVICES_PROTOCOL StartupThisAP).
#pragma once

#include "uefi/base.h"

namespace loader {

constexpr UINTN kMaxProcessors = 64;
constexpr UINTN kMaxVariablePairs = 32;
constexpr UINTN kFixedMtrrCount = 11;
extern const UINT32 kFixedMtrrIndex[kFixedMtrrCount];

constexpr UINT32 kMsrMtrrCap = 0xFE;
constexpr UINT32 kMsrMtrrDefType = 0x2FF;
constexpr UINT32 kMsrMtrrPhysBase0 = 0x200;

struct MtrrSnapshot {
  BOOLEAN Captured;  // the procedure ran on that processor
  BOOLEAN HasMtrr;   // CPUID.01H:EDX.MTRR
  UINT64 Cap;
  UINT64 DefType;
  UINT64 Fixed[kFixedMtrrCount];  // zero when IA32_MTRRCAP.FIX is clear
  UINT32 PairCount;               // IA32_MTRRCAP.VCNT, at most kMaxVariablePairs
  UINT64 Base[kMaxVariablePairs];
  UINT64 Mask[kMaxVariablePairs];
};

struct ProcessorSet {
  UINTN Count;
  UINTN Bsp;
  UINT64 ApicId[kMaxProcessors];
  MtrrSnapshot Snapshot[kMaxProcessors];
};

// Fills `set` for every enabled processor, each application processor in a dispatch of its
// own. Without MP services only the boot processor (number 0) is captured.
void CaptureAllProcessors(ProcessorSet *set);

// Captures what another image's StartupAllAPs procedure leaves on each application
// processor, in the same dispatch: between Begin and End, a blocking StartupAllAPs call runs
// the caller's procedure and then reads that processor's MTRRs into `set`. (On QEMU with TCG
// an application processor's MTRRs do not survive from one dispatch to the next, so only a
// read in the same dispatch shows what the procedure did.) End restores the service, fills
// in the boot processor directly, and returns the number of dispatches seen; with none,
// `set` is filled as CaptureAllProcessors does.
void BeginApDispatchCapture(ProcessorSet *set);
UINTN EndApDispatchCapture();

// One group of lines per processor: "mtrr PHASE cpu=N ..." and one line per register.
void PrintProcessorSet(const char *phase, const ProcessorSet &set);

}  // namespace loader
