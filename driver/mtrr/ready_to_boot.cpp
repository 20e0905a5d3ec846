#include "driver/mtrr/ready_to_boot.h"

#include "driver/board/board.h"
#include "driver/core/graphics_aperture.h"
#include "driver/core/primitives.h"
#include "driver/core/services.h"
#include "driver/cpu/cpu.h"
#include "driver/mtrr/attribute_programming.h"
#include "driver/mtrr/range_map.h"
#include "driver/mtrr/register_access.h"
#include "uefi/protocols/mp_services.h"

namespace {

constexpr UINT64 k4GiB = 0x100000000ull;

// One candidate for a type change before the layout is rebuilt.
struct ApertureRetype {
  UINT64 Base;
  // 0 means not known yet: the length then comes from the mask of the matching register pair.
  UINT64 Length;
  MemoryType MatchType;
  MemoryType NewType;
  // Cleared after the first match, so a row is applied at most once.
  bool Armed;
};

UINT64 ConfigAddress(const board::PciLocation &f, UINT16 offset) {
  return PcieAddress(f.Bus, f.Device, f.Function, offset);
}

UINT32 ConfigRead32(const board::PciLocation &f, UINT16 offset) {
  UINT32 value = 0;
  EcamReadBuffer(ConfigAddress(f, offset), sizeof value, &value);
  return value;
}

// 11 GiB gives 16 GiB, and an exact power of two gives itself. Above 2^63 the shift runs out and
// the result is 0.
UINT64 SmallestPowerOfTwoAtLeast(UINT64 value) {
  UINT64 p = 1;
  while (p < value && p != 0) p <<= 1;
  return p;
}

bool Contains(const TypedRange &r, UINT64 address) {
  // Subtracting the base avoids the overflow that Base + Length could have. An unused pair has
  // Length 0 and contains nothing.
  return r.Length != 0 && r.Base <= address && address - r.Base < r.Length;
}

// The effective map of the image's variable registers (what fits in the capacity). Kept out
// of line so the decoded ranges leave the stack before the layout is rebuilt.
__attribute__((noinline)) UINT64 BuildEffectiveMap(const MtrrSettings &image, UINT32 vcnt,
                                                   TypedRange map[kReadyToBootMapCapacity]) {
  const AddressMasks masks = GetAddressMasks();
  UINT64 count = 1;
  // One element spans the whole address space with the default type, which stays wherever no
  // variable range is laid over it.
  map[0] = {0, masks.WidthMask + 1, DefTypeDefault(image.DefaultType)};
  TypedRange ranges[kMtrrMaxVariablePairs];
  DecodeVariablePairs(image.Variable, vcnt, masks.WidthMask, masks.FrameMask, ranges);
  OverlayVariableRanges(ranges, vcnt, map, kReadyToBootMapCapacity, &count);  // not examined
  return count;
}

}  // namespace

UINT64 ReadUpperMemoryLimit() {
  const UINT64 low = ConfigRead32(board::kHostBridge, board::kUpperMemoryLimitOffset);
  const UINT64 high = ConfigRead32(board::kHostBridge, board::kUpperMemoryLimitOffset + 4);
  return ((high << 32) | low) & board::kUpperMemoryLimitMask;
}

