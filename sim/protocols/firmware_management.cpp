#include "sim/protocols/firmware_management.h"

#include <cstring>

#include "sim/firmware/known_guids.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/scenario_names.h"

namespace sim {

namespace {

constexpr size_t kMaxImages = 64;
constexpr size_t kMaxDescriptors = 16;
constexpr size_t kMaxNameChars = 256;
constexpr size_t kMaxDescriptorBytes = 64 * 1024;

FirmwareManagementModel &LiveFirmwareManagement(const char *member) {
  return LiveModel<FirmwareManagementModel>(member);
}

EFIAPI EFI_STATUS FmpGetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *self, UINTN *size,
                                  EFI_FIRMWARE_IMAGE_DESCRIPTOR *info, UINT32 *descriptorVersion,
                                  UINT8 *descriptorCount, UINTN *descriptorSize,
                                  UINT32 *packageVersion, CHAR16 **packageVersionName) {
  return LiveFirmwareManagement("EFI_FIRMWARE_MANAGEMENT_PROTOCOL.GetImageInfo")
      .GetImageInfo(self, size, info, descriptorVersion, descriptorCount, descriptorSize,
                    packageVersion, packageVersionName);
}

// GetImage, SetImage, CheckImage, GetPackageInfo and SetPackageInfo: the driver has no use
// for them, so a call is its fault. Their parameters are not read.
template <const char *Member>
EFIAPI EFI_STATUS FmpRefused(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *self) {
  LiveFirmwareManagement(Member).Refused(self, Member);
  return EFI_UNSUPPORTED;
}
constexpr char kGetImage[] = "EFI_FIRMWARE_MANAGEMENT_PROTOCOL.GetImage";
constexpr char kSetImage[] = "EFI_FIRMWARE_MANAGEMENT_PROTOCOL.SetImage";
constexpr char kCheckImage[] = "EFI_FIRMWARE_MANAGEMENT_PROTOCOL.CheckImage";
constexpr char kGetPackageInfo[] = "EFI_FIRMWARE_MANAGEMENT_PROTOCOL.GetPackageInfo";
constexpr char kSetPackageInfo[] = "EFI_FIRMWARE_MANAGEMENT_PROTOCOL.SetPackageInfo";

std::u16string Wide(const std::string &text) {
  return std::u16string(text.begin(), text.end());
}

}  // namespace

FirmwareManagementModel::Image *FirmwareManagementModel::Find(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *self) {
  for (auto &image : images_)
    if (&image->Interface == self) return image.get();
  return nullptr;
}

void FirmwareManagementModel::Refused(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *, const char *member) {
  firmware_.Owner().Fault(std::string(member) + ": the driver called a member it has no use for");
}

EFI_STATUS FirmwareManagementModel::GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *self,
                                                 UINTN *size, EFI_FIRMWARE_IMAGE_DESCRIPTOR *info,
                                                 UINT32 *descriptorVersion, UINT8 *descriptorCount,
                                                 UINTN *descriptorSize, UINT32 *packageVersion,
                                                 CHAR16 **packageVersionName) {
  FirmwareImageCall call;
  firmware_.Stamp(call);
  auto done = [&](EFI_STATUS status) {
    call.Status = status;
    log_.Calls.push_back(call);
    return status;
  };
  Image *image = Find(self);
  if (image == nullptr || size == nullptr) return done(EFI_INVALID_PARAMETER);
  const FirmwareImageSpec &spec = *image->Spec;
  call.Image = image->Index;
  call.SizeOffered = *size;
  if (spec.sizeStatus) return done(*spec.sizeStatus);
  const size_t count = spec.descriptorBytes ? spec.descriptorCount : spec.imageTypeIds.size();
  const size_t needed = spec.descriptorBytes ? spec.descriptorBytes->size()
                                             : count * sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  call.SizeNeeded = needed;
  if (*size < needed) {
    *size = needed;
    return done(EFI_BUFFER_TOO_SMALL);
  }
  if (info == nullptr || descriptorVersion == nullptr || descriptorCount == nullptr ||
      descriptorSize == nullptr || packageVersion == nullptr || packageVersionName == nullptr)
    return done(EFI_INVALID_PARAMETER);
  if (spec.status) return done(*spec.status);
  auto *bytes = reinterpret_cast<uint8_t *>(info);
  if (spec.descriptorBytes) {
    if (needed != 0) std::memcpy(bytes, spec.descriptorBytes->data(), needed);
  } else {
    for (size_t i = 0; i < count; ++i) {
      EFI_FIRMWARE_IMAGE_DESCRIPTOR d = {};
      d.ImageIndex = uint8_t(i + 1);
      d.ImageTypeId = spec.imageTypeIds[i];
      d.ImageId = i + 1;
      d.ImageIdName = image->IdName.data();
      d.Version = spec.packageVersion;
      d.VersionName = image->VersionName.data();
      std::memcpy(bytes + i * sizeof(d), &d, sizeof(d));
    }
  }
  void *name = nullptr;
  const size_t nameBytes = (spec.packageVersionName.size() + 1) * sizeof(CHAR16);
  if (EFI_ERROR(firmware_.AllocatePoolAt(EfiBootServicesData, nameBytes, &name,
                                         reinterpret_cast<const void *>(&FmpGetImageInfo))))
    return done(EFI_OUT_OF_RESOURCES);
  std::memcpy(name, spec.packageVersionName.c_str(), nameBytes);
  *size = needed;
  *descriptorVersion = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  *descriptorCount = uint8_t(count);
  *descriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  *packageVersion = spec.packageVersion;
  *packageVersionName = static_cast<CHAR16 *>(name);
  call.NameHandedOut = true;
  return done(EFI_SUCCESS);
}

