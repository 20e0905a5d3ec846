#include "tests/firmware/loader/hand_off_blocks.h"

#include "tests/firmware/loader/console.h"
#include "tests/firmware/loader/platform_ids.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

namespace loader {

namespace {

// A cache hand-off block: the processor index, two unread bytes, the type-7 fields from
// offset 4 to 26, and the string set. Configuration: enabled, write-back, level in bits 0-2.
constexpr UINT8 kL1Cache[] = {0x00, 0x00, 0x00, 0x00,  // processor 0; not read
                              0x01,                    // socket designation: string 1
                              0x80, 0x01,              // configuration: level 1
                              0x40, 0x00, 0x40, 0x00,  // maximum and installed size: 64 KiB
                              0x02, 0x00, 0x02, 0x00,  // supported and current SRAM type: unknown
                              0x00, 0x04, 0x04, 0x07,  // speed unknown, parity, data cache, 8-way
                              0x40, 0x00, 0x00, 0x00,  // maximum size 2: 64 KiB
                              0x40, 0x00, 0x00, 0x00,  // installed size 2
                              'L',  '1',  ' ',  'C',  'a', 'c', 'h', 'e', 0x00, 0x00};
constexpr UINT8 kL2Cache[] = {0x00, 0x00, 0x00, 0x00,  // processor 0
                              0x01,                    // string 1
                              0x81, 0x01,              // level 2
                              0x00, 0x02, 0x00, 0x02,  // 512 KiB
                              0x02, 0x00, 0x02, 0x00,  // SRAM unknown
                              0x00, 0x05, 0x05, 0x07,  // single-bit ECC, unified, 8-way
                              0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,  // sizes 2
                              'L',  '2',  ' ',  'C',  'a',  'c',  'h',  'e',  0x00, 0x00};
constexpr UINT8 kL3Cache[] = {0x00, 0x00, 0x00, 0x00,  // processor 0
                              0x01,                    // string 1
                              0x82, 0x01,              // level 3
                              0x00, 0x20, 0x00, 0x20,  // 8 MiB
                              0x02, 0x00, 0x02, 0x00,  // SRAM unknown
                              0x00, 0x05, 0x05, 0x08,  // single-bit ECC, unified, 16-way
                              0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,  // sizes 2
                              'L',  '3',  ' ',  'C',  'a',  'c',  'h',  'e',  0x00, 0x00};

// The processor package: 34 bytes of fields, then the manufacturer and version strings.
constexpr UINT8 kProcessor[] = {
    0x00, 0x00,                                      // not read
    0x00, 0x00,                                      // processor index 0
    0x03,                                            // central processor
    0xC6, 0x00,                                      // family 0xC6
    0x01,                                            // manufacturer: the first string
    0xA3, 0x06, 0x09, 0x00, 0xFF, 0xFB, 0xEB, 0xBF,  // processor ID
    0x02,                                            // version: the second string
    0x8B,                                            // 1.1 V
    0x64, 0x00,                                      // external clock 100 MHz
    0x5C, 0x12,                                      // maximum speed 4700 MHz
    0x60, 0x09,                                      // current speed 2400 MHz
    0x41,                                            // socket populated, enabled
    0x01,                                            // upgrade: other
    0x04, 0x00, 0x04, 0x00, 0x04, 0x00,              // 4 cores, 4 enabled, 4 threads
    0xEC, 0x00,                                      // 64-bit, multi-core, NX, VT, power control
    'T',  'e',  's',  't',  ' ',  'S',  'i',  'l',  'i', 'c', 'o', 'n', ' ',
    'W',  'o',  'r',  'k',  's',  0x00, 'T',  'e',  's', 't', ' ', 'P', 'r',
    'o',  'c',  'e',  's',  's',  'o',  'r',  ' ',  '4', 'C', 0x00};

// A firmware-version record image: 4 unread header bytes, the count, 7-byte entries, strings.
constexpr UINT8 kFvi[] = {
    0xDD, 0x13, 0x00, 0x00,                    // type 221, length 19 (not read)
    0x02,                                      // two entries
    0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00,  // "Board Test ROM" 1.2.3 build 4
    0x02, 0x03, 0x0A, 0x00, 0x05, 0x34, 0x12,  // "Board Microcode", "Loaded", 10.0.5 build 0x1234
    'B',  'o',  'a',  'r',  'd',  ' ',  'T',  'e', 's', 't', ' ', 'R',  'O',
    'M',  0x00, 'B',  'o',  'a',  'r',  'd',  ' ', 'M', 'i', 'c', 'r',  'o',
    'c',  'o',  'd',  'e',  0x00, 'L',  'o',  'a', 'd', 'e', 'd', 0x00, 0x00};

// A telemetry block: a 26-byte prefix whose u16 at offset 2 is the length of prefix and
// element (26 + 40 + 30 = 96), then one element: a 40-byte body the platform defines and the
// item name "MemoryTraining" in UCS-2 with its NUL.
constexpr UINT8 kTelemetry[] = {
    0x01, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // body: training passes 3, channels 2, margins per channel, a result word
    0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5A, 0xA5, 'M', 0, 'e', 0, 'm', 0, 'o', 0, 'r', 0, 'y', 0,
    'T', 0, 'r', 0, 'a', 0, 'i', 0, 'n', 0, 'i', 0, 'n', 0, 'g', 0, 0, 0};
static_assert(sizeof(kTelemetry) == 96);

// Byte 0 = 1: a 128 GiB aperture when its base is above 4 GiB, and [256 GiB, 512 GiB)
// uncached at Ready to Boot.
constexpr UINT8 kApertureConfig[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

struct BoardHob {
  const char *Name;
  const EFI_GUID *Guid;
  const UINT8 *Payload;
  UINTN Size;
};
constexpr BoardHob kBoardHobs[] = {
    {"cache", &kCacheHobGuid, kL1Cache, sizeof(kL1Cache)},
    {"cache", &kCacheHobGuid, kL2Cache, sizeof(kL2Cache)},
    {"cache", &kCacheHobGuid, kL3Cache, sizeof(kL3Cache)},
    {"processor", &kProcessorHobGuid, kProcessor, sizeof(kProcessor)},
    {"fvi", &kFviHobGuid, kFvi, sizeof(kFvi)},
    {"telemetry", &kTelemetryHobGuid, kTelemetry, sizeof(kTelemetry)},
    {"aperture-config", &kApertureConfigHobGuid, kApertureConfig, sizeof(kApertureConfig)},
};

// HOBs are 8-byte multiples; the padding after a payload is zero.
constexpr UINTN GuidHobLength(UINTN payload) {
  return (sizeof(EFI_HOB_GUID_TYPE) + payload + 7) & ~UINTN{7};
}

void CopyBytes(UINT8 *to, const void *from, UINTN count) {
  const auto *p = static_cast<const UINT8 *>(from);
  for (UINTN i = 0; i < count; ++i) to[i] = p[i];
}

const void *FirmwareHobList() {
  for (UINTN i = 0; i < gSystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &entry = gSystemTable->ConfigurationTable[i];
    if (GuidEqual(entry.VendorGuid, EFI_HOB_LIST_GUID)) return entry.VendorTable;
  }
  return nullptr;
}

// Bytes of the list before its end-of-list block; 0 when a header cannot be stepped over.
UINTN ListBytes(const UINT8 *list) {
  UINTN offset = 0;
  for (;;) {
    const auto *header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(list + offset);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return offset;
    if (header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || offset > 0x100000) return 0;
    offset += header->HobLength;
  }
}

}  // namespace

void ExtendHobList() {
  EFI_BOOT_SERVICES *bs = gSystemTable->BootServices;
  const auto *list = static_cast<const UINT8 *>(FirmwareHobList());
  const UINTN firmwareBytes = list != nullptr ? ListBytes(list) : 0;
  if (firmwareBytes == 0) {
    Line().Text("hob-list: no firmware HOB list to extend").Print();
    return;
  }
  UINTN added = 0;
  for (const BoardHob &hob : kBoardHobs) added += GuidHobLength(hob.Size);
  const UINTN total = firmwareBytes + added + sizeof(EFI_HOB_GENERIC_HEADER);
  void *block = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, total, &block))) {
    Line().Text("hob-list: no pool for the copy").Print();
    return;
  }
  auto *copy = static_cast<UINT8 *>(block);
  for (UINTN i = 0; i < total; ++i) copy[i] = 0;
  CopyBytes(copy, list, firmwareBytes);

  UINT8 *at = copy + firmwareBytes;
  for (const BoardHob &hob : kBoardHobs) {
    auto *header = reinterpret_cast<EFI_HOB_GUID_TYPE *>(at);
    header->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    header->Header.HobLength = static_cast<UINT16>(GuidHobLength(hob.Size));
    header->Name = *hob.Guid;
    CopyBytes(at + sizeof(EFI_HOB_GUID_TYPE), hob.Payload, hob.Size);
    Line()
        .Text("hob added ")
        .Text(hob.Name)
        .Text(" guid=")
        .Guid(*hob.Guid)
        .Text(" payload=")
        .Bytes(hob.Payload, hob.Size)
        .Print();
    at += header->Header.HobLength;
  }
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(at);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  // The hand-off information block at the head of the list says where the list ends.
  auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(copy);
  if (phit->Header.HobType == EFI_HOB_TYPE_HANDOFF)
    phit->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(end);

  const EFI_STATUS status = bs->InstallConfigurationTable(&EFI_HOB_LIST_GUID, copy);
  Line()
      .Text("hob-list: firmware's ")
      .Dec(firmwareBytes)
      .Text(" bytes copied, ")
      .Dec(sizeof(kBoardHobs) / sizeof(kBoardHobs[0]))
      .Text(" blocks appended (")
      .Dec(added)
      .Text(" bytes); installed ")
      .Status(status)
      .Print();
}

}  // namespace loader
