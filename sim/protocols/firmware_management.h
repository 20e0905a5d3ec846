// EFI_FIRMWARE_MANAGEMENT_PROTOCOL instances of the scenario, one handle each. GetImageInfo is
// called twice, as the protocol defines it: with too small a buffer it answers
// EFI_BUFFER_TOO_SMALL and the size; with room it writes the image descriptors (version 4,
// each with its ImageTypeId) and hands the caller a package version name from the firmware's
// pool, which the caller frees. The other members are refused as the driver has no use for
// them. Each image's "LastUpdateTime" is a variable of the scenario (vendor GUID: the
// ImageTypeId).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/protocols/live_model.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/firmware_management.h"

namespace sim {

// Scenario: "firmware": {"firmware_images": [{"name", "image_type_ids", "package_version_name",
// "package_version", "size_status", "status", "descriptor_bytes", "descriptor_count"}]}.
struct FirmwareImageSpec {
  std::string name;
  std::vector<EFI_GUID> imageTypeIds;  // one descriptor each, in order
  std::u16string packageVersionName;
  uint32_t packageVersion = 1;
  std::optional<EFI_STATUS> sizeStatus;  // the size query answers this instead
  std::optional<EFI_STATUS> status;      // the call with room fails with this
  // The descriptor buffer as given instead of built, with the count it reports.
  std::optional<std::vector<uint8_t>> descriptorBytes;
  uint8_t descriptorCount = 0;
};
struct FirmwareImagesSpec {
  std::vector<FirmwareImageSpec> images;
};

struct FirmwareImageCall : LogStamp {
  size_t Image = 0;
  UINTN SizeOffered = 0;
  UINTN SizeNeeded = 0;
  bool NameHandedOut = false;  // a package version name was allocated for the caller
  EFI_STATUS Status = EFI_SUCCESS;
};
struct FirmwareImagesLog {
  std::vector<std::string> Names;
  std::vector<FirmwareImageCall> Calls;
};

class FirmwareManagementModel : public Model, public LiveInstance<FirmwareManagementModel> {
 public:
  explicit FirmwareManagementModel(Firmware &firmware) : firmware_(firmware) {}
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;

  EFI_STATUS GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *self, UINTN *size,
                          EFI_FIRMWARE_IMAGE_DESCRIPTOR *info, UINT32 *descriptorVersion,
                          UINT8 *descriptorCount, UINTN *descriptorSize, UINT32 *packageVersion,
                          CHAR16 **packageVersionName);
  void Refused(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *self, const char *member);

 private:
  struct Image {
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL Interface{};
    const FirmwareImageSpec *Spec = nullptr;
    size_t Index = 0;
    std::u16string IdName, VersionName;  // what the descriptors point at
  };
  Image *Find(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *self);

  Firmware &firmware_;
  std::vector<std::unique_ptr<Image>> images_;
  FirmwareImagesLog log_;
};

}  // namespace sim