// Works on the live registers, not on a captured image, so edits to an image do not show here
// until they are loaded.
MemoryType EffectiveTypeAt(UINT64 address) {
  if (!MtrrFeaturePresent()) return kMemoryTypeUc;
  const UINT64 defType = cpu::ReadMsr(IA32_MTRR_DEF_TYPE);
  if (!DefTypeEnabled(defType)) return kMemoryTypeUc;
  // Fixed registers take precedence over variable ones in the low range, so a matching row decides
  // without looking at the pairs.
  if (address < kFixedMtrrLimit && DefTypeFixedEnabled(defType)) {
    for (const FixedMtrrRow &row : kFixedMtrrTable) {
      if (!FixedRowContains(row, address)) continue;
      return FixedLaneType(cpu::ReadMsr(row.Msr), FixedLaneOf(row, address));
    }
  }
  const AddressMasks masks = GetAddressMasks();
  const UINT32 vcnt = VariablePairCount();
  MtrrVariablePair pairs[kMtrrMaxVariablePairs];
  TypedRange ranges[kMtrrMaxVariablePairs];
  ReadVariablePairs(nullptr, vcnt, pairs);
  DecodeVariablePairs(pairs, vcnt, masks.WidthMask, masks.FrameMask, ranges);
  MemoryType t = kMemoryTypeNone;
  for (UINT32 i = 0; i < vcnt; ++i) {
    if (!Contains(ranges[i], address)) continue;
    const MemoryType type = ranges[i].Type;
    // Pairs are merged in index order. UC, once found, stays; WT stays over a later WB, and WB
    // followed by WT becomes WT. In other mixes the later pair's type wins.
    if (t == kMemoryTypeNone) {
      t = type;
    } else if (!(t == type || t == kMemoryTypeUc ||
                 (t == kMemoryTypeWt && type == kMemoryTypeWb))) {
      t = type;
    }
  }
  return t == kMemoryTypeNone ? DefTypeDefault(defType) : t;
}

void RetypeBootApertures(MtrrSettings *bootImage) {
  const AddressMasks masks = GetAddressMasks();
  ApertureRetype rows[2] = {
      {board::kTopBootWindowBase, board::kTopBootWindowLength, kMemoryTypeWp, kMemoryTypeUc, true},
      {0, 0, kMemoryTypeWc, kMemoryTypeUc, false},
  };
  if (GraphicsDevicePresent()) {
    rows[1].Base = GraphicsApertureBar() & masks.FrameMask;
    rows[1].Armed = true;
  }

  const UINT32 vcnt = MtrrFeaturePresent() ? VariablePairCount() : 0;
  for (UINT32 i = 0; i < vcnt; ++i) {
    // The pair as it is now: an earlier retype may have rewritten it.
    const MtrrVariablePair pair = bootImage->Variable[i];
    const UINT64 address = RegisterAddressBits(pair.Base);
    const MemoryType t = EffectiveTypeAt(address);
    for (ApertureRetype &row : rows) {
      if (!row.Armed || row.Base != address || row.MatchType != t) continue;
      if (row.Length == 0) row.Length = (~RegisterAddressBits(pair.Mask) + 1) & masks.FrameMask;
      ApplyMemoryType(bootImage, row.Base, row.Length, row.NewType);  // a failure is ignored
      row.Armed = false;
      break;
    }
  }
}

