#include "driver/core/graphics_aperture.h"

#include "driver/board/board.h"
#include "driver/core/identifiers.h"
#include "driver/core/primitives.h"
#include "driver/core/services.h"

namespace {

constexpr UINT16 kVendorIdOffset = 0x00;
constexpr UINT16 kNoDeviceVendorId = 0xFFFF;
// Size register: bits 16-20 count 128 MiB units beyond the first.
constexpr unsigned kSizeFieldShift = 16;
constexpr UINT32 kSizeFieldMask = 0x1F;
constexpr unsigned kSizeUnitShift = 27;  // 128 MiB

UINT64 GraphicsAddress(UINT16 offset) {
  return PcieAddress(board::kGraphics.Bus, board::kGraphics.Device, board::kGraphics.Function,
                     offset);
}

}  // namespace

bool GraphicsDevicePresent() {
  UINT16 vendor = 0;
  EcamReadBuffer(GraphicsAddress(kVendorIdOffset), sizeof vendor, &vendor);
  return vendor != kNoDeviceVendorId;
}

UINT64 GraphicsApertureBar() {
  UINT64 bar = 0;
  EcamReadBuffer(GraphicsAddress(board::kGraphicsApertureBarOffset), sizeof bar, &bar);
  return bar;
}

UINT64 GraphicsApertureSizeFromRegister() {
  UINT32 value = 0;
  EcamReadBuffer(GraphicsAddress(board::kGraphicsApertureSizeOffset), sizeof value, &value);
  const UINT64 field = (value >> kSizeFieldShift) & kSizeFieldMask;
  return (field + 1) << kSizeUnitShift;
}

bool ApertureConfigHobSelected() {
  const EFI_HOB_GUID_TYPE *hob = GuidHobFind(ApertureConfigHob);
  return hob != nullptr && GuidHobPayloadSize(hob) >= 1 && GuidHobPayload(hob)[0] == 1;
}
