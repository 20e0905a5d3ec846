// Firmware-version records (SMBIOS type 221): one per FVI hand-off block at start-up, and the
// platform record gathered from the version sources as the boot proceeds.
#include "driver/smbios/fvi_records.h"

#include "driver/board/board.h"
#include "driver/core/identifiers.h"
#include "driver/core/primitives.h"
#include "driver/core/services.h"
#include "driver/cpu/cpu.h"
#include "driver/smbios/lan_phy.h"
#include "driver/smbios/record_builder.h"
#include "driver/smbios/smbios_records.h"
#include "uefi/protocols/device_path.h"
#include "uefi/protocols/driver_binding.h"
#include "uefi/protocols/gop_version.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/smbios.h"

namespace {

constexpr FviEntry kUncaptured = {0, 0, 0xFF, 0xFF, 0xFF, 0xFFFF};
constexpr UINT8 kPlatformFviLength = 5 + 7 * kPlatformFviEntries;
static_assert(kPlatformFviLength == 89);

constexpr PlatformFviTableLayout kPlatformFviTableAtLoad = {
    {kFviRecordType, kPlatformFviLength, 0, kPlatformFviEntries},
    {kUncaptured, kUncaptured, kUncaptured, kUncaptured, kUncaptured, kUncaptured, kUncaptured,
     kUncaptured, kUncaptured, kUncaptured, kUncaptured, kUncaptured},
    {
        // entry   label                              value text
        /*  0 */ "Lan Phy Version",
        nullptr,
        /*  1 */ "Sensor Firmware Version",
        nullptr,
        /*  2 */ "Debug Mode Status",
        "Disabled",
        /*  3 */ "Performance Mode Status",
        "Disabled",
        /*  4 */ "Debug Use USB(Disabled:Serial)",
        "Disabled",
        /*  5 */ "ICC Overclocking Version",
        nullptr,
        /*  6 */ "UNDI Version",
        nullptr,
        /*  7 */ "EC FW Version",
        nullptr,
        /*  8 */ "GOP Version",
        nullptr,
        /*  9 */ "Fernmoss Version",
        nullptr,
        /* 10 */ "Platform Version",
        nullptr,
        /* 11 */ "Client Silicon Version",
        nullptr,
    }};

// SMBIOS type 0 (BIOS information): the embedded controller's firmware release.
constexpr UINT8 kBiosInformationType = 0;
constexpr UINTN kEcMajorReleaseOffset = 0x16;
constexpr UINTN kEcMinorReleaseOffset = 0x17;

// The register block's BAR0 in configuration space; its low 12 bits are not address bits.
constexpr UINT16 kBar0Offset = 0x10;
constexpr UINT32 kBar0AddressMask = ~UINT32(0xFFF);
constexpr UINT32 kLanDisabledBit = 1u << 0;
constexpr UINT32 kNoLanValue = 0x7FFF;

constexpr UINT32 kFviVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
static_assert(kFviVariableAttributes == 3);

constexpr CHAR8 kGopLanguage[] = "en-US";
constexpr UINTN kGopVersionFields = 4;

// Whether the notification's protocol is installed; if so the event is closed, so the work is
// done once per boot, and `iface` holds its interface. The interface of a protocol that is
// only a sign may be null: the installation is what counts.
bool LocateOnce(const EFI_GUID &protocol, EFI_EVENT event, void **iface) {
  *iface = nullptr;
  if (EFI_ERROR(gDriver.BootServices->LocateProtocol(&protocol, nullptr, iface))) return false;
  gDriver.BootServices->CloseEvent(event);
  return true;
}

void SetVersion(PlatformFviEntry entry, UINT8 major, UINT8 minor, UINT8 revision, UINT16 build) {
  FviEntry &e = PlatformFviTable.Entries[entry];
  e.VersionMajor = major;
  e.VersionMinor = minor;
  e.VersionRevision = revision;
  e.VersionBuild = build;
}

// One record from a hand-off block's record image, or EFI_OUT_OF_RESOURCES. A block whose
// count does not fit the length byte, or whose strings do not end inside it, is passed over.
EFI_STATUS PublishHobFviRecord(EFI_SMBIOS_PROTOCOL *smbios, const EFI_HOB_GUID_TYPE *hob) {
  constexpr UINTN kCountOffset = 4;  // after 4 header bytes the driver does not read
  const UINT8 *data = GuidHobPayload(hob);
  const UINTN size = GuidHobPayloadSize(hob);
  if (size <= kCountOffset) return EFI_SUCCESS;
  const UINTN count = data[kCountOffset];
  if (count > kFviMaxEntries) return EFI_SUCCESS;
  const UINTN formatted = sizeof(FviRecordHeader) + sizeof(FviEntry) * count;
  if (formatted >= size) return EFI_SUCCESS;
  const UINTN strings = SmbiosStringSetSize(data + formatted, size - formatted);
  if (strings == 0) return EFI_SUCCESS;

  auto *record = static_cast<UINT8 *>(PoolAllocZeroed(formatted + strings));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  record[0] = kFviRecordType;
  record[1] = UINT8(formatted);
  MoveBytes(record + kCountOffset, data + kCountOffset, formatted - kCountOffset + strings);
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  smbios->Add(smbios, nullptr, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(record));
  gDriver.BootServices->FreePool(record);
  return EFI_SUCCESS;
}

// Entry 7 from the first BIOS information record; unchanged when there is none, or when its
// formatted area ends before the release bytes.
void CaptureEcVersion() {
  EFI_SMBIOS_PROTOCOL *smbios = SmbiosLocate();
  if (smbios == nullptr) return;
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  while (!EFI_ERROR(smbios->GetNext(smbios, &handle, nullptr, &record, nullptr))) {
    if (record->Type != kBiosInformationType) continue;
    if (record->Length <= kEcMinorReleaseOffset) return;
    const UINT8 *bytes = reinterpret_cast<const UINT8 *>(record);
    SetVersion(kFviEmbeddedController, bytes[kEcMajorReleaseOffset], bytes[kEcMinorReleaseOffset],
               0, 0);
    return;
  }
}

// The LAN gate: open unless the gate register says LAN disabled or the register block says
// there is no LAN. A board without the gate has no LAN to read.
bool LanGateOpen() {
  if constexpr (!board::kHasLanPhy) {
    return false;
  } else {
    if (cpu::Load32(board::kLanGateRegister) & kLanDisabledBit) return false;
    const board::PciLocation block = board::kPmcRegisterBlock;
    UINT32 bar0 = 0;
    EcamReadBuffer(PcieAddress(block.Bus, block.Device, block.Function, kBar0Offset), sizeof(bar0),
                   &bar0);
    const UINT64 base = bar0 & kBar0AddressMask;
    return cpu::Load32(base + board::kLanGateBlockOffset) != kNoLanValue;
  }
}

EFI_STATUS ReadFviSetupData(PlatformFviSetupData *data) {
  ZeroBytes(data, sizeof(*data));
  UINTN size = sizeof(*data);
  return gDriver.RuntimeServices->GetVariable(kPlatformFviSetupDataName, &PlatformFviSetupDataGuid,
                                              nullptr, &size, data);
}

// The last node before the end of the path (the end node itself when there is no other), or
// null when a node's length would step outside it.
const EFI_DEVICE_PATH_PROTOCOL *LastPathNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  while (!IsDevicePathEnd(node)) {
    const UINT16 length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    const auto *next = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(node) + length);
    if (IsDevicePathEnd(next)) return node;
    node = next;
  }
  return node;
}

