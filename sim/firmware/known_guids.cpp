#include "sim/firmware/known_guids.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/firmware/guid_text.h"

namespace sim {

namespace {

struct Entry {
  const char *Name;
  const char *Text;
};

constexpr Entry kTable[] = {
    // Event groups and configuration tables.
    {"End of DXE", "02CE967A-DD7E-4FFC-9EE7-810CF0470880"},
    {"Ready to Boot", "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
    {"exit boot services", "27ABF055-B1B8-4C26-8048-748F37BAA2DF"},
    {"virtual-address change", "13FA7698-C831-49C7-87EA-8F43FCC25196"},
    {"EFI_DXE_SERVICES", "05AD34BA-6F02-4214-952E-4DA0398E2BB9"},
    {"HOB list", "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
    {"ACPI 2.0 table", "8868E871-E4F1-11D3-BC22-0080C73C8881"},
    {"ACPI 1.0 table", "EB9D2D30-2D88-11D3-9A16-0090273FC14D"},
    // Protocols.
    {"PlatformReadyProtocol", "DBC9FD21-FAD8-45B0-9E78-27158867CC93"},
    {"EFI_PXE_BASE_CODE_PROTOCOL", "03C4E603-AC28-11D3-9A2D-0090273FC14D"},
    {"GopVersionProtocol", "651B7EBD-CE13-41D0-82E5-A063ABBE9BB6"},
    {"EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL", "30CFE3E7-3DE1-4586-BE20-DEABA1B3B793"},
    {"SharedDataAreaProtocol", "C77AE556-40A3-41C0-ACE6-71438C60F871"},
    {"EFI_SMBIOS_PROTOCOL", "03583FF6-CB36-4940-947E-B9B39F4AFAF7"},
    {"EFI_S3_SAVE_STATE_PROTOCOL", "E857CAF6-C046-45DC-BE3F-EE0765FBA887"},
    {"EFI_RSC_HANDLER_PROTOCOL", "86212936-0E76-41C8-A03A-2AF2FC1C39E2"},
    {"EFI_STATUS_CODE_PROTOCOL", "D2B2B828-0826-48A7-B3DF-983C006024F0"},
    {"EFI_PCD_PROTOCOL", "13A3F0F6-264A-3EF0-F2E0-DEC512342F34"},
    {"TokenPcdProtocol", "11B34006-D85B-4D0A-A290-D5A571310EF7"},
    {"EFI_MP_SERVICES_PROTOCOL", "3FDDA605-A76E-4F46-AD29-12F4531B3D08"},
    {"EFI_LOADED_IMAGE_PROTOCOL", "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
    {"EFI_DRIVER_BINDING_PROTOCOL", "18A031AB-B443-4D1A-A5C0-0C09261E9F71"},
    {"EFI_CPU_ARCH_PROTOCOL", "26BACCB1-6F42-11D4-BCE7-0080C73C8881"},
    {"EFI_SIMPLE_TEXT_INPUT_PROTOCOL", "387477C1-69C7-11D2-8E39-00A0C969723B"},
    {"EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL", "387477C2-69C7-11D2-8E39-00A0C969723B"},
    {"EFI_TCG2_PROTOCOL", "607F766C-7455-42BE-930B-E4D76DB2720F"},
    {"EFI_TCG_PROTOCOL", "F541796D-A62E-4954-A775-9584F61B9CDD"},
    {"EFI_ACPI_TABLE_PROTOCOL", "FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C"},
    {"EFI_ADAPTER_INFORMATION_PROTOCOL", "E5DD1403-D622-C24E-8488-C71B17F5E802"},
    {"EFI_DEVICE_PATH_PROTOCOL", "09576E91-6D3F-11D2-8E39-00A0C969723B"},
    {"EFI_FIRMWARE_MANAGEMENT_PROTOCOL", "86C77A67-0B97-4633-A187-49104D0685C7"},
    // Telemetry: its hand-off block and the adapter-information types it reads.
    {"telemetry HOB", "02700400-7D50-493B-8637-B6801EEEE305"},
    {"item information", "13A83EC2-26CF-8F3E-EEA0-366EE2192F1B"},
    {"board-health information", "93A41C2F-A09F-E7C2-AC1F-F2488F03EEC3"},
    {"device information A30DFF09", "A30DFF09-56BF-4622-A9E7-399B0A79E7C7"},
    {"device information 46B29808", "46B29808-06F0-4CA0-9F92-5C4967829278"},
    {"device information 24721FC5", "24721FC5-2760-4391-AA5A-5C0324BE9419"},
    // Firmware files.
    {"network driver", "C358B1F8-8A88-40B6-89BB-28ECD6EDDB24"},
    // HOBs.
    {"SettleWaitHob", "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA"},
    {"SmbiosRecordHob", "798E722E-15B2-4E13-8AE9-6BA30FF7F167"},
    {"FVI HOB", "947C974A-C5AA-48A2-A477-1A4C9F52E782"},
    {"SetupRewriteHob", "74A81EAA-033C-4783-BE2B-848574A697B7"},
    {"cache HOB", "D805B74E-1460-4755-BB36-1E8C8AD678D7"},
    {"processor HOB", "E6D73D92-FF56-4146-AFAC-1C18817D6871"},
    {"ApertureConfigHob", "3B682D57-D402-40A6-B134-A0C4F6311D09"},
    // Variable namespaces.
    {"Setup variable GUID", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {"SaSetup variable GUID", "72C5E28C-7783-43A1-8767-FAD73FCCAFA4"},
    {"PlatformFviSetupDataVar GUID", "F375CC65-6065-48F3-8370-6C6533741D3F"},
    {"MotherBoardHealth GUID", "EA1FCAEE-3A77-4BB8-9B98-518E75D29A99"},
    {"EFI_HARDWARE_ERROR_VARIABLE", "414E6BDD-E47B-47CC-B244-BB61020CF516"},
};

const std::vector<KnownGuid> &Table() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // is ready for callers that run during another file's static initialisation.
  static const std::vector<KnownGuid> table = [] {
    std::vector<KnownGuid> t;
    // The parse result is dereferenced without a check, so every Text must be a well-formed GUID.
    for (const Entry &e : kTable) t.push_back({e.Name, *GuidFromString(e.Text)});
    return t;
  }();
  return table;
}

}  // namespace

std::span<const KnownGuid> KnownGuids() {
  return Table();
}

const EFI_GUID &KnownGuidOf(std::string_view name) {
  for (const KnownGuid &k : Table())
    if (name == k.Name) return k.Guid;
  // A string_view need not end in a zero, so its length is passed as the precision.
  std::fprintf(stderr, "platinit simulator: no known GUID named \"%.*s\"\n", int(name.size()),
               name.data());
  std::abort();
}

// Compares by value, so the GUID may come from anywhere, not just from this table.
const char *KnownGuidName(const EFI_GUID &guid) {
  for (const KnownGuid &k : Table())
    if (GuidEqual(k.Guid, guid)) return k.Name;
  return nullptr;
}

}  // namespace sim