EFI_STATUS BuildReadyToBootLayout(MtrrSettings *newImage, UINT64 upperMemoryLimit,
                                  const TypedRange *map, UINT64 mapCount) {
  UINT64 lastWb = 0;
  for (UINT64 i = 0; i < mapCount; ++i) {
    const EFI_STATUS status = ApplyMemoryType(newImage, map[i].Base, map[i].Length, map[i].Type);
    if (EFI_ERROR(status)) return status;
    if (map[i].Type == kMemoryTypeWb) lastWb = i;
  }
  if (ApertureConfigHobSelected()) {
    const EFI_STATUS status = ApplyMemoryType(newImage, board::kApertureConfigUcBase,
                                              board::kApertureConfigUcLength, kMemoryTypeUc);
    if (EFI_ERROR(status)) return status;
  }
  if (mapCount == 0) return EFI_SUCCESS;

  const UINT64 wbBase = map[lastWb].Base;
  const UINT64 wbEnd = map[lastWb].Base + map[lastWb].Length;
  if (upperMemoryLimit <= wbEnd) return EFI_SUCCESS;
  UINT64 top = SmallestPowerOfTwoAtLeast(upperMemoryLimit);
  const UINT64 start = wbBase > k4GiB ? wbBase : k4GiB;
  // Largest power-of-two top that one request can make WB; failures are not reported and
  // leave the image as it was.
  while (top > wbEnd) {
    if (top <= start) return EFI_SUCCESS;
    if (!EFI_ERROR(ApplyMemoryType(newImage, start, top - start, kMemoryTypeWb)))
      return EFI_SUCCESS;
    top >>= 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ComputeReadyToBootMtrrs(MtrrSettings *bootImage) {
  if (!MtrrFeaturePresent()) return EFI_UNSUPPORTED;
  if (bootImage == nullptr) return EFI_INVALID_PARAMETER;

  ZeroBytes(bootImage, sizeof *bootImage);
  CaptureMtrrSettings(bootImage);
  const UINT32 vcnt = VariablePairCount();
  // Must come before the map is built, since the map is how the retyped apertures reach the new
  // layout.
  RetypeBootApertures(bootImage);

  TypedRange map[kReadyToBootMapCapacity];
  const UINT64 mapCount = BuildEffectiveMap(*bootImage, vcnt, map);

  const UINT64 upperMemoryLimit = ReadUpperMemoryLimit();

  MtrrSettings newImage;
  ZeroBytes(&newImage, sizeof newImage);
  // Addresses that no pair covers take the default type, so WB memory need not use up register
  // pairs.
  newImage.DefaultType = kMemoryTypeWb;
  EFI_STATUS status = BuildReadyToBootLayout(&newImage, upperMemoryLimit, map, mapCount);
  if (status == EFI_OUT_OF_RESOURCES) {
    // Too few registers with WB as the default: keep the captured default type.
    ZeroBytes(&newImage, sizeof newImage);
    // The failed attempt may have filled some pairs, hence the cleared image before the second
    // try.
    newImage.DefaultType = bootImage->DefaultType;
    status = BuildReadyToBootLayout(&newImage, upperMemoryLimit, map, mapCount);
  }
  // No register has been written yet, so an error leaves the processor as it was.
  if (EFI_ERROR(status)) return status;

  // Only the variable pairs and the default type are replaced; the fixed registers are written
  // back with their captured values.
  MoveBytes(bootImage->Variable, newImage.Variable, sizeof bootImage->Variable);
  bootImage->DefaultType = newImage.DefaultType;
  RestoreMtrrSettings(bootImage);
  return EFI_SUCCESS;
}

EFIAPI void ApplyMtrrSettingsOnAp(void *settings) {
  RestoreMtrrSettings(static_cast<const MtrrSettings *>(settings));
}

EFI_STATUS ReprogramMtrrsAtReadyToBoot(EFI_EVENT event) {
  // Stays valid until StartupAllAPs returns, which it does only when every processor is done.
  MtrrSettings bootImage;
  const EFI_STATUS status = ComputeReadyToBootMtrrs(&bootImage);
  if (EFI_ERROR(status)) return status;  // the event stays open

  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  void *interface = nullptr;
  // Without the protocol only the boot processor is reprogrammed, and the event is still closed.
  if (!EFI_ERROR(bs->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface)) &&
      interface != nullptr) {
    auto *mp = static_cast<EFI_MP_SERVICES_PROTOCOL *>(interface);
    // MTRRs must agree on all processors, so the others get the register contents rather than the
    // computed image.
    CaptureMtrrSettings(&bootImage);  // what the boot processor's registers now hold
    // FALSE lets the processors run the procedure at the same time, the null event makes the call
    // blocking, and 0 sets no time limit. They share one image, which the procedure only reads.
    mp->StartupAllAPs(mp, ApplyMtrrSettingsOnAp, FALSE, nullptr, 0, &bootImage, nullptr);
  }
  // Closing the event keeps a later signal from repeating the work.
  return bs->CloseEvent(event);
}

EFIAPI void OnReadyToBootMtrrs(EFI_EVENT event, void *) {
  ReprogramMtrrsAtReadyToBoot(event);
}

// The MTRR code keeps no module-wide state: every run starts from the registers.
void MtrrModuleReset() {}
