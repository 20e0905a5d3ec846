/*
 * Publishes the driver's loaded images as the scenario describes them: a loaded image protocol
 * with a device path, and a driver binding if a version is given. ParseImage builds or checks the
 * path, Attach prepares the interfaces without installing them, and PhaseBegins installs each one
 * when its phase comes. The binding needs the handle that the loaded image received, so it always
 * goes second. Capture collects the logs for the report, where LastNodeText puts the path into
 * words.
 */
#include "sim/protocols/driver_images.h"

#include <cstring>

#include "sim/firmware/guid_text.h"
#include "sim/firmware/known_guids.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr uint8_t kMediaType = 4, kPiwgFileSubtype = 6;
constexpr uint8_t kEndType = 0x7F, kEndEntireSubtype = 0xFF;
constexpr size_t kNodeHeader = 4;
constexpr size_t kMaxPathSize = 0x1000;

// Members of a driver binding the driver has no reason to call: a call is its fault.
EFI_STATUS BindingCalled(const char *member) {
  LiveModel<DriverImagesModel>(member);
  if (Firmware *fw = Firmware::Current())
    fw->Owner().Fault(std::string(member) + ": the driver called a member it has no use for");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  return BindingCalled("EFI_DRIVER_BINDING_PROTOCOL.Supported");
}
EFIAPI EFI_STATUS BindingStart(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                               EFI_DEVICE_PATH_PROTOCOL *) {
  return BindingCalled("EFI_DRIVER_BINDING_PROTOCOL.Start");
}
EFIAPI EFI_STATUS BindingStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  return BindingCalled("EFI_DRIVER_BINDING_PROTOCOL.Stop");
}

}  // namespace

// Walks the nodes by their own lengths and returns an empty string for a well-formed path, or else
// the reason it is not. LastNodeText walks without these checks, so a path from a scenario has to
// pass here first.
std::string DevicePathProblem(const std::vector<uint8_t> &path) {
  size_t at = 0;
  while (at + kNodeHeader <= path.size()) {
    // The length is little-endian and includes the 4-byte header: bytes 14 00 mean 20.
    const size_t length = path[at + 2] | (path[at + 3] << 8);
    // A length of 0 would keep the walk on the same node for ever, and one of 1 to 3 would land
    // inside the header.
    if (length < kNodeHeader)
      return "node at byte " + std::to_string(at) + " is shorter than 4 bytes";
    if (at + length > path.size())
      return "node at byte " + std::to_string(at) + " runs past the end of the path";
    // Only the end-entire node finishes the path, and it must be the last thing in it. An end node
    // of another subtype is stepped over like any other node.
    if (path[at] == kEndType && path[at + 1] == kEndEntireSubtype)
      return at + length == path.size() ? "" : "bytes follow the end node";
    at += length;
  }
  // Reached when fewer than 4 bytes are left, which includes an empty path.
  return "the path does not end with the end node (7F FF 04 00)";
}

namespace {

// The last node before the end node, in words: "PIWG firmware file <GUID>", or its type.
std::string LastNodeText(const std::vector<uint8_t> &path) {
  // Stops at the first node of the end type, whatever its subtype, with last at the node before
  // it.
  size_t at = 0, last = 0;
  while (at + kNodeHeader <= path.size() && path[at] != kEndType) {
    last = at;
    at += path[at + 2] | (path[at + 3] << 8);
  }
  // The walk never moved, so there is no node to describe.
  if (at == 0) return "only the end node";
  // The size check makes sure a whole GUID follows the header before it is read. It is copied out
  // because its bytes in the path need not be aligned for an EFI_GUID.
  if (path[last] == kMediaType && path[last + 1] == kPiwgFileSubtype &&
      last + kNodeHeader + sizeof(EFI_GUID) <= path.size()) {
    EFI_GUID file;
    std::memcpy(&file, &path[last + kNodeHeader], sizeof file);
    return "PIWG firmware file " + report::GuidName(file);
  }
  return "node type " + report::Hex(path[last], report::kHexDigits8) + " subtype " +
         report::Hex(path[last + 1], report::kHexDigits8);
}

}  // namespace

std::vector<uint8_t> FirmwareFilePath(const EFI_GUID &file) {
  // The node length of 20 is the 4-byte header plus the 16-byte GUID; with the end node the path
  // is 24 bytes. The GUID keeps its layout in memory, which is how LastNodeText reads it back.
  std::vector<uint8_t> path = {kMediaType, kPiwgFileSubtype, 20, 0};
  const auto *g = reinterpret_cast<const uint8_t *>(&file);
  path.insert(path.end(), g, g + sizeof file);
  path.insert(path.end(), {kEndType, kEndEntireSubtype, 4, 0});
  return path;
}

