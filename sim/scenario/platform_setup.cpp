#include "sim/scenario/platform_setup.h"

#include "sim/firmware/hob_builder.h"
#include "sim/firmware/known_guids.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"

namespace sim {

namespace {

// A raw HOB may declare a length other than its size only where the length ends the walk
// (too small to step over its own header); any other mismatch would send the walk into
// bytes that are not a HOB, or past the end of the list.
void CheckRawHobLength(const HobSpec &h, size_t index) {
  const size_t size = sizeof(EFI_HOB_GENERIC_HEADER) + h.data.size();
  const size_t header = h.type == EFI_HOB_TYPE_GUID_EXTENSION ? sizeof(EFI_HOB_GUID_TYPE)
                                                              : sizeof(EFI_HOB_GENERIC_HEADER);
  if (*h.length == size || *h.length < header) return;
  throw ScenarioError("hobs[" + std::to_string(index) + "].length",
                      "declares " + std::to_string(*h.length) + " bytes but the HOB has " +
                          std::to_string(size) + "; a length may differ from the size only "
                          "when it is below " + std::to_string(header) + " (it then ends the walk)");
}

std::vector<uint8_t> BuildHobList(const Scenario &s) {
  HobBuilder hobs;
  for (size_t i = 0; i < s.hobs.size(); ++i) {
    const HobSpec &h = s.hobs[i];
    if (h.kind == HobSpec::Kind::Guid) {
      hobs.AddGuid(h.name, h.data);
    } else if (h.length) {
      CheckRawHobLength(h, i);
      hobs.AddRaw(h.type, *h.length, h.data);
    } else {
      hobs.AddHob(h.type, h.data);
    }
  }
  return hobs.Finish();
}

}  // namespace

Platform::Platform(const Scenario &s, const BootOptions &options, BootResult &result)
    : machine_(s.processors) {
  firmware_ = std::make_unique<Firmware>(machine_);
  Firmware &fw = *firmware_;
  ctx_ = std::unique_ptr<BootContext>(new BootContext{machine_, fw, s, options, result, {}});
  fw.SetSystemTableRevision(s.systemTableRevision);
  fw.SetClockBase(s.clock);
  fw.InstallConfigurationTable(KnownGuidOf("EFI_DXE_SERVICES"), s.dxeServices ? fw.DxeServices() : nullptr);

  for (const ModelUnit *unit : ModelUnits())
    if (unit->Make) ctx_->models.push_back(unit->Make(*ctx_));
  for (auto &model : ctx_->models) model->Attach(*ctx_);
  fw.InstallHobList(BuildHobList(s));

  for (const ProtocolInstallSpec &spec : s.protocols) {
    std::vector<uint8_t> storage = spec.interfaceBytes;
    if (storage.size() < 64) storage.resize(64, 0);
    scheduled_.push_back({&spec, std::move(storage)});
  }
}

Platform::~Platform() {
  // Models go before the firmware whose services they may still call as they end.
  ctx_->models.clear();
}

void Platform::InstallScheduled(BootPoint when) {
  for (auto &p : scheduled_)
    if (p.Spec->when == when) firmware_->InstallProtocol(p.Spec->guid, p.Interface.data());
}

void Platform::Capture() {
  for (auto &model : ctx_->models) model->Capture(*ctx_);
}

}  // namespace sim
