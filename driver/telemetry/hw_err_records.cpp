// Hardware error records: the "HwErrRec" variables of earlier boots deleted, and one CPER boot
// error record written for each faulty device record of the installed telemetry table.
#include "driver/telemetry/hw_err_records.h"

#include "driver/core/primitives.h"
#include "driver/core/services.h"
#include "driver/smbios/record_builder.h"
#include "driver/telemetry/acpi_table.h"
#include "driver/telemetry/health_record_buffer.h"
#include "driver/telemetry/records.h"
#include "driver/telemetry/telemetry_bytes.h"
#include "driver/telemetry/telemetry_state.h"
#include "driver/text/print.h"
#include "uefi/cper.h"

using telemetry::LoadU16;
using telemetry::LoadU32;
using telemetry::StoreU16;
using telemetry::StoreU32;
using telemetry::StoreU64;

namespace {

constexpr UINT32 kHwErrAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS |
                                    EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr CHAR16 kNamePrefix[] = u"HwErrRec";
constexpr UINTN kNamePrefixChars = sizeof(kNamePrefix) / sizeof(CHAR16) - 1;
constexpr UINTN kNameChars = kNamePrefixChars + 4;  // four hexadecimal digits
// Where the record's pieces are in a variable.
constexpr UINTN kSectionDescriptor = sizeof(EFI_COMMON_ERROR_RECORD_HEADER);  // 128
constexpr UINTN kSectionTypeOffset =
    kSectionDescriptor + offsetof(EFI_ERROR_SECTION_DESCRIPTOR, SectionType);  // 144
constexpr UINTN kSectionBody = kCperTemplateSize;                              // 200
constexpr UINT8 kSmbiosSystemInformation = 1;
// Firmware that answers a deletion with success and keeps the variable would make the
// enumeration find it again and again; no store holds more "HwErrRec" names than this.
constexpr UINT32 kMaxDeletions = 0x10000;
// Firmware whose enumeration never ends, or whose name sizes make no sense, must not hold
// the boot: the walk makes at most this many GetNextVariableName calls (far more than any
// store holds names), and a name buffer grows only to a larger size, at most 64 KiB.
constexpr UINT32 kMaxEnumerationCalls = 0x100000;
constexpr UINTN kMaxNameBytes = 0x10000;
constexpr UINTN kSmbiosUuidOffset = 8;

// "HwErrRec" and four upper-case hexadecimal digits, into a 16-character buffer.
void HwErrRecName(CHAR16 (&name)[16], UINT16 number) {
  PrintFormatWide(name, sizeof(name), u"%s%04X", kNamePrefix, number);
}

bool IsHwErrRecName(const CHAR16 *name) {
  for (UINTN i = 0; i < kNamePrefixChars; ++i)
    if (name[i] != kNamePrefix[i]) return false;
  for (UINTN i = kNamePrefixChars; i < kNameChars; ++i) {
    const CHAR16 c = name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return name[kNameChars] == 0;
}

// A name buffer for GetNextVariableName that grows as the firmware asks.
struct NameBuffer {
  CHAR16 *Text;
  UINTN Bytes;
  bool Grow(UINTN bytes) {
    auto *grown = static_cast<CHAR16 *>(PoolResize(Bytes, bytes, Text));
    if (grown == nullptr) return false;
    Text = grown;
    Bytes = bytes;
    return true;
  }
  bool CopyFrom(const NameBuffer &other) {
    if (Bytes < other.Bytes && !Grow(other.Bytes)) return false;
    MoveBytes(Text, other.Text, other.Bytes);
    return true;
  }
  void Release() {
    if (Text != nullptr) gDriver.BootServices->FreePool(Text);
  }
};

// Whether the variable is one of ours: a first section type among DeviceRecordTypes, in a
// variable long enough to hold it.
EFI_STATUS IsStaleRecord(const CHAR16 *name, bool *stale) {
  void *data = nullptr;
  UINTN size = 0;
  const EFI_STATUS status = VariableReadAlloc(name, EFI_HARDWARE_ERROR_VARIABLE, &data, &size);
  *stale = !EFI_ERROR(status) && size >= kSectionTypeOffset + sizeof(EFI_GUID) &&
           IsDeviceRecordType(static_cast<const UINT8 *>(data) + kSectionTypeOffset);
  if (data != nullptr) gDriver.BootServices->FreePool(data);
  return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
}

}  // namespace

// Every "HwErrRec" variable in the store is visited, found by enumerating the store rather
// than by trying numbers up to the first gap: a record of ours behind a gap is deleted too.
// A deletion changes the store under the enumeration, and GetNextVariableName only knows how
// to go on from a name that still exists: so the walk goes on from the last variable it kept
// (the deleted one was right after it), or starts again when it has kept none yet.
EFI_STATUS DeleteStaleHwErrRecs() {
  EFI_RUNTIME_SERVICES *rt = gDriver.RuntimeServices;
  NameBuffer name = {nullptr, 0}, kept = {nullptr, 0};
  EFI_GUID vendor = {}, keptVendor = {};
  UINT32 deletions = 0, calls = 0;
  EFI_STATUS status =
      name.Grow(sizeof(CHAR16) * (kNameChars + 1)) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  while (!EFI_ERROR(status)) {
    if (++calls > kMaxEnumerationCalls) {
      status = EFI_ABORTED;
      break;
    }
    UINTN size = name.Bytes;
    status = rt->GetNextVariableName(&size, name.Text, &vendor);
    if (status == EFI_BUFFER_TOO_SMALL) {
      if (size <= name.Bytes || size > kMaxNameBytes)
        status = EFI_DEVICE_ERROR;
      else
        status = name.Grow(size) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
      continue;
    }
    if (status == EFI_NOT_FOUND) {
      status = EFI_SUCCESS;
      break;
    }
    if (EFI_ERROR(status)) break;
    bool stale = false;
    if (GuidEqual(vendor, EFI_HARDWARE_ERROR_VARIABLE) && IsHwErrRecName(name.Text)) {
      status = IsStaleRecord(name.Text, &stale);
      if (EFI_ERROR(status)) break;
    }
    if (!stale) {
      status = kept.CopyFrom(name) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
      keptVendor = vendor;
      continue;
    }
    if (++deletions > kMaxDeletions) {
      status = EFI_ABORTED;
      break;
    }
    status = rt->SetVariable(name.Text, &EFI_HARDWARE_ERROR_VARIABLE, kHwErrAttributes, 0, nullptr);
    if (EFI_ERROR(status)) break;
    // Go on after the last variable kept, or from the start when none was.
    if (kept.Text != nullptr) {
      status = name.CopyFrom(kept) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
      vendor = keptVendor;
    } else {
      name.Text[0] = 0;
    }
  }
  name.Release();
  kept.Release();
  return status;
}

EFI_STATUS FindFreeHwErrRecIndex(UINT16 *index) {
  EFI_RUNTIME_SERVICES *rt = gDriver.RuntimeServices;
  if (rt == nullptr || rt->GetVariable == nullptr) return EFI_NOT_READY;
  EFI_STATUS status = EFI_NOT_FOUND;
  for (UINT32 n = 0; n <= 0xFFFF; ++n) {
    CHAR16 name[16];
    HwErrRecName(name, UINT16(n));
    UINTN size = 0;
    status = rt->GetVariable(name, &EFI_HARDWARE_ERROR_VARIABLE, nullptr, &size, nullptr);
    if (status == EFI_NOT_FOUND) {
      *index = UINT16(n);
      return EFI_SUCCESS;
    }
  }
  return status == EFI_BUFFER_TOO_SMALL ? EFI_OUT_OF_RESOURCES : status;
}

EFI_STATUS BuildCperTemplate(UINT8 (&record)[kCperTemplateSize]) {
  ZeroBytes(record, sizeof(record));
  EFI_COMMON_ERROR_RECORD_HEADER header = {};
  header.SignatureStart = EFI_ERROR_RECORD_SIGNATURE_START;
  header.Revision = EFI_ERROR_RECORD_REVISION;
  header.SignatureEnd = EFI_ERROR_RECORD_SIGNATURE_END;
  header.SectionCount = 1;
  header.ErrorSeverity = EFI_GENERIC_ERROR_INFO;
  header.ValidationBits = EFI_ERROR_RECORD_HEADER_PLATFORM_ID_VALID;
  EFI_TIME time = {};
  gDriver.RuntimeServices->GetTime(&time, nullptr);
  header.TimeStamp = {time.Second,
                      time.Minute,
                      time.Hour,
                      0,
                      time.Day,
                      time.Month,
                      UINT8(time.Year % 100),
                      UINT8(10 * (time.Year / 1000 % 10) + time.Year / 100 % 10 + 1)};
  header.NotificationType = EFI_EVENT_NOTIFICATION_TYPE_BOOT_GUID;
  EFI_ERROR_SECTION_DESCRIPTOR section = {};
  section.SectionOffset = kSectionBody;
  section.Revision = EFI_ERROR_SECTION_REVISION;
  section.SectionFlags = EFI_ERROR_SECTION_FLAGS_PRIMARY;
  section.Severity = EFI_GENERIC_ERROR_INFO;

  EFI_SMBIOS_PROTOCOL *smbios = SmbiosLocate();
  if (smbios == nullptr) return EFI_NOT_FOUND;
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *smbiosRecord = nullptr;
  for (;;) {
    const EFI_STATUS status = smbios->GetNext(smbios, &handle, nullptr, &smbiosRecord, nullptr);
    if (EFI_ERROR(status)) return status;
    if (smbiosRecord->Type == kSmbiosSystemInformation) break;
  }
  // A system record too short for a UUID (before SMBIOS 2.1) leaves the IDs zero.
  if (smbiosRecord->Length >= kSmbiosUuidOffset + sizeof(EFI_GUID)) {
    const UINT8 *uuid = reinterpret_cast<const UINT8 *>(smbiosRecord) + kSmbiosUuidOffset;
    MoveBytes(&header.PlatformID, uuid, sizeof(EFI_GUID));
    MoveBytes(&header.CreatorID, uuid, sizeof(EFI_GUID));
  }
  MoveBytes(record, &header, sizeof(header));
  MoveBytes(record + kSectionDescriptor, &section, sizeof(section));
  return EFI_SUCCESS;
}

namespace {

// The CPER record of one device record: the template, then the record's header fields and
// its text as the section body. `dataOffset` lies between 28 and the record's length.
void AssembleRecord(UINT8 *buffer, const UINT8 (&cper)[kCperTemplateSize], const UINT8 *record,
                    UINT32 dataOffset, UINT16 number) {
  MoveBytes(buffer, cper, kCperTemplateSize);
  StoreU32(buffer + offsetof(EFI_COMMON_ERROR_RECORD_HEADER, RecordLength),
           UINT32(kCperTemplateSize + dataOffset));
  StoreU64(buffer + offsetof(EFI_COMMON_ERROR_RECORD_HEADER, RecordID), number);
  StoreU32(buffer + kSectionDescriptor + offsetof(EFI_ERROR_SECTION_DESCRIPTOR, SectionLength),
           dataOffset);
  MoveBytes(buffer + kSectionTypeOffset, record + offsetof(PtdtDeviceRecord, InfoType),
            sizeof(EFI_GUID));
  UINT8 *body = buffer + kSectionBody;
  StoreU16(body, LoadU16(record + offsetof(PtdtDeviceRecord, RecordLength)));
  body[2] = record[offsetof(PtdtDeviceRecord, RecordRevision)];
  // Health, type and data offset stand at the same offsets in the body as in the record;
  // the text follows from 28 to the data offset.
  MoveBytes(body + offsetof(PtdtDeviceRecord, HealthOk),
            record + offsetof(PtdtDeviceRecord, HealthOk),
            dataOffset - offsetof(PtdtDeviceRecord, HealthOk));
}

// One run of the writer over the walk of `table`; the flag and the health buffer are the
// caller's to settle.
EFI_STATUS WriteRecords(const EFI_ACPI_DESCRIPTION_HEADER *table, bool firstRun) {
  if (table == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 cper[kCperTemplateSize];
  EFI_STATUS status = BuildCperTemplate(cper);
  if (EFI_ERROR(status)) return status;
  if (table->Length <= kAcpiHeaderSize + 4) return EFI_INVALID_PARAMETER;
  bool boardHealthSeen = false;
  PtdtWalk walk = PtdtRecords(table);
  while (const UINT8 *record = PtdtNextRecord(walk)) {
    if (!PtdtIsDeviceRecord(record)) continue;
    const UINT8 *infoType = record + offsetof(PtdtDeviceRecord, InfoType);
    const UINT32 dataOffset = LoadU32(record + offsetof(PtdtDeviceRecord, DataOffset));
    const UINT64 size = kCperTemplateSize + UINT64(dataOffset);
    // One board-health record is judged, the first (the one the boot-time stamp goes to);
    // the buffer of the second run is reserved for it here.
    const bool boardHealth = GuidBytesEqual(infoType, &BoardHealthInfoType);
    if (boardHealth && boardHealthSeen) continue;
    boardHealthSeen |= boardHealth;
    if (firstRun && boardHealth) {
      if (ReserveHealthRecordBuffer(size) == nullptr) return EFI_OUT_OF_RESOURCES;
      continue;
    }
    if (record[offsetof(PtdtDeviceRecord, HealthOk)] != 0) continue;
    // A section type that is not ours would never be deleted by a later boot; a data offset
    // past the record would take text from beyond it.
    if (!IsDeviceRecordType(infoType) ||
        dataOffset > LoadU16(record + offsetof(PtdtDeviceRecord, RecordLength)))
      continue;
    UINT64 maxStorage = 0, remaining = 0, maxSize = 0;
    status = gDriver.RuntimeServices->QueryVariableInfo(kHwErrAttributes, &maxStorage, &remaining,
                                                        &maxSize);
    if (status != EFI_SUCCESS) return status;
    if (size > maxSize) return EFI_INVALID_PARAMETER;
    if (!firstRun && !boardHealth) continue;
    UINT8 *buffer = nullptr;
    if (firstRun) {
      buffer = static_cast<UINT8 *>(PoolAllocZeroed(size));
    } else if (size <= gTelemetry.HealthRecordSize) {
      buffer = static_cast<UINT8 *>(HealthRecordBuffer);
    }
    if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    UINT16 number = 0;
    status = FindFreeHwErrRecIndex(&number);
    if (!EFI_ERROR(status) && dataOffset < sizeof(PtdtDeviceRecord))
      status = EFI_INVALID_PARAMETER;  // no room for the record's own header
    if (!EFI_ERROR(status)) {
      CHAR16 name[16];
      HwErrRecName(name, number);
      AssembleRecord(buffer, cper, record, dataOffset, number);
      status = gDriver.RuntimeServices->SetVariable(name, &EFI_HARDWARE_ERROR_VARIABLE,
                                                    kHwErrAttributes, size, buffer);
    }
    if (firstRun) gDriver.BootServices->FreePool(buffer);
    if (EFI_ERROR(status)) return status;
  }
  return status;
}

}  // namespace

// The second run runs inside ExitBootServices, where firmware forbids FreePool (it changes
// the memory map): the buffer is not freed, the OS takes it back with the rest of the
// boot-services pool. The run is its last use, so the pointer is forgotten: one kept would
// lead into the OS's memory, and ConvertPointer refuses it (not runtime memory).
EFI_STATUS WriteHwErrRecords(const EFI_ACPI_DESCRIPTION_HEADER *table) {
  const bool firstRun = gTelemetry.ErrorRecordFirstPass != 0;
  const EFI_STATUS status = WriteRecords(table, firstRun);
  gTelemetry.ErrorRecordFirstPass = 0;
  if (!firstRun) {
    HealthRecordBuffer = nullptr;
    gTelemetry.HealthRecordSize = 0;
  }
  return status;
}
