#include "sim/scenario/platform_setup.h"

#include "sim/firmware/guid_text.h"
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
                          std::to_string(size) +
                          "; a length may differ from the size only "
                          "when it is below " +
                          std::to_string(header) + " (it then ends the walk)");
}

// Protocols whose members the driver calls or whose pointers it follows. A scheduled
// protocol is raw interface bytes: the driver would call through them. These come only from
// their models (`Model` names the scenario section, where there is one). Protocols the
// driver only waits for (platform ready, PXE base code, PCI enumeration complete) may be
// scheduled.
struct CalledProtocol {
  const char *Name;
  const char *Guid;
  const char *Model;
};
constexpr CalledProtocol kCalledProtocols[] = {
    {"EFI_SMBIOS_PROTOCOL", "03583FF6-CB36-4940-947E-B9B39F4AFAF7", "firmware.smbios"},
    {"EFI_PCD_PROTOCOL", "13A3F0F6-264A-3EF0-F2E0-DEC512342F34", "firmware.pcd"},
    {"the token PCD protocol", "11B34006-D85B-4D0A-A290-D5A571310EF7", "firmware.token_pcd"},
    {"the shared-data-area protocol", "C77AE556-40A3-41C0-ACE6-71438C60F871",
     "firmware.shared_data_area"},
    {"EFI_S3_SAVE_STATE_PROTOCOL", "E857CAF6-C046-45DC-BE3F-EE0765FBA887",
     "firmware.s3_save_state"},
    {"EFI_RSC_HANDLER_PROTOCOL", "86212936-0E76-41C8-A03A-2AF2FC1C39E2",
     "firmware.status_code_handler"},
    {"EFI_STATUS_CODE_PROTOCOL", "D2B2B828-0826-48A7-B3DF-983C006024F0",
     "firmware.status_code_handler"},
    {"EFI_MP_SERVICES_PROTOCOL", "3FDDA605-A76E-4F46-AD29-12F4531B3D08", nullptr},
    {"EFI_CPU_ARCH_PROTOCOL", "26BACCB1-6F42-11D4-BCE7-0080C73C8881", "firmware.cpu_arch"},
    {"EFI_TCG2_PROTOCOL", "607F766C-7455-42BE-930B-E4D76DB2720F", "firmware.tcg2"},
    {"EFI_TCG_PROTOCOL", "F541796D-A62E-4954-A775-9584F61B9CDD", "firmware.tcg"},
    {"EFI_ACPI_TABLE_PROTOCOL", "FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C", "firmware.acpi"},
    {"EFI_ADAPTER_INFORMATION_PROTOCOL", "E5DD1403-D622-C24E-8488-C71B17F5E802",
     "firmware.adapters"},
    {"EFI_DEVICE_PATH_PROTOCOL", "09576E91-6D3F-11D2-8E39-00A0C969723B", "firmware.adapters"},
    {"EFI_FIRMWARE_MANAGEMENT_PROTOCOL", "86C77A67-0B97-4633-A187-49104D0685C7",
     "firmware.firmware_images"},
    {"EFI_LOADED_IMAGE_PROTOCOL", "5B1B31A1-9562-11D2-8E3F-00A0C969723B", "firmware.driver_images"},
    {"EFI_DRIVER_BINDING_PROTOCOL", "18A031AB-B443-4D1A-A5C0-0C09261E9F71",
     "firmware.driver_images"},
    {"the graphics-version protocol", "651B7EBD-CE13-41D0-82E5-A063ABBE9BB6",
     "firmware.gop_version"},
};

void CheckSchedulable(const ProtocolInstallSpec &p, size_t index) {
  for (const CalledProtocol &c : kCalledProtocols) {
    if (!GuidEqual(*GuidFromString(c.Guid), p.guid)) continue;
    std::string problem = std::string("the driver calls the members of ") + c.Name +
                          "; a scheduled protocol is raw interface bytes it would call through";
    problem += c.Model ? std::string(" (the protocol comes from ") + c.Model + ")"
                       : std::string(" (the simulator has no model of it)");
    throw ScenarioError("protocols[" + std::to_string(index) + "].protocol", problem);
  }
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
  for (size_t i = 0; i < s.protocols.size(); ++i) {
    const ProtocolInstallSpec &spec = s.protocols[i];
    CheckSchedulable(spec, i);
    std::vector<uint8_t> storage = spec.interfaceBytes;
    if (storage.size() < 64) storage.resize(64, 0);
    scheduled_.push_back({&spec, std::move(storage)});
  }

  firmware_ = std::make_unique<Firmware>(machine_);
  Firmware &fw = *firmware_;
  ctx_ = std::unique_ptr<BootContext>(new BootContext{machine_, fw, s, options, result, {}});
  fw.SetSystemTableRevision(s.systemTableRevision);
  fw.SetClockBase(s.clock);
  fw.InstallConfigurationTable(KnownGuidOf("EFI_DXE_SERVICES"),
                               s.dxeServices ? fw.DxeServices() : nullptr);

  for (const ModelUnit *unit : ModelUnits())
    if (unit->Make) ctx_->models.push_back(unit->Make(*ctx_));
  for (auto &model : ctx_->models) model->Attach(*ctx_);
  fw.InstallHobList(BuildHobList(s));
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