void DriverImagesModel::Attach(BootContext &ctx) {
  for (const DriverImageSpec &spec : ctx.scenario.ModelSpec<DriverImagesSpec>().images) {
    // Each image has its own allocation, so the interfaces given to the driver keep their
    // addresses while images_ grows.
    auto image = std::make_unique<Image>();
    image->Path = spec.filePath;
    image->Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    image->Loaded.SystemTable = ctx.firmware.SystemTable();
    // Points into the buffer of image->Path, so Path must not be resized or replaced after this.
    image->Loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image->Path.data());
    image->Binding.Supported = BindingSupported;
    image->Binding.Start = BindingStart;
    image->Binding.Stop = BindingStop;
    // The 0 is only a filler: without a version PhaseBegins does not install the binding.
    image->Binding.Version = spec.version.value_or(0);
    image->Log.When = spec.when;
    image->Log.Name = spec.name;
    image->Log.FilePath = spec.filePath;
    image->Log.Version = spec.version;
    images_.push_back(std::move(image));
  }
}

void DriverImagesModel::PhaseBegins(BootContext &ctx, const BootPhase &phase) {
  for (auto &image : images_) {
    if (!InstallsNow(image->Log.When, phase)) continue;
    InstallScheduled(ctx, KnownGuidOf("EFI_LOADED_IMAGE_PROTOCOL"), &image->Loaded, image->Log);
    // Without a successful install there is no handle to put a binding on, and an image without a
    // version is meant to have none.
    if (!image->Log.Installed || !image->Log.Version) continue;
    // The handle exists only once the loaded image is installed, so these fields cannot be filled
    // in Attach. Both name the same handle, the one the binding itself is installed on.
    image->Binding.ImageHandle = image->Binding.DriverBindingHandle = image->Log.Handle;
    firmware_.InstallProtocol(KnownGuidOf("EFI_DRIVER_BINDING_PROTOCOL"), &image->Binding,
                              image->Log.Handle);
  }
}

void DriverImagesModel::Capture(BootContext &ctx) {
  DriverImagesLog log;
  for (const auto &image : images_) log.Images.push_back(image->Log);
  ctx.result.Logs.Put(log);
}

namespace {

DriverImageSpec ParseImage(const Field &f) {
  f.OnlyKeys({"name", "when", "firmware_file", "file_path", "version", "comment"});
  DriverImageSpec image;
  if (f.Has("name")) image.name = f["name"].String();
  image.when = ParseWhen(f);
  // Equal answers mean that both keys are given or neither is; exactly one must be there.
  if (f.Has("firmware_file") == f.Has("file_path"))
    f.Fail("needs one of \"firmware_file\" and \"file_path\"");
  if (f.Has("firmware_file")) {
    image.filePath = FirmwareFilePath(f["firmware_file"].Guid());
  } else {
    image.filePath = f["file_path"].Bytes(kMaxPathSize);
    // A malformed path stops the scenario here, so the report code can walk it unchecked.
    if (std::string problem = DevicePathProblem(image.filePath); !problem.empty())
      f["file_path"].Fail(problem);
  }
  // A version of 0 is not the same as none: 0 installs a binding whose Version is 0, while a
  // missing key installs no binding.
  if (f.Has("version")) image.version = uint32_t(f["version"].Unsigned(0xFFFFFFFF));
  return image;
}

void ParseDriverImages(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("driver_images")) return;
  Field f = root["firmware"]["driver_images"];
  DriverImagesSpec &spec = s.ModelSpec<DriverImagesSpec>();
  // Cleared before the switched-off check, so turning the key off leaves no images, even if some
  // were set earlier.
  spec.images.clear();
  if (f.Off()) return;
  if (!f.Raw().is_array()) f.Fail("expected an array of images");
  for (size_t i = 0; i < f.Size(); ++i) spec.images.push_back(ParseImage(f.At(i)));
}

void DriverImagesJson(const BootResult &boot, json &report) {
  json images = json::array();
  for (const DriverImageLog &image : boot.Log<DriverImagesLog>().Images) {
    json j = ScheduledJson(image);
    j["name"] = image.Name;
    j["file_path"] = report::HexBytes(image.FilePath);
    j["last_node"] = LastNodeText(image.FilePath);
    // Null stands for no driver binding, and DriverImagesText tests for it, so a Version of 0
    // still prints as a binding.
    j["driver_binding_version"] =
        image.Version ? json(report::Hex(*image.Version, report::kHexDigits32)) : json(nullptr);
    images.push_back(j);
  }
  report["driver_images"] = images;
}

void DriverImagesText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "Driver images");
  if (j["driver_images"].empty()) out << "  none\n";
  for (const json &image : j["driver_images"]) {
    out << "  " << (S(image["name"]).empty() ? std::string("(unnamed)") : S(image["name"])) << ": "
        << S(image["last_node"]) << "; "
        << (image["driver_binding_version"].is_null()
                ? std::string("no driver binding")
                : "driver binding Version " + S(image["driver_binding_version"]))
        << "; " << ScheduledText(image) << "\n";
  }
}

}  // namespace

const ModelUnit &DriverImagesUnit() {
  static const ModelUnit unit{"driver_images",
                              {{"firmware", "driver_images"}},
                              ParseDriverImages,
                              MakeModelOnFirmware<DriverImagesModel>,
                              {{"Driver images", DriverImagesJson, DriverImagesText}}};
  return unit;
}

}  // namespace sim
