/*
 * Keeps a zero-filled block of host memory and publishes its address through a one-pointer
 * protocol. The scenario section sets the block's size or removes the protocol. Attach sizes the
 * block before installing, and the host then inspects the bytes with bounds-checked readers.
 */
#include "sim/protocols/shared_data_area.h"

#include "sim/firmware/firmware.h"
#include "sim/firmware/known_guids.h"
#include "sim/scenario/json_field.h"

namespace sim {

const EFI_GUID &SharedDataAreaModel::Guid() {
  return KnownGuidOf("SharedDataAreaProtocol");
}

SharedDataAreaModel::SharedDataAreaModel() {
  Resize(kDefaultSize);
}

void SharedDataAreaModel::Resize(size_t size) {
  // assign may move the storage, so the published pointer is renewed with it; a size of 0
  // publishes null.
  area_.assign(size, 0);
  interface_.DataArea = area_.empty() ? nullptr : area_.data();
}

uint32_t SharedDataAreaModel::Read32(size_t offset) const {
  // Testing the offset first keeps the subtraction from wrapping. In 4096 bytes, offset 4092 is
  // the last that fits and 4093 gives 0.
  if (offset > area_.size() || area_.size() - offset < 4) return 0;
  return uint32_t(area_[offset]) | uint32_t(area_[offset + 1]) << 8 |
         uint32_t(area_[offset + 2]) << 16 | uint32_t(area_[offset + 3]) << 24;
}

bool SharedDataAreaModel::Written(size_t offset, size_t length) const {
  // Comparing i - offset with length avoids a sum that could overflow; a range running past the
  // area is cut at its end.
  for (size_t i = offset; i < area_.size() && i - offset < length; ++i)
    if (area_[i] != 0) return true;
  return false;
}

void SharedDataAreaModel::Attach(BootContext &ctx) {
  const SharedDataAreaSpec &spec = ctx.scenario.ModelSpec<SharedDataAreaSpec>();
  if (!spec.size) return;
  Resize(*spec.size);
  ctx.firmware.InstallProtocol(Guid(), Interface());
  installed_ = true;
}

namespace {

// The start-up stores the capture page's address at offset 2588 of the area.
constexpr uint32_t kSmallestArea = 2592;

void ParseSharedDataArea(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("shared_data_area")) return;
  Field sd = root["firmware"]["shared_data_area"];
  SharedDataAreaSpec &spec = s.ModelSpec<SharedDataAreaSpec>();
  if (sd.Off()) {
    // An empty size is how Attach and the warning recognise a board without the protocol.
    spec.size.reset();
    return;
  }
  sd.OnlyKeys({"size"});
  spec.size = uint32_t(sd["size"].Unsigned(1 << 20));
  if (*spec.size < kSmallestArea)
    sd["size"].Fail("must be at least 2592 bytes (the capture address is stored at offset 2588)");
}

void WarnSharedDataArea(const Scenario &s, std::vector<ScenarioWarning> &warnings) {
  if (!s.ModelSpec<SharedDataAreaSpec>().size)
    warnings.push_back(
        {"firmware.shared_data_area",
         "no SharedDataAreaProtocol: the PMC capture page's address is not published"});
}

}  // namespace

const ModelUnit &SharedDataAreaUnit() {
  static const ModelUnit unit{"shared_data_area",
                              {{"firmware", "shared_data_area"}},
                              ParseSharedDataArea,
                              MakeModel<SharedDataAreaModel>,
                              {},
                              WarnSharedDataArea};
  return unit;
}

}  // namespace sim
