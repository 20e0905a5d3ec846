// Loaded driver images: EFI_LOADED_IMAGE_PROTOCOL with a file path (device-path bytes) on a
// handle of its own and, where the scenario gives a Version, EFI_DRIVER_BINDING_PROTOCOL on the
// same handle, as LoadImage and the driver's own entry point install them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/protocols/live_model.h"
#include "sim/protocols/scheduled_protocol.h"
#include "uefi/protocols/driver_binding.h"
#include "uefi/protocols/loaded_image.h"

namespace sim {

// Scenario: "firmware": {"driver_images": [{"name": "network driver", "when": "before_entry",
// "firmware_file": "<GUID>" or "file_path": "<device-path hex>", "version": "0x01020304"}]}.
// "firmware_file" builds a PIWG firmware-file node (type 4, subtype 6) and the end node;
// "file_path" is a whole path ending in the end node; "version" absent: no driver binding.
struct DriverImageSpec {
  std::string name;
  BootPoint when = BootPoint::BeforeEntry;
  std::vector<uint8_t> filePath;
  std::optional<uint32_t> version;
};
struct DriverImagesSpec {
  std::vector<DriverImageSpec> images;
};

struct DriverImageLog : ScheduledInstall {
  std::string Name;
  std::vector<uint8_t> FilePath;
  std::optional<uint32_t> Version;
};
struct DriverImagesLog {
  std::vector<DriverImageLog> Images;
};

// A path as firmware hands it out: nodes of at least 4 bytes, each inside the path, the last
// one the end of the entire path. Returns the problem, or "".
std::string DevicePathProblem(const std::vector<uint8_t> &path);

// The device path of a PIWG firmware file named `file`, with its end node.
std::vector<uint8_t> FirmwareFilePath(const EFI_GUID &file);

class DriverImagesModel : public Model, public LiveInstance<DriverImagesModel> {
 public:
  explicit DriverImagesModel(Firmware &firmware) : firmware_(firmware) {}
  void Attach(BootContext &ctx) override;
  void PhaseBegins(BootContext &ctx, const BootPhase &phase) override;
  void Capture(BootContext &ctx) override;

 private:
  struct Image {
    std::vector<uint8_t> Path;
    EFI_LOADED_IMAGE_PROTOCOL Loaded{};
    EFI_DRIVER_BINDING_PROTOCOL Binding{};
    DriverImageLog Log;
  };
  Firmware &firmware_;
  std::vector<std::unique_ptr<Image>> images_;  // stable addresses: the driver keeps pointers
};

}  // namespace sim
