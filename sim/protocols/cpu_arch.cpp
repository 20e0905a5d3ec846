/*
 * Serves SetMemoryAttributes by programming variable MTRRs, and reports what became of each
 * request. The C members of the protocol find the live model, whose SetMemoryAttributes checks the
 * arguments, then the scenario's scripted failure, and then calls Realise. Realise has
 * PlanProcessor work out register pairs for each processor on a copy of its registers, and writes
 * MSRs only when all the plans have succeeded. Requests gather in log_, which Capture hands to the
 * boot result; CpuArchJson turns them into JSON, and CpuArchText prints from that JSON alone.
 */
#include "sim/protocols/cpu_arch.h"

#include <stdexcept>

#include "sim/firmware/known_guids.h"
#include "sim/machine/mtrr_model.h"
#include "sim/mtrr/oracle.h"
#include "sim/mtrr/views.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "uefi/status_names.h"

namespace sim {

namespace {

// The attribute bits of the memory map, and the MTRR type of each cache attribute.
struct CacheAttribute {
  uint64_t Bit;
  const char *Name;
  uint8_t MtrrType;  // 0xFF: no MTRR type
};
// UCE is a valid attribute bit but has no MTRR encoding, so it counts as a cache type and Realise
// then turns it down.
constexpr CacheAttribute kCacheAttributes[] = {
    {0x1, "UC", mtrr::kUc}, {0x2, "WC", mtrr::kWc}, {0x4, "WT", mtrr::kWt},
    {0x8, "WB", mtrr::kWb}, {0x10, "UCE", 0xFF},    {0x1000, "WP", mtrr::kWp},
};
struct OtherAttribute {
  uint64_t Bit;
  const char *Name;
};
// Bits that are accepted and named in the report but change no register. With the cache bits they
// make up the mask 0x80000000000FF01F that KnownAttributeBits returns.
constexpr OtherAttribute kOtherAttributes[] = {
    {0x2000, "RP"},  {0x4000, "XP"},  {0x8000, "NV"},          {0x10000, "MORE_RELIABLE"},
    {0x20000, "RO"}, {0x40000, "SP"}, {0x80000, "CPU_CRYPTO"}, {0x8000000000000000ull, "RUNTIME"}};
constexpr uint64_t kPageSize = 0x1000;
// Bit 11 of IA32_MTRR_PHYSMASKn marks the pair as in use; a pair without it counts as free. Bit 11
// of IA32_MTRR_DEF_TYPE, below, turns the MTRRs on as a whole, and bit 10 of IA32_MTRRCAP tells
// whether write-combining exists.
constexpr uint64_t kPhysMaskValid = 1ull << 11;
constexpr uint64_t kDefTypeEnabled = 1ull << 11;
constexpr uint64_t kCapWc = 1ull << 10;
// Masks with holes can describe very fragmented maps; firmware would not lay a type over one.
constexpr size_t kMaxMapRanges = 4096;

// Cache types come first, then the other bits, in table order: 0x4001 gives "UC|XP". Bits in
// neither table are left out of the text, so a value made up only of those also reads "none".
std::string AttributeNames(uint64_t attributes) {
  std::string text;
  auto add = [&](const char *name) { text += (text.empty() ? "" : "|") + std::string(name); };
  for (const CacheAttribute &a : kCacheAttributes)
    if (attributes & a.Bit) add(a.Name);
  for (const OtherAttribute &a : kOtherAttributes)
    if (attributes & a.Bit) add(a.Name);
  return text.empty() ? "none" : text;
}

uint64_t KnownAttributeBits() {
  uint64_t bits = 0;
  for (const CacheAttribute &a : kCacheAttributes) bits |= a.Bit;
  for (const OtherAttribute &a : kOtherAttributes) bits |= a.Bit;
  return bits;
}

// The map with [base, base + length) of `type` laid over it.
std::vector<mtrr::Range> Overlay(const std::vector<mtrr::Range> &map, uint64_t base,
                                 uint64_t length, uint8_t type) {
  // The map must be in ascending order, because the new range is put in front of the first range
  // that touches it or lies beyond it. Laying UC over [0x4000, 0x6000) of a single WB range [0,
  // 0x10000) gives WB [0, 0x4000), UC [0x4000, 0x6000) and WB [0x6000, 0x10000).
  std::vector<mtrr::Range> out;
  const uint64_t end = base + length;
  bool placed = false;
  for (const mtrr::Range &r : map) {
    const uint64_t rEnd = r.Base + r.Length;
    if (rEnd <= base || r.Base >= end) {
      // The new range falls in a gap of the map, or before its start, and goes in ahead of the
      // first range above it.
      if (r.Base >= end && !placed) {
        out.push_back({base, length, type});
        placed = true;
      }
      out.push_back(r);
      continue;
    }
    if (r.Base < base) out.push_back({r.Base, base - r.Base, r.Type});
    // The new range may cover several old ones, but goes in once, at the first it overlaps; the
    // later ones add only what sticks out past its end.
    if (!placed) {
      out.push_back({base, length, type});
      placed = true;
    }
    if (rEnd > end) out.push_back({end, rEnd - end, r.Type});
  }
  // Every range of the map ends at or below the new one, or the map is empty.
  if (!placed) out.push_back({base, length, type});
  // PlanProcessor compares this list with one from EffectiveMap by ==, so the pieces are
  // normalised rather than returned as they were cut.
  return mtrr::Normalise(out);
}

// The largest naturally aligned power-of-two blocks that make up [base, end).
std::vector<std::pair<uint64_t, uint64_t>> Blocks(uint64_t base, uint64_t end) {
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  while (base < end) {
    // The lowest set bit of the base is the largest size it is aligned to; base 0 is aligned to
    // any size, so it starts at the largest power of two. Halving then fits the block into what
    // remains. [0x3000, 0x8000) becomes 0x1000 bytes at 0x3000 and 0x4000 bytes at 0x4000.
    uint64_t size = base == 0 ? (1ull << 63) : (base & (~base + 1));
    while (size > end - base) size >>= 1;
    blocks.push_back({base, size});
    base += size;
  }
  return blocks;
}

// One planned register pair, kept back until every processor has a plan, so that a refusal can
// leave all registers as they were.
struct PairWrite {
  unsigned Processor, Slot;
  MtrrPair Pair;
};

// Plans the pairs one processor needs for the range; an error status (and why) when it
// cannot hold it.
EFI_STATUS PlanProcessor(const MtrrRegisterImage &capture, uint64_t base, uint64_t length,
                         uint8_t type, std::vector<PairWrite> &writes, std::string &why) {
  const std::string who = "processor " + std::to_string(capture.Processor);
  if (!capture.CpuidMtrrFeature || !capture.HasCap) {
    why = who + " has no MTRRs";
    return EFI_UNSUPPORTED;
  }
  if ((capture.DefType & kDefTypeEnabled) == 0) {
    why = who + " has its MTRRs disabled";
    return EFI_UNSUPPORTED;
  }
  // Write-combining is the one type that the capability register reports as optional, so only a WC
  // request looks at the bit.
  if (type == mtrr::kWc && (capture.Cap & kCapWc) == 0) {
    why = who + "'s MTRRs have no write-combining type";
    return EFI_UNSUPPORTED;
  }
  // The end is exclusive, so a range may finish exactly at the limit: with 36 address bits, an end
  // of 0x1000000000 is accepted. The sum cannot wrap here, as SetMemoryAttributes has turned such
  // ranges away.
  if (capture.AddressBits < 64 && base + length > (1ull << capture.AddressBits)) {
    why = "the range reaches beyond the " + std::to_string(capture.AddressBits) +
          "-bit address width";
    return EFI_UNSUPPORTED;
  }
  // A working copy: the pairs below are tried out in it, and the processor's own registers are
  // left alone.
  mtrr::RegisterImage image = mtrr::FromCapture(capture);
  try {
    const std::vector<mtrr::Range> before = mtrr::EffectiveMap(image, kMaxMapRanges);
    const std::vector<mtrr::Range> wanted = Overlay(before, base, length, type);
    if (before == wanted) return EFI_SUCCESS;  // the registers give the type already
    const uint64_t widthMask = (1ull << capture.AddressBits) - 1;
    std::vector<PairWrite> planned;
    unsigned slot = 0;
    // The free slots are taken in ascending order. The slot just filled has its valid bit set, so
    // the search at the top of the next round steps over it. Pairs already in use are never
    // changed, even where changing one would make the range fit.
    for (const auto &[blockBase, blockSize] : Blocks(base, base + length)) {
      while (slot < image.Variable.size() && (image.Variable[slot].Mask & kPhysMaskValid)) ++slot;
      if (slot == image.Variable.size()) {
        why = who + " has too few free variable MTRRs";
        return EFI_OUT_OF_RESOURCES;
      }
      // The type goes into the low byte of the base, which is free because blocks are
      // page-aligned. The mask keeps the address bits that must match: for a 0x4000-byte block and
      // 36 address bits it is 0xFFFFFC000, or 0xFFFFFC800 with the valid bit.
      const MtrrPair pair{blockBase | type, (~(blockSize - 1) & widthMask) | kPhysMaskValid};
      image.Variable[slot] = {pair.Base, pair.Mask};
      planned.push_back({capture.Processor, slot, pair});
    }
    // Overlapping MTRRs combine by the processor's rules, and the newest does not simply win: a WB
    // pair laid over a UC pair still reads as UC. So the map is worked out again from the trial
    // registers and must equal the wanted one over all of memory.
    if (mtrr::EffectiveMap(image, kMaxMapRanges) != wanted) {
      why = "on " + who + " the range overlaps registers whose types do not combine with it";
      return EFI_OUT_OF_RESOURCES;
    }
    // Only a plan that proved right is handed over; each failing return leaves the caller's list
    // untouched.
    writes.insert(writes.end(), planned.begin(), planned.end());
    return EFI_SUCCESS;
  } catch (const std::length_error &) {
    why = who + "'s memory map is too fragmented";
    return EFI_OUT_OF_RESOURCES;
  }
}

// The protocol's members are plain C functions with no model argument beyond the interface
// pointer, so they reach the model through its live instance.
CpuArchModel &LiveCpuArch(const char *member) {
  return LiveModel<CpuArchModel>(member);
}

EFIAPI EFI_STATUS CpuSetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                         UINT64 length, UINT64 attributes) {
  return LiveCpuArch("EFI_CPU_ARCH_PROTOCOL.SetMemoryAttributes")
      .SetMemoryAttributes(self, base, length, attributes);
}

EFIAPI EFI_STATUS CpuFlushDataCache(EFI_CPU_ARCH_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64,
                                    EFI_CPU_FLUSH_TYPE) {
  LiveFirmware("EFI_CPU_ARCH_PROTOCOL.FlushDataCache")
      .NoteUnsupported("EFI_CPU_ARCH_PROTOCOL.FlushDataCache");
  return EFI_UNSUPPORTED;
}
// Bit 9 of RFLAGS (0x200) is the interrupt flag. Enable, disable and the state query all work on
// the boot processor's saved flags, so they agree with each other; the other processors are not
// touched.
EFIAPI EFI_STATUS CpuEnableInterrupt(EFI_CPU_ARCH_PROTOCOL *) {
  LiveFirmware("EFI_CPU_ARCH_PROTOCOL.EnableInterrupt").Owner().Bsp().rflags |= 0x200;
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS CpuDisableInterrupt(EFI_CPU_ARCH_PROTOCOL *) {
  LiveFirmware("EFI_CPU_ARCH_PROTOCOL.DisableInterrupt").Owner().Bsp().rflags &= ~uint64_t(0x200);
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS CpuGetInterruptState(EFI_CPU_ARCH_PROTOCOL *, BOOLEAN *state) {
  Firmware &fw = LiveFirmware("EFI_CPU_ARCH_PROTOCOL.GetInterruptState");
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  *state = (fw.Owner().Bsp().rflags & 0x200) != 0;
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS CpuInit(EFI_CPU_ARCH_PROTOCOL *, EFI_CPU_INIT_TYPE) {
  LiveFirmware("EFI_CPU_ARCH_PROTOCOL.Init").NoteUnsupported("EFI_CPU_ARCH_PROTOCOL.Init");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS CpuRegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL *, EFI_EXCEPTION_TYPE,
                                              EFI_CPU_INTERRUPT_HANDLER) {
  LiveFirmware("EFI_CPU_ARCH_PROTOCOL.RegisterInterruptHandler")
      .NoteUnsupported("EFI_CPU_ARCH_PROTOCOL.RegisterInterruptHandler");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS CpuGetTimerValue(EFI_CPU_ARCH_PROTOCOL *, UINT32, UINT64 *, UINT64 *) {
  LiveFirmware("EFI_CPU_ARCH_PROTOCOL.GetTimerValue")
      .NoteUnsupported("EFI_CPU_ARCH_PROTOCOL.GetTimerValue");
  return EFI_UNSUPPORTED;
}

}  // namespace

CpuArchModel::CpuArchModel(Firmware &firmware) : firmware_(firmware) {
  interface_.FlushDataCache = CpuFlushDataCache;
  interface_.EnableInterrupt = CpuEnableInterrupt;
  interface_.DisableInterrupt = CpuDisableInterrupt;
  interface_.GetInterruptState = CpuGetInterruptState;
  interface_.Init = CpuInit;
  interface_.RegisterInterruptHandler = CpuRegisterInterruptHandler;
  interface_.GetTimerValue = CpuGetTimerValue;
  interface_.SetMemoryAttributes = CpuSetMemoryAttributes;
  // No timers are offered, in keeping with GetTimerValue, which answers EFI_UNSUPPORTED.
  interface_.NumberOfTimers = 0;
  interface_.DmaBufferAlignment = 64;
}

// The installed protocol is interface_ itself, so the model must stay at its address while the
// driver can call it. When the scenario leaves the protocol out, the log still goes to the report,
// with Present false.
void CpuArchModel::Attach(BootContext &ctx) {
  spec_ = ctx.scenario.ModelSpec<CpuArchSpec>();
  log_.Present = spec_.present;
  if (spec_.present)
    ctx.firmware.InstallProtocol(KnownGuidOf("EFI_CPU_ARCH_PROTOCOL"), &interface_);
}

void CpuArchModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(log_);
}

EFI_STATUS CpuArchModel::Realise(MemoryAttributeRequest &r) {
  uint8_t type = 0xFF;
  unsigned cacheTypes = 0;
  // SetMemoryAttributes has already refused more than one cache type, so at most one entry matches
  // and type is that entry's.
  for (const CacheAttribute &a : kCacheAttributes)
    if (r.Attributes & a.Bit) {
      ++cacheTypes;
      type = a.MtrrType;
    }
  if (cacheTypes == 0) {
    r.Outcome = "accepted: no cache type, and page attributes are not modelled";
    return EFI_SUCCESS;
  }
  if (type == 0xFF) {
    r.Outcome = "refused: the MTRRs have no UCE type";
    return EFI_UNSUPPORTED;
  }
  std::vector<PairWrite> writes;
  Machine &machine = firmware_.Owner();
  // Planning for every processor comes before the first write. If processor 3 had too few free
  // pairs, processors 0 to 2 would otherwise be left with changed registers and the MTRRs would
  // differ between processors.
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    std::string why;
    const EFI_STATUS status =
        PlanProcessor(CaptureMtrrRegisters(machine.Cpu(i)), r.Base, r.Length, type, writes, why);
    if (EFI_ERROR(status)) {
      r.Outcome = "refused: " + why + "; no register changed";
      return status;
    }
  }
  for (const PairWrite &w : writes) {
    Processor &cpu = machine.Cpu(w.Processor);
    // The base goes in before the mask, because the mask carries the valid bit and would otherwise
    // switch the pair on with the old base.
    cpu.SetMsr(MtrrPhysBaseMsr(w.Slot), w.Pair.Base);
    cpu.SetMsr(MtrrPhysMaskMsr(w.Slot), w.Pair.Mask);
    // The writes are grouped by processor, so comparing with the last entry is enough to list each
    // processor once.
    if (r.ProcessorsChanged.empty() || r.ProcessorsChanged.back() != w.Processor)
      r.ProcessorsChanged.push_back(w.Processor);
  }
  r.Outcome = writes.empty() ? "accepted: the MTRRs give the range that type already"
                             : "accepted: made " + mtrr::TypeName(type) + " in the variable MTRRs";
  return EFI_SUCCESS;
}

EFI_STATUS CpuArchModel::SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL *self, uint64_t base,
                                             uint64_t length, uint64_t attributes) {
  MemoryAttributeRequest r;
  r.Base = base;
  r.Length = length;
  r.Attributes = attributes;
  firmware_.Stamp(r);
  // The number of this call, counting from 1. Calls turned down by the checks are logged too, so
  // an invalid first call uses up the failure of fail_first.
  const size_t call = log_.Requests.size() + 1;
  unsigned cacheTypes = 0;
  for (const CacheAttribute &a : kCacheAttributes) cacheTypes += (attributes & a.Bit) ? 1 : 0;
  // Every return goes through here, so each call leaves exactly one entry in the log. An empty
  // outcome keeps the text that Realise has put in the request.
  auto answer = [&](EFI_STATUS status, std::string outcome) {
    r.Status = status;
    if (!outcome.empty()) r.Outcome = std::move(outcome);
    log_.Requests.push_back(r);
    return status;
  };
  // A call the checks turn down is one firmware refuses: the verdict warns of it.
  auto refuse = [&](const std::string &why) {
    firmware_.NoteRefusal("EFI_CPU_ARCH_PROTOCOL.SetMemoryAttributes(" + report::Hex(base) + ", " +
                          report::Hex(length) + ", " + AttributeNames(attributes) + "): " + why);
    return answer(EFI_INVALID_PARAMETER, "refused: " + why);
  };
  if (self != &interface_) return refuse("not this protocol");
  if (length == 0) return refuse("the length is 0");
  if (cacheTypes > 1) return refuse("more than one cache type at once");
  if ((attributes & ~KnownAttributeBits()) != 0)
    return answer(EFI_UNSUPPORTED, "refused: attribute bits no memory has");
  // The last test catches a range whose end wraps past 64 bits: base 0xFFFFFFFFFFFFF000 with
  // length 0x2000 would end at 0x1000. Realise and PlanProcessor add base and length without
  // checking again.
  if (base % kPageSize != 0 || length % kPageSize != 0 || base + length < base)
    return answer(EFI_UNSUPPORTED, "refused: the range is not page-aligned");
  // The scripted failure comes after the argument checks, so a malformed call gets its own status
  // even under fail_always.
  if (spec_.answer == CpuArchSpec::Answer::FailAlways ||
      (spec_.answer == CpuArchSpec::Answer::FailFirst && call == 1))
    return answer(spec_.failure, "refused, as the scenario says");
  const EFI_STATUS status = Realise(r);
  return answer(status, {});
}

namespace {

using nlohmann::json;
using report::S;

EFI_STATUS ParseFailure(const Field &f) {
  const std::string name = f.String();
  // Names of success and warning codes are passed over, so a scripted failure is always an error
  // to the driver. Nothing is returned after Fail, so this relies on Fail not coming back.
  for (const EfiStatusName &s : kEfiStatusNames)
    if (name == s.Name && EFI_ERROR(s.Status)) return s.Status;
  f.Fail("expected the name of an error status, such as EFI_OUT_OF_RESOURCES");
}

void ParseCpuArch(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("cpu_arch")) return;
  const Field f = root["firmware"]["cpu_arch"];
  CpuArchSpec &spec = s.ModelSpec<CpuArchSpec>();
  // Starts again from the defaults, so nothing from an earlier setting remains once the key is
  // present; without the key the spec is left as it was.
  spec = {};
  if (f.Off()) {
    spec.present = false;
    return;
  }
  // A plain true keeps the defaults just set: present, and succeeding.
  if (f.Raw().is_boolean()) return;
  f.OnlyKeys({"set_memory_attributes", "status", "comment"});
  if (f.Has("set_memory_attributes")) {
    const std::string answer = f["set_memory_attributes"].String();
    if (answer == "succeed")
      spec.answer = CpuArchSpec::Answer::Succeed;
    else if (answer == "fail_first")
      spec.answer = CpuArchSpec::Answer::FailFirst;
    else if (answer == "fail_always")
      spec.answer = CpuArchSpec::Answer::FailAlways;
    else
      f["set_memory_attributes"].Fail("expected succeed, fail_first or fail_always");
  }
  // The status matters only with fail_first or fail_always; under succeed it is never read.
  if (f.Has("status")) spec.failure = ParseFailure(f["status"]);
}

void CpuArchJson(const BootResult &boot, json &report) {
  const CpuArchLog &log = boot.Log<CpuArchLog>();
  json requests = json::array();
  for (const MemoryAttributeRequest &r : log.Requests)
    requests.push_back({{"base", report::Hex(r.Base, report::kHexAddress)},
                        {"end", report::Hex(r.Base + r.Length, report::kHexAddress)},
                        {"attributes", report::Hex(r.Attributes, report::kHexDigits64)},
                        {"attribute_names", AttributeNames(r.Attributes)},
                        {"status", report::StatusName(r.Status)},
                        {"outcome", r.Outcome},
                        {"processors_changed", r.ProcessorsChanged},
                        {"phase", r.Phase},
                        {"time_ns", r.TimeNs}});
  report["memory_attributes"] = {{"present", log.Present}, {"requests", requests}};
}

void CpuArchText(std::ostream &out, const json &j) {
  const json &m = j["memory_attributes"];
  report::Title(out, "Processor memory attributes");
  if (!m["present"].get<bool>()) {
    out << "  no EFI_CPU_ARCH_PROTOCOL\n";
    return;
  }
  if (m["requests"].empty()) out << "  no SetMemoryAttributes call\n";
  for (const json &r : m["requests"]) {
    out << "  " << report::Ms(r["time_ns"].get<uint64_t>()) << " " << S(r["phase"])
        << ": SetMemoryAttributes [" << S(r["base"]) << ", " << S(r["end"]) << ") "
        << S(r["attribute_names"]) << " -> " << S(r["status"]) << ": " << S(r["outcome"]);
    if (!r["processors_changed"].empty()) {
      out << " (processors";
      for (const json &p : r["processors_changed"]) out << " " << p.get<unsigned>();
      out << ")";
    }
    out << "\n";
  }
}

}  // namespace

// Ties the scenario key to its parser, the model's factory and the report section. The unit is
// built on the first call, and later calls return the same object.
const ModelUnit &CpuArchUnit() {
  static const ModelUnit unit{"cpu_arch",
                              {{"firmware", "cpu_arch"}},
                              ParseCpuArch,
                              MakeModelOnFirmware<CpuArchModel>,
                              {{"Processor memory attributes", CpuArchJson, CpuArchText}}};
  return unit;
}

}  // namespace sim
