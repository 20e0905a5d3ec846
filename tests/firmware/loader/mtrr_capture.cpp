/*
 * Reads the MTRRs of the machine's processors into a ProcessorSet and prints them, in two ways.
 * The plain capture dispatches one application processor at a time through the MP services and
 * reads the boot processor directly. The other swaps StartupAllAPs in the protocol instance for a
 * wrapper that runs the caller's procedure and then the same read, so the values are taken before
 * the dispatch ends. Begin, the wrapped calls and End share one global record, so two captures
 * cannot overlap, and the set given to Begin must stay alive until End has returned.
 */
#include "tests/firmware/loader/mtrr_capture.h"

#include "driver/cpu/cpu.h"
#include "tests/firmware/loader/console.h"
#include "uefi/protocols/mp_services.h"

namespace loader {

// The position in this table is also the index into MtrrSnapshot::Fixed, for the capture and for
// the printing alike. The register numbers have gaps, so they cannot be computed from the index.
const UINT32 kFixedMtrrIndex[kFixedMtrrCount] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                                 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

namespace {

constexpr UINT32 kCpuidMtrrBit = 1u << 12;
constexpr UINT64 kMtrrCapFix = 1u << 8;

// Runs on the processor being captured; touches nothing but `argument`.
EFIAPI void CaptureOnThisProcessor(void *argument) {
  auto *s = static_cast<MtrrSnapshot *>(argument);
  // Set before the feature test, so a processor without MTRRs is reported as captured with no
  // MTRRs and not as one that was missed.
  s->Captured = TRUE;
  s->HasMtrr = (cpu::Cpuid(1).Edx & kCpuidMtrrBit) != 0;
  // RDMSR of an MTRR register faults on a processor without the feature.
  if (!s->HasMtrr) return;
  s->Cap = cpu::ReadMsr(kMsrMtrrCap);
  s->DefType = cpu::ReadMsr(kMsrMtrrDefType);
  if (s->Cap & kMtrrCapFix) {
    for (UINTN i = 0; i < kFixedMtrrCount; ++i) s->Fixed[i] = cpu::ReadMsr(kFixedMtrrIndex[i]);
  }
  // The low byte can say up to 255, but Base and Mask hold 32 entries. A Cap of 0x508 gives 8
  // pairs and, through bit 8, the fixed registers.
  UINT32 pairs = static_cast<UINT32>(s->Cap & 0xFF);
  if (pairs > kMaxVariablePairs) pairs = kMaxVariablePairs;
  s->PairCount = pairs;
  for (UINT32 i = 0; i < pairs; ++i) {
    // Base and mask registers alternate: pair 3 is read from 0x206 and 0x207.
    s->Base[i] = cpu::ReadMsr(kMsrMtrrPhysBase0 + 2 * i);
    s->Mask[i] = cpu::ReadMsr(kMsrMtrrPhysBase0 + 2 * i + 1);
  }
}

void PrintRegister(const char *phase, UINTN cpu, UINT32 index, UINT64 value) {
  Line()
      .Text("mtrr ")
      .Text(phase)
      .Text(" cpu=")
      .Dec(cpu)
      .Text(" msr=")
      .Hex(index, 3)
      .Text(" value=")
      .Hex(value, 16)
      .Print();
}

EFI_MP_SERVICES_PROTOCOL *LocateMpServices() {
  void *iface = nullptr;
  if (EFI_ERROR(gSystemTable->BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr,
                                                           &iface)))
    return nullptr;
  return static_cast<EFI_MP_SERVICES_PROTOCOL *>(iface);
}

// Count, boot processor and APIC identifiers; returns the enabled-processor flags.
void ListProcessors(EFI_MP_SERVICES_PROTOCOL *mp, ProcessorSet *set, bool enabled[]) {
  UINTN total = 0, enabledCount = 0;
  mp->GetNumberOfProcessors(mp, &total, &enabledCount);
  // The arrays in ProcessorSet and the callers' flags end at kMaxProcessors; processors numbered
  // 64 and up are left out.
  if (total > kMaxProcessors) total = kMaxProcessors;
  set->Count = total;
  for (UINTN i = 0; i < total; ++i) {
    EFI_PROCESSOR_INFORMATION info = {};
    enabled[i] = false;
    // A processor that cannot be queried keeps its flag false, so CaptureAllProcessors does not
    // dispatch to it.
    if (EFI_ERROR(mp->GetProcessorInfo(mp, i, &info))) continue;
    set->ApicId[i] = info.ProcessorId;
    if (info.StatusFlag & PROCESSOR_AS_BSP_BIT) set->Bsp = i;
    enabled[i] = (info.StatusFlag & PROCESSOR_ENABLED_BIT) != 0;
  }
}

// The interposed StartupAllAPs and what it needs while the original runs.
struct ApDispatchCapture {
  EFI_MP_SERVICES_PROTOCOL *Mp;
  decltype(EFI_MP_SERVICES_PROTOCOL::StartupAllAPs) Original;
  EFI_AP_PROCEDURE Procedure;  // the caller's, with its argument
  void *Argument;
  ProcessorSet *Target;
  UINTN Dispatches;
};
constinit ApDispatchCapture gCapture = {};

// Runs on each application processor, all at once: read-only shared state, one slot each.
EFIAPI void RunProcedureThenCapture(void *) {
  // The caller's procedure goes first, so the snapshot shows the registers as it left them.
  gCapture.Procedure(gCapture.Argument);
  UINTN self = 0;
  if (EFI_ERROR(gCapture.Mp->WhoAmI(gCapture.Mp, &self)) || self >= kMaxProcessors) return;
  CaptureOnThisProcessor(&gCapture.Target->Snapshot[self]);
}

EFIAPI EFI_STATUS InterposedStartupAllAps(EFI_MP_SERVICES_PROTOCOL *This,
                                          EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                          EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds,
                                          VOID *ProcedureArgument, UINTN **FailedCpuList) {
  // Only blocking calls are followed: a non-blocking one would return before the capture.
  if (WaitEvent != nullptr || Procedure == nullptr)
    return gCapture.Original(This, Procedure, SingleThread, WaitEvent, TimeoutInMicroSeconds,
                             ProcedureArgument, FailedCpuList);
  gCapture.Procedure = Procedure;
  gCapture.Argument = ProcedureArgument;
  ++gCapture.Dispatches;
  // A later dispatch overwrites an earlier one. Clearing the marks makes a processor that this
  // dispatch does not reach show as not captured, though its old values stay in the slot.
  for (MtrrSnapshot &s : gCapture.Target->Snapshot) s.Captured = FALSE;
  // The wrapper takes its data from gCapture, hence the null argument. The caller still gets the
  // original's status and failed list.
  return gCapture.Original(This, RunProcedureThenCapture, SingleThread, WaitEvent,
                           TimeoutInMicroSeconds, nullptr, FailedCpuList);
}

}  // namespace