void FirmwareManagementModel::Attach(BootContext &ctx) {
  const FirmwareImagesSpec &spec = ctx.scenario.ModelSpec<FirmwareImagesSpec>();
  for (size_t i = 0; i < spec.images.size(); ++i) {
    auto image = std::make_unique<Image>();
    image->Spec = &spec.images[i];
    image->Index = i;
    image->IdName = Wide(spec.images[i].name);
    image->VersionName = spec.images[i].packageVersionName;
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL &p = image->Interface;
    p.GetImageInfo = FmpGetImageInfo;
    p.GetImage = FmpRefused<kGetImage>;
    p.SetImage = FmpRefused<kSetImage>;
    p.CheckImage = FmpRefused<kCheckImage>;
    p.GetPackageInfo = FmpRefused<kGetPackageInfo>;
    p.SetPackageInfo = FmpRefused<kSetPackageInfo>;
    firmware_.InstallProtocol(KnownGuidOf("EFI_FIRMWARE_MANAGEMENT_PROTOCOL"), &p);
    log_.Names.push_back(spec.images[i].name);
    images_.push_back(std::move(image));
  }
}

void FirmwareManagementModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(log_);
}

namespace {

using nlohmann::json;

FirmwareImageSpec ParseFirmwareImage(const Field &f) {
  f.OnlyKeys({"name", "image_type_ids", "package_version_name", "package_version", "size_status",
              "status", "descriptor_bytes", "descriptor_count", "comment"});
  FirmwareImageSpec image;
  if (f.Has("name")) image.name = f["name"].String();
  if (image.name.size() > kMaxNameChars) f["name"].Fail("at most 256 characters");
  if (f.Has("image_type_ids")) {
    const Field ids = f["image_type_ids"];
    if (ids.Size() > kMaxDescriptors) ids.Fail("at most 16 descriptors");
    for (size_t i = 0; i < ids.Size(); ++i) image.imageTypeIds.push_back(ScenarioGuid(ids.At(i)));
  }
  if (f.Has("package_version_name")) {
    const std::string name = f["package_version_name"].String();
    if (name.size() > kMaxNameChars) f["package_version_name"].Fail("at most 256 characters");
    image.packageVersionName = Wide(name);
  }
  if (f.Has("package_version"))
    image.packageVersion = uint32_t(f["package_version"].Unsigned(0xFFFFFFFF));
  if (f.Has("size_status")) image.sizeStatus = ParseErrorStatus(f["size_status"]);
  if (f.Has("status")) image.status = ParseErrorStatus(f["status"]);
  if (f.Has("descriptor_bytes")) {
    if (f.Has("image_type_ids")) f.Fail("give \"image_type_ids\" or \"descriptor_bytes\"");
    image.descriptorBytes = f["descriptor_bytes"].Bytes(kMaxDescriptorBytes);
    image.descriptorCount =
        f.Has("descriptor_count") ? uint8_t(f["descriptor_count"].Unsigned(0xFF)) : 1;
  } else if (f.Has("descriptor_count")) {
    f["descriptor_count"].Fail("goes with \"descriptor_bytes\"");
  }
  return image;
}

void ParseFirmwareManagement(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("firmware_images")) return;
  const Field f = root["firmware"]["firmware_images"];
  FirmwareImagesSpec &spec = s.ModelSpec<FirmwareImagesSpec>();
  spec.images.clear();
  if (f.Off()) return;
  if (!f.Raw().is_array()) f.Fail("expected an array of firmware images");
  if (f.Size() > kMaxImages) f.Fail("at most " + std::to_string(kMaxImages) + " images");
  for (size_t i = 0; i < f.Size(); ++i) spec.images.push_back(ParseFirmwareImage(f.At(i)));
}

void FirmwareManagementJson(const BootResult &boot, json &report) {
  const FirmwareImagesLog &log = boot.Log<FirmwareImagesLog>();
  json calls = json::array();
  for (const auto &c : log.Calls)
    calls.push_back({{"image", c.Image},
                     {"size_offered", c.SizeOffered},
                     {"size_needed", c.SizeNeeded},
                     {"name_handed_out", c.NameHandedOut},
                     {"phase", c.Phase},
                     {"status", report::StatusName(c.Status)}});
  report["firmware_images"] = {{"names", log.Names}, {"calls", calls}};
}

void FirmwareManagementText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "Firmware images");
  const json &f = j["firmware_images"];
  if (f["names"].empty()) out << "  no EFI_FIRMWARE_MANAGEMENT_PROTOCOL instance\n";
  for (size_t i = 0; i < f["names"].size(); ++i)
    out << "  image " << i << ": " << (S(f["names"][i]).empty() ? "(unnamed)" : S(f["names"][i]))
        << "\n";
  for (const auto &c : f["calls"])
    out << "  " << S(c["phase"]) << ": image " << c["image"].get<size_t>() << " GetImageInfo with "
        << c["size_offered"].get<uint64_t>() << " bytes (needs " << c["size_needed"].get<uint64_t>()
        << ") -> " << S(c["status"])
        << (c["name_handed_out"].get<bool>() ? ", package version name from the pool" : "") << "\n";
}

}  // namespace

const ModelUnit &FirmwareManagementUnit() {
  static const ModelUnit unit{
      "firmware_images",
      {{"firmware", "firmware_images"}},
      ParseFirmwareManagement,
      MakeModelOnFirmware<FirmwareManagementModel>,
      {{"Firmware images", FirmwareManagementJson, FirmwareManagementText}}};
  return unit;
}

}  // namespace sim