bool IsNetworkDriverFile(const EFI_DEVICE_PATH_PROTOCOL *node) {
  constexpr UINT8 kPiwgFirmwareFileSubtype = 6;
  constexpr UINTN kGuidOffset = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (node == nullptr || node->Type != MEDIA_DEVICE_PATH ||
      node->SubType != kPiwgFirmwareFileSubtype ||
      DevicePathNodeLength(node) < kGuidOffset + sizeof(EFI_GUID))
    return false;
  return GuidBytesEqual(reinterpret_cast<const UINT8 *>(node) + kGuidOffset,
                        &NetworkDriverFileGuid);
}

// The driver-binding Version of the first loaded image whose file is the network driver's,
// or all ones.
UINT32 NetworkDriverVersion() {
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &count,
                                       &handles)))
    return 0xFFFFFFFF;
  UINT32 version = 0xFFFFFFFF;
  for (UINTN i = 0; i < count; ++i) {
    void *image = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image)))
      continue;
    const EFI_DEVICE_PATH_PROTOCOL *path =
        static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(image)->FilePath;
    if (path == nullptr || !IsNetworkDriverFile(LastPathNode(path))) continue;
    void *binding = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding)))
      continue;
    version = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(binding)->Version;
    break;
  }
  bs->FreePool(handles);
  return version;
}

// Each decimal digit of the text becomes one hexadecimal nibble of its field, so the stored
// value reads in hexadecimal as the text reads in decimal. Digits after a fourth dot belong
// to no field and are dropped.
void ParseGopVersion(const CHAR16 *text, UINT32 (&fields)[kGopVersionFields]) {
  UINTN field = 0;
  for (; *text != 0; ++text) {
    const CHAR16 ch = *text;
    if (ch == u'.') {
      if (field < kGopVersionFields) ++field;
    } else if (ch >= u'0' && ch <= u'9' && field < kGopVersionFields) {
      fields[field] = fields[field] * 16 + UINT32(ch - u'0');
    }
  }
}

}  // namespace

constinit PlatformFviTableLayout PlatformFviTable = kPlatformFviTableAtLoad;

void FviModuleReset() {
  PlatformFviTable = kPlatformFviTableAtLoad;
}