// Must be called on the boot processor: its slot is read in place, and StartupThisAP may be called
// from there alone.
void CaptureAllProcessors(ProcessorSet *set) {
  *set = {};
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (mp == nullptr) {
    Line().Text("no MP services: only the boot processor is captured").Print();
    set->Count = 1;
    CaptureOnThisProcessor(&set->Snapshot[0]);
    return;
  }
  bool enabled[kMaxProcessors];
  ListProcessors(mp, set, enabled);
  for (UINTN i = 0; i < set->Count; ++i) {
    if (i == set->Bsp) {
      CaptureOnThisProcessor(&set->Snapshot[i]);
    } else if (enabled[i]) {
      // A null event makes the call blocking and timeout 0 sets no limit, so the slot is complete
      // on return. After a failure Captured stays false from the clearing above.
      const EFI_STATUS status =
          mp->StartupThisAP(mp, CaptureOnThisProcessor, i, nullptr, 0, &set->Snapshot[i], nullptr);
      if (EFI_ERROR(status)) Line().Text("StartupThisAP(").Dec(i).Text(") ").Status(status).Print();
    }
  }
}

void BeginApDispatchCapture(ProcessorSet *set) {
  *set = {};
  gCapture = {};
  gCapture.Target = set;
  gCapture.Mp = LocateMpServices();
  if (gCapture.Mp == nullptr) return;
  gCapture.Original = gCapture.Mp->StartupAllAPs;
  // The protocol instance is shared, so this also reaches images that located it earlier. Original
  // has to be saved first, as the wrapper forwards to it.
  gCapture.Mp->StartupAllAPs = InterposedStartupAllAps;
}

UINTN EndApDispatchCapture() {
  ProcessorSet *set = gCapture.Target;
  EFI_MP_SERVICES_PROTOCOL *mp = gCapture.Mp;
  // Restored before gCapture is cleared; a call arriving in between would otherwise go through a
  // null Original.
  if (mp != nullptr) mp->StartupAllAPs = gCapture.Original;
  const UINTN dispatches = gCapture.Dispatches;
  gCapture = {};
  if (mp == nullptr || dispatches == 0) {
    CaptureAllProcessors(set);
    return 0;
  }
  bool enabled[kMaxProcessors];
  // Fills in the count, the boot processor and the APIC identifiers, and leaves the snapshots
  // taken in the dispatch alone.
  ListProcessors(mp, set, enabled);
  set->Snapshot[set->Bsp] = {};
  // StartupAllAPs does not run on the boot processor, so its registers are read here, at the time
  // of End.
  CaptureOnThisProcessor(&set->Snapshot[set->Bsp]);
  return dispatches;
}

void PrintProcessorSet(const char *phase, const ProcessorSet &set) {
  for (UINTN cpu = 0; cpu < set.Count; ++cpu) {
    const MtrrSnapshot &s = set.Snapshot[cpu];
    Line()
        .Text("mtrr ")
        .Text(phase)
        .Text(" cpu=")
        .Dec(cpu)
        .Text(" apic-id=")
        .Dec(set.ApicId[cpu])
        .Text(cpu == set.Bsp ? " bsp" : " ap")
        .Text(s.Captured ? " captured" : " not-captured")
        .Text(s.HasMtrr ? " mtrr" : " no-mtrr")
        .Text(" vcnt=")
        .Dec(s.PairCount)
        .Print();
    if (!s.Captured || !s.HasMtrr) continue;
    PrintRegister(phase, cpu, kMsrMtrrCap, s.Cap);
    PrintRegister(phase, cpu, kMsrMtrrDefType, s.DefType);
    for (UINTN i = 0; i < kFixedMtrrCount; ++i)
      PrintRegister(phase, cpu, kFixedMtrrIndex[i], s.Fixed[i]);
    for (UINT32 i = 0; i < s.PairCount; ++i) {
      PrintRegister(phase, cpu, kMsrMtrrPhysBase0 + 2 * i, s.Base[i]);
      PrintRegister(phase, cpu, kMsrMtrrPhysBase0 + 2 * i + 1, s.Mask[i]);
    }
  }
}

}  // namespace loader
