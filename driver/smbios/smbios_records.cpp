// Cache (type 7) and processor (type 4) records from the earlier phase's hand-off blocks. The
// cache records go first: the processor records carry the handles they were given.
#include "driver/smbios/smbios_records.h"

#include "driver/core/identifiers.h"
#include "driver/core/primitives.h"
#include "driver/core/services.h"
#include "driver/smbios/cache_handles.h"
#include "driver/smbios/fvi_records.h"
#include "driver/smbios/record_builder.h"

constinit EFI_SMBIOS_HANDLE CacheHandleTable[kCacheHandleTableEntries] = {};

namespace {

inline constexpr UINT8 kCacheInformationType = 7;
inline constexpr UINT8 kProcessorInformationType = 4;
inline constexpr UINT16 kProcessorIndexLimit = 8;
inline constexpr UINTN kLinkedCacheLevels = 3;
// A family from 0xFE up does not fit the byte: it says "see Processor Family 2".
inline constexpr UINT8 kFamilyInFamily2 = 0xFE;
// A count from 255 up does not fit the byte: it says "see the 16-bit count".
inline constexpr UINT8 kCountInCount2 = 0xFF;

#pragma pack(push, 1)
// Bytes 4-26 of a cache record, as the record and the cache HOB's image both hold them.
struct CacheFields {
  UINT8 SocketDesignation;
  UINT16 CacheConfiguration;  // bits 0-2: level - 1
  UINT16 MaximumCacheSize;
  UINT16 InstalledSize;
  UINT16 SupportedSramType;
  UINT16 CurrentSramType;
  UINT8 CacheSpeed;
  UINT8 ErrorCorrectionType;
  UINT8 SystemCacheType;
  UINT8 Associativity;
  UINT32 MaximumCacheSize2;  // the 27-byte form only
  UINT32 InstalledCacheSize2;
};

struct CacheRecord {
  EFI_SMBIOS_TABLE_HEADER Header;
  CacheFields Fields;
};

// The cache HOB's payload: the record image with the processor index in its header, then the
// record's string set up to the HOB's end.
struct CacheHobImage {
  UINT16 ProcessorIndex;
  UINT16 NotRead;
  CacheFields Fields;
};

struct ProcessorHobImage {
  UINT16 NotRead;
  UINT16 ProcessorIndex;
  UINT8 ProcessorType;
  UINT16 ProcessorFamily;
  UINT8 ManufacturerString;  // 1: the first HOB string is the manufacturer
  UINT64 ProcessorId;
  UINT8 VersionString;  // 1: the first HOB string is the version
  UINT8 Voltage;
  UINT16 ExternalClock;
  UINT16 MaxSpeed;
  UINT16 CurrentSpeed;
  UINT8 Status;
  UINT8 ProcessorUpgrade;
  UINT16 CoreCount;
  UINT16 CoreEnabled;
  UINT16 ThreadCount;
  UINT16 ProcessorCharacteristics;
  // Two zero-terminated strings follow.
};

struct ProcessorRecord {
  EFI_SMBIOS_TABLE_HEADER Header;
  SMBIOS_TABLE_STRING SocketDesignation;
  UINT8 ProcessorType;
  UINT8 ProcessorFamily;
  SMBIOS_TABLE_STRING ProcessorManufacturer;
  UINT64 ProcessorId;
  SMBIOS_TABLE_STRING ProcessorVersion;
  UINT8 Voltage;
  UINT16 ExternalClock;
  UINT16 MaxSpeed;
  UINT16 CurrentSpeed;
  UINT8 Status;
  UINT8 ProcessorUpgrade;
  EFI_SMBIOS_HANDLE CacheHandle[kLinkedCacheLevels];  // L1, L2, L3
  SMBIOS_TABLE_STRING SerialNumber;
  SMBIOS_TABLE_STRING AssetTag;
  SMBIOS_TABLE_STRING PartNumber;
  UINT8 CoreCount;
  UINT8 CoreEnabled;
  UINT8 ThreadCount;
  UINT16 ProcessorCharacteristics;
  UINT16 ProcessorFamily2;
  UINT16 CoreCount2;
  UINT16 CoreEnabled2;
  UINT16 ThreadCount2;
};
#pragma pack(pop)

static_assert(sizeof(CacheRecord) == 27);
static_assert(sizeof(CacheHobImage) == sizeof(CacheRecord));
inline constexpr UINT8 kShortCacheRecordLength = 19;  // up to Associativity
static_assert(__builtin_offsetof(CacheRecord, Fields.MaximumCacheSize2) == kShortCacheRecordLength);
static_assert(sizeof(ProcessorHobImage) == 34);
static_assert(sizeof(ProcessorRecord) == 48);

constexpr const CHAR8 *kSocketText = "U3E1";
constexpr const CHAR8 *kUnfilledText = "To Be Filled By O.E.M.";
constexpr const CHAR8 *kEmptyText = "";

// The string set after the image must close with its two zero bytes inside the HOB, since
// the protocol finds the record's end by them.
bool CacheHobIsWhole(const UINT8 *payload, UINTN size) {
  return size >= sizeof(CacheHobImage) &&
         SmbiosStringSetSize(payload + sizeof(CacheHobImage), size - sizeof(CacheHobImage)) != 0;
}

UINT8 CacheRecordLength(const EFI_SMBIOS_PROTOCOL *smbios) {
  const bool extended =
      smbios->MajorVersion > 3 || (smbios->MajorVersion == 3 && smbios->MinorVersion >= 1);
  return extended ? sizeof(CacheRecord) : kShortCacheRecordLength;
}

EFI_STATUS AddCacheRecord(EFI_SMBIOS_PROTOCOL *smbios, const UINT8 *payload, UINTN payloadSize) {
  const auto *image = reinterpret_cast<const CacheHobImage *>(payload);
  const UINT8 length = CacheRecordLength(smbios);
  const UINTN stringSetSize = payloadSize - sizeof(CacheHobImage);
  auto *block = static_cast<UINT8 *>(PoolAllocZeroed(length + stringSetSize));
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  auto *record = reinterpret_cast<CacheRecord *>(block);
  record->Header.Type = kCacheInformationType;
  record->Header.Length = length;
  record->Header.Handle = 0;
  MoveBytes(&record->Fields, &image->Fields, length - sizeof(EFI_SMBIOS_TABLE_HEADER));
  MoveBytes(block + length, payload + sizeof(CacheHobImage), stringSetSize);

  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  const EFI_STATUS status = smbios->Add(smbios, nullptr, &handle, &record->Header);
  gDriver.BootServices->FreePool(block);
  if (EFI_ERROR(status)) return status;
  const UINTN level = image->Fields.CacheConfiguration & 0x7;  // level - 1
  if (level < kLinkedCacheLevels)
    CacheHandleTable[image->ProcessorIndex * kLinkedCacheLevels + level] = handle;
  return EFI_SUCCESS;
}

// The string at `at`, or "" when it runs to `end` without a terminator; `next` is where the
// following string starts (`end` when there is none).
const CHAR8 *HobString(const UINT8 *at, const UINT8 *end, const UINT8 **next) {
  for (const UINT8 *p = at; p < end; ++p) {
    if (*p == 0) {
      *next = p + 1;
      return reinterpret_cast<const CHAR8 *>(at);
    }
  }
  *next = end;
  return kEmptyText;
}

struct ProcessorTexts {
  const CHAR8 *Manufacturer;
  const CHAR8 *Version;
};

// The HOB's two strings in the order its string-number bytes give.
ProcessorTexts PickProcessorTexts(const UINT8 *payload, UINTN size) {
  const auto *image = reinterpret_cast<const ProcessorHobImage *>(payload);
  const UINT8 *end = payload + size;
  const UINT8 *next = nullptr;
  const CHAR8 *first = HobString(payload + sizeof(ProcessorHobImage), end, &next);
  const CHAR8 *second = HobString(next, end, &next);
  if (image->ManufacturerString == 1) return {first, second};
  if (image->VersionString == 1) return {second, first};
  return {kEmptyText, kEmptyText};
}

// The byte fields of the first SMBIOS layout, with the 16-bit fields beside them holding what
// does not fit.
UINT8 FamilyByte(UINT16 family) {
  return family < kFamilyInFamily2 ? UINT8(family) : kFamilyInFamily2;
}
UINT8 CountByte(UINT16 count) {
  return count < kCountInCount2 ? UINT8(count) : kCountInCount2;
}

void FillProcessorRecord(const ProcessorHobImage &hob, const ProcessorTexts &texts,
                         ProcessorRecord *record) {
  // Numbers count only the strings emitted, in slot order.
  SMBIOS_TABLE_STRING next = 1;
  record->Header.Type = kProcessorInformationType;
  record->Header.Length = sizeof(ProcessorRecord);
  record->Header.Handle = 0;
  record->SocketDesignation = next++;
  record->ProcessorManufacturer = texts.Manufacturer[0] != 0 ? next++ : 0;
  record->ProcessorVersion = texts.Version[0] != 0 ? next++ : 0;
  record->SerialNumber = next++;
  record->AssetTag = next++;
  record->PartNumber = next++;

  record->ProcessorType = hob.ProcessorType;
  record->ProcessorFamily = FamilyByte(hob.ProcessorFamily);
  record->ProcessorId = hob.ProcessorId;
  record->Voltage = hob.Voltage;
  record->ExternalClock = hob.ExternalClock;
  record->MaxSpeed = hob.MaxSpeed;
  record->CurrentSpeed = hob.CurrentSpeed;
  record->Status = hob.Status;
  record->ProcessorUpgrade = hob.ProcessorUpgrade;
  for (UINTN level = 0; level < kLinkedCacheLevels; ++level)
    record->CacheHandle[level] = CacheHandleTable[hob.ProcessorIndex * kLinkedCacheLevels + level];
  record->CoreCount = CountByte(hob.CoreCount);
  record->CoreEnabled = CountByte(hob.CoreEnabled);
  record->ThreadCount = CountByte(hob.ThreadCount);
  record->ProcessorCharacteristics = hob.ProcessorCharacteristics;
  record->ProcessorFamily2 = hob.ProcessorFamily;
  record->CoreCount2 = hob.CoreCount;
  record->CoreEnabled2 = hob.CoreEnabled;
  record->ThreadCount2 = hob.ThreadCount;
}

}  // namespace