EFI_STATUS PublishHobFviRecords() {
  EFI_SMBIOS_PROTOCOL *smbios = SmbiosLocate();
  if (smbios == nullptr) return EFI_UNSUPPORTED;
  for (const EFI_HOB_GUID_TYPE *hob = GuidHobFind(FviHob); hob != nullptr;
       hob = GuidHobFindNext(FviHob, hob)) {
    const EFI_STATUS status = PublishHobFviRecord(smbios, hob);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SubmitFviRecord(const FviRecordHeader &header) {
  EFI_SMBIOS_PROTOCOL *smbios = SmbiosLocate();
  if (smbios == nullptr) return EFI_UNSUPPORTED;
  const UINTN count = header.Count;
  if (count > kPlatformFviEntries || header.Length < sizeof(header) + sizeof(FviEntry) * count)
    return EFI_INVALID_PARAMETER;

  // Label, value text, label, ... in table order; an empty text would end the string set,
  // so only the strings the record builder emits get numbers.
  UINTN number = 0;
  for (UINTN p = 0; p < 2 * count; ++p) {
    const UINT8 n = SmbiosStringEmitted(PlatformFviTable.Strings[p]) ? UINT8(++number) : 0;
    FviEntry &e = PlatformFviTable.Entries[p / 2];
    (p % 2 == 0 ? e.NameString : e.TextString) = n;
  }
  // The formatted area: the header, the entries, zeros up to its one-byte Length.
  UINT8 area[0xFF] = {};
  MoveBytes(area, &header, sizeof(header));
  MoveBytes(area + sizeof(header), PlatformFviTable.Entries, sizeof(FviEntry) * count);
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  return SmbiosAddRecord(area, PlatformFviTable.Strings, 2 * count, smbios, &handle);
}

EFIAPI void PublishPlatformFviRecord(EFI_EVENT event, void *) {
  void *ready = nullptr;
  if (!LocateOnce(PlatformReadyProtocol, event, &ready)) return;
  PlatformFviTable.Header.Type = kFviRecordType;
  CaptureEcVersion();
  if (LanGateOpen()) CaptureLanPhyVersion();
  CaptureIccVersion();
  SetVersion(kFviPlatform, 0, 7, 0, 0);
  SetVersion(kFviClientSilicon, 0, 2, 0, 15);
  const FviRecordHeader header = PlatformFviTable.Header;
  SubmitFviRecord(header);
}

void CaptureLanPhyVersion() {
  PlatformFviSetupData data;
  const EFI_STATUS status = ReadFviSetupData(&data);
  UINT16 version = 0;
  if (!EFI_ERROR(status) && data.LanPhyVersion != 0) {
    version = data.LanPhyVersion;
  } else if (status == EFI_NOT_FOUND) {
    if (EFI_ERROR(QueryLanPhyVersion(&version))) version = 0;
    ZeroBytes(&data, sizeof(data));
    data.LanPhyVersion = UINT8(version);
    gDriver.RuntimeServices->SetVariable(kPlatformFviSetupDataName, &PlatformFviSetupDataGuid,
                                         kFviVariableAttributes, sizeof(data), &data);
  }
  SetVersion(kFviLanPhy, 0, 0, 0, version);
}

void CaptureIccVersion() {
  PlatformFviSetupData data;
  if (!EFI_ERROR(ReadFviSetupData(&data)) && data.IccMajor != 0)
    SetVersion(kFviIccOverclocking, UINT8(data.IccMajor), UINT8(data.IccMinor),
               UINT8(data.IccRevision), data.IccBuild);
  else
    SetVersion(kFviIccOverclocking, 0, 0, 0, 0);
}

EFIAPI void CaptureUndiVersion(EFI_EVENT event, void *) {
  void *pxe = nullptr;
  if (!LocateOnce(EFI_PXE_BASE_CODE_PROTOCOL_GUID, event, &pxe)) return;
  const UINT32 v = NetworkDriverVersion();
  SetVersion(kFviUndi, UINT8(v >> 24), UINT8(v >> 16), UINT8(v >> 8), UINT16(v & 0xFF));
}

EFIAPI void CaptureGopVersion(EFI_EVENT event, void *) {
  void *iface = nullptr;
  if (!LocateOnce(GopVersionProtocol, event, &iface)) return;
  // No interface to ask: nothing to capture.
  auto *gop = static_cast<GOP_VERSION_PROTOCOL *>(iface);
  if (gop == nullptr) return;
  CHAR16 *text = nullptr;
  if (EFI_ERROR(gop->GetVersion(gop, kGopLanguage, &text)) || text == nullptr) return;
  UINT32 fields[kGopVersionFields] = {};
  ParseGopVersion(text, fields);
  SetVersion(kFviGop, 0, UINT8(fields[0]), UINT8(fields[1]), UINT16(fields[2]));
}