EFI_STATUS PublishCacheRecords() {
  EFI_SMBIOS_PROTOCOL *smbios = SmbiosLocate();
  if (smbios == nullptr) return EFI_UNSUPPORTED;
  for (const EFI_HOB_GUID_TYPE *hob = GuidHobFind(CacheInfoHob); hob != nullptr;
       hob = GuidHobFindNext(CacheInfoHob, hob)) {
    const UINT8 *payload = GuidHobPayload(hob);
    const UINTN size = GuidHobPayloadSize(hob);
    if (!CacheHobIsWhole(payload, size)) continue;
    if (reinterpret_cast<const CacheHobImage *>(payload)->ProcessorIndex >= kProcessorIndexLimit)
      continue;
    const EFI_STATUS status = AddCacheRecord(smbios, payload, size);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PublishProcessorRecords() {
  EFI_SMBIOS_PROTOCOL *smbios = SmbiosLocate();
  if (smbios == nullptr) return EFI_UNSUPPORTED;
  for (const EFI_HOB_GUID_TYPE *hob = GuidHobFind(ProcessorInfoHob); hob != nullptr;
       hob = GuidHobFindNext(ProcessorInfoHob, hob)) {
    const UINT8 *payload = GuidHobPayload(hob);
    const UINTN size = GuidHobPayloadSize(hob);
    if (size < sizeof(ProcessorHobImage)) continue;
    const auto *image = reinterpret_cast<const ProcessorHobImage *>(payload);
    if (image->ProcessorIndex >= kProcessorIndexLimit) continue;
    const ProcessorTexts texts = PickProcessorTexts(payload, size);
    ProcessorRecord record = {};
    FillProcessorRecord(*image, texts, &record);
    const CHAR8 *const slots[kSmbiosStringSlots] = {kSocketText,   texts.Manufacturer,
                                                    texts.Version, kUnfilledText,
                                                    kUnfilledText, kUnfilledText};
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    SmbiosAddWithStrings(&record, &slots, smbios, &handle);  // a failed add skips this one
  }
  return EFI_SUCCESS;
}

void SmbiosClearCacheHandles() {
  for (auto &h : CacheHandleTable) h = 0;
}

void SmbiosModuleReset() {
  SmbiosClearCacheHandles();
  FviModuleReset();
}
