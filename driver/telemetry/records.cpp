// Telemetry record sources: item records from hand-off blocks and adapters, device records
// from the four device information types, the firmware image slots.
#include "driver/telemetry/records.h"

#include "driver/core/primitives.h"
#include "driver/core/services.h"
#include "driver/telemetry/telemetry_bytes.h"
#include "driver/text/node_text.h"
#include "uefi/protocols/adapter_information.h"
#include "uefi/protocols/device_path.h"
#include "uefi/protocols/firmware_management.h"

using telemetry::LoadU16;
using telemetry::StoreU16;
using telemetry::StoreU32;

namespace {

constexpr EFI_GUID DeviceRecordType2 = {
    0xA30DFF09, 0x56BF, 0x4622, {0xA9, 0xE7, 0x39, 0x9B, 0x0A, 0x79, 0xE7, 0xC7}};
constexpr EFI_GUID DeviceRecordType3 = {
    0x46B29808, 0x06F0, 0x4CA0, {0x9F, 0x92, 0x5C, 0x49, 0x67, 0x82, 0x92, 0x78}};
constexpr EFI_GUID DeviceRecordType4 = {
    0x24721FC5, 0x2760, 0x4391, {0xAA, 0x5A, 0x5C, 0x03, 0x24, 0xBE, 0x94, 0x19}};

// The telemetry hand-off block's data: a 26-byte prefix whose u16 at offset 2 is L, the
// length of prefix and element together; the element follows the prefix.
constexpr UINTN kHobPrefix = 26;
constexpr UINTN kHobLengthOffset = 2;
// An item information block: a u16 element count at offset 2, the elements from offset 4.
constexpr UINTN kItemBlockHeader = 4;
constexpr UINTN kItemCountOffset = 2;
constexpr UINTN kItemBodySize = sizeof(PtdtItemRecord::ItemBody);
constexpr UINTN kItemHeaderSize = sizeof(PtdtItemRecord) - kItemBodySize;  // 8
constexpr UINTN kMaxRecordLength = 0xFFFF;
constexpr UINT32 kMaxBytes = 0xFFFFFFFF;
// Information-block fields read for a device record.
constexpr UINTN kBlockHealthOffset = 3;
constexpr UINTN kBlockGuidOffset = 4;
constexpr CHAR16 kLastUpdateTimeName[] = u"LastUpdateTime";

EFI_BOOT_SERVICES *Bs() {
  return gDriver.BootServices;
}

void FreeIf(void *block) {
  if (block != nullptr) Bs()->FreePool(block);
}

// Bytes of the element at `element` (its body and its name with the NUL) when it ends inside
// `available` bytes and its record fits RecordLength; 0 otherwise.
UINTN ItemElementSize(const UINT8 *element, UINTN available) {
  if (available < kItemBodySize + sizeof(CHAR16)) return 0;
  for (UINTN at = kItemBodySize; at + sizeof(CHAR16) <= available; at += sizeof(CHAR16)) {
    if (LoadU16(element + at) != 0) continue;
    const UINTN size = at + sizeof(CHAR16);
    return kItemHeaderSize + size <= kMaxRecordLength ? size : 0;
  }
  return 0;
}

// Copies the whole records of `records` (`size` bytes, back to back) to `position` while
// each fits in `room`; returns the bytes copied.
UINT32 EmitRecords(UINT8 *position, UINT32 room, const UINT8 *records, UINT32 size) {
  UINT32 copied = 0;
  while (size - copied >= sizeof(PtdtRecordHeader)) {
    const UINT16 length = LoadU16(records + copied + 2);
    if (length < sizeof(PtdtRecordHeader) || length > size - copied || length > room - copied)
      break;
    copied += length;
  }
  MoveBytes(position, records, copied);
  return copied;
}

// Adds a record set of `size` bytes to a collector's running total and, in the fill pass,
// copies what fits; `*bytes` and `*position` advance by what went in. A set that would push
// the total past 32 bits is left out.
void AddRecords(UINT8 **position, UINT32 room, UINT32 *bytes, const UINT8 *records, UINT32 size) {
  if (kMaxBytes - *bytes < size) return;
  if (*position == nullptr) {
    *bytes += size;
    return;
  }
  const UINT32 copied = EmitRecords(*position, room - *bytes, records, size);
  *position += copied;
  *bytes += copied;
}

bool TypeListed(const EFI_GUID *types, UINTN count, const EFI_GUID &type) {
  for (UINTN i = 0; i < count; ++i)
    if (GuidEqual(types[i], type)) return true;
  return false;
}

// The adapter's supported types include `type`; the list is freed here. `status` receives
// GetSupportedTypes' answer.
bool AdapterOffers(EFI_ADAPTER_INFORMATION_PROTOCOL *adapter, const EFI_GUID &type,
                   EFI_STATUS *status) {
  EFI_GUID *types = nullptr;
  UINTN count = 0;
  *status = adapter->GetSupportedTypes(adapter, &types, &count);
  const bool offered = !EFI_ERROR(*status) && types != nullptr && TypeListed(types, count, type);
  FreeIf(types);
  return offered;
}

}  // namespace

const EFI_GUID *const DeviceRecordTypes[5] = {&BoardHealthInfoType, &DeviceRecordType2,
                                              &DeviceRecordType3, &DeviceRecordType4, nullptr};

bool IsDeviceRecordType(const UINT8 *guid) {
  for (const EFI_GUID *const *type = DeviceRecordTypes; *type != nullptr; ++type)
    if (GuidBytesEqual(guid, *type)) return true;
  return false;
}

EFI_STATUS BuildItemRecords(const UINT8 *elements, UINTN available, UINT8 **records, UINT32 *size,
                            UINT16 count) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  // Measure first: the block is allocated for exactly the elements that convert.
  UINTN total = 0, used = 0, converted = 0;
  for (; converted < count; ++converted) {
    const UINTN element = ItemElementSize(elements + used, available - used);
    if (element == 0 || total + kItemHeaderSize + element > kMaxBytes) break;
    total += kItemHeaderSize + element;
    used += element;
  }
  *size = UINT32(total);
  if (records == nullptr) return EFI_SUCCESS;
  *records = nullptr;
  if (total == 0) return EFI_SUCCESS;
  UINT8 *out = static_cast<UINT8 *>(PoolAllocZeroed(total));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  *records = out;
  for (const UINT8 *element = elements; converted-- > 0;) {
    const UINTN elementSize = ItemElementSize(element, available - UINTN(element - elements));
    StoreU16(out, kPtdtItemRecord);
    StoreU16(out + 2, UINT16(kItemHeaderSize + elementSize));
    out[4] = kPtdtRecordRevision;
    MoveBytes(out + kItemHeaderSize, element, elementSize);
    out += kItemHeaderSize + elementSize;
    element += elementSize;
  }
  return EFI_SUCCESS;
}

void CollectHobItemRecords(UINT8 *position, UINT32 room, UINT32 *bytes) {
  *bytes = 0;
  for (const EFI_HOB_GUID_TYPE *hob = GuidHobFind(TelemetryHob); hob != nullptr;
       hob = GuidHobFindNext(TelemetryHob, hob)) {
    const UINT8 *data = GuidHobPayload(hob);
    const UINTN dataSize = GuidHobPayloadSize(hob);
    if (dataSize < kHobLengthOffset + sizeof(UINT16)) continue;
    // The element is bounded by L and by the hand-off block itself.
    UINTN length = LoadU16(data + kHobLengthOffset);
    if (length > dataSize) length = dataSize;
    if (length <= kHobPrefix) continue;
    UINT8 *record = nullptr;
    UINT32 size = 0;
    if (BuildItemRecords(data + kHobPrefix, length - kHobPrefix, position ? &record : nullptr,
                         &size, 1) == EFI_OUT_OF_RESOURCES) {
      *bytes = 0;
      return;
    }
    AddRecords(&position, room, bytes, record, size);
    FreeIf(record);
  }
}

EFI_STATUS CollectAdapterItemRecords(UINT8 *position, UINT32 room, UINT32 *bytes) {
  *bytes = 0;
  UINTN handleCount = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = Bs()->LocateHandleBuffer(ByProtocol, &EFI_ADAPTER_INFORMATION_PROTOCOL_GUID,
                                               nullptr, &handleCount, &handles);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < handleCount; ++i) {
    void *iface = nullptr;
    if (EFI_ERROR(Bs()->HandleProtocol(handles[i], &EFI_ADAPTER_INFORMATION_PROTOCOL_GUID, &iface)))
      continue;
    auto *adapter = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL *>(iface);
    if (!AdapterOffers(adapter, ItemInfoType, &status)) continue;
    void *block = nullptr;
    UINTN blockSize = 0;
    status = adapter->GetInformation(adapter, &ItemInfoType, &block, &blockSize);
    if (EFI_ERROR(status) || block == nullptr || blockSize <= kItemBlockHeader) {
      if (!EFI_ERROR(status)) FreeIf(block);
      continue;
    }
    const UINT8 *items = static_cast<const UINT8 *>(block);
    UINT8 *records = nullptr;
    UINT32 size = 0;
    if (BuildItemRecords(items + kItemBlockHeader, blockSize - kItemBlockHeader,
                         position ? &records : nullptr, &size,
                         LoadU16(items + kItemCountOffset)) == EFI_OUT_OF_RESOURCES) {
      Bs()->FreePool(block);
      Bs()->FreePool(handles);
      return EFI_OUT_OF_RESOURCES;
    }
    AddRecords(&position, room, bytes, records, size);
    FreeIf(records);
    Bs()->FreePool(block);
  }
  FreeIf(handles);
  return EFI_SUCCESS;
}

namespace {

// Writes one device record at `record`: the header, the node text (`textBytes` with its NUL)
// and the information block's device data.
void WriteDeviceRecord(UINT8 *record, const UINT8 *block, UINTN blockSize, const CHAR16 *text,
                       UINTN textBytes) {
  const UINTN dataOffset = kDeviceBlockHeader + textBytes;
  StoreU16(record, kPtdtDeviceRecord);
  StoreU16(record + 2, UINT16(textBytes + blockSize));
  record[4] = kPtdtRecordRevision;
  record[7] = block[kBlockHealthOffset];
  MoveBytes(record + 8, block + kBlockGuidOffset, sizeof(EFI_GUID));
  StoreU32(record + 24, UINT32(dataOffset));
  MoveBytes(record + kDeviceBlockHeader, text, textBytes);
  MoveBytes(record + dataOffset, block + kDeviceBlockHeader, blockSize - kDeviceBlockHeader);
}

}  // namespace

EFI_STATUS CollectAdapterDeviceRecords(const EFI_GUID &type, UINT8 **records, UINT32 *size) {
  *records = nullptr;
  *size = 0;
  UINTN handleCount = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = Bs()->LocateHandleBuffer(ByProtocol, &EFI_ADAPTER_INFORMATION_PROTOCOL_GUID,
                                               nullptr, &handleCount, &handles);
  if (EFI_ERROR(status)) return status;
  if (handles == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < handleCount; ++i) {
    void *iface = nullptr;
    EFI_STATUS found =
        Bs()->HandleProtocol(handles[i], &EFI_ADAPTER_INFORMATION_PROTOCOL_GUID, &iface);
    if (EFI_ERROR(found)) {
      Bs()->FreePool(handles);
      return found;
    }
    auto *adapter = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL *>(iface);
    if (!AdapterOffers(adapter, type, &status)) continue;
    void *blockPointer = nullptr;
    UINTN blockSize = 0;
    status = adapter->GetInformation(adapter, &type, &blockPointer, &blockSize);
    if (EFI_ERROR(status) || blockPointer == nullptr || blockSize < kDeviceBlockHeader) {
      if (!EFI_ERROR(status)) FreeIf(blockPointer);
      continue;
    }
    const UINT8 *block = static_cast<const UINT8 *>(blockPointer);
    void *path = nullptr;
    status = Bs()->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    NodeTextBuffer text = {};
    if (!EFI_ERROR(status) && path != nullptr)
      DeviceNodeText(&text, static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path), FALSE, FALSE);
    if (text.Text == nullptr) {  // no path, or no text: the search ends here
      Bs()->FreePool(blockPointer);
      break;
    }
    const UINTN textBytes = (text.Count + 1) * sizeof(CHAR16);
    // RecordLength is 16 bits: a record that would not fit it is left out, as is one that
    // would take the buffer past 32 bits.
    const UINTN length = textBytes + blockSize;
    if (blockSize > kMaxRecordLength || length > kMaxRecordLength || length > kMaxBytes - *size) {
      Bs()->FreePool(text.Text);
      Bs()->FreePool(blockPointer);
      continue;
    }
    UINT8 *grown = static_cast<UINT8 *>(PoolResize(*size, *size + length, *records));
    if (grown == nullptr) {
      Bs()->FreePool(text.Text);
      Bs()->FreePool(blockPointer);
      Bs()->FreePool(handles);
      return EFI_OUT_OF_RESOURCES;
    }
    WriteDeviceRecord(grown + *size, block, blockSize, text.Text, textBytes);
    *records = grown;
    *size += UINT32(length);
    Bs()->FreePool(text.Text);
    Bs()->FreePool(blockPointer);
  }
  Bs()->FreePool(handles);
  return *records == nullptr ? EFI_NOT_FOUND : status;
}

EFI_STATUS CollectFirmwareImageSlots(UINT8 **slots, UINT32 *size) {
  *slots = nullptr;
  *size = 0;
  UINTN handleCount = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = Bs()->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID,
                                               nullptr, &handleCount, &handles);
  if (EFI_ERROR(status)) return status;
  auto *slot =
      static_cast<FirmwareImageSlot *>(PoolAllocZeroed(handleCount * sizeof(FirmwareImageSlot)));
  if (slot == nullptr) {
    FreeIf(handles);
    return EFI_OUT_OF_RESOURCES;
  }
  *slots = reinterpret_cast<UINT8 *>(slot);
  for (UINTN i = 0; i < handleCount; ++i) {
    void *iface = nullptr;
    status = Bs()->HandleProtocol(handles[i], &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, &iface);
    if (EFI_ERROR(status)) continue;
    auto *fmp = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL *>(iface);
    UINTN infoSize = 0;
    status =
        fmp->GetImageInfo(fmp, &infoSize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) continue;
    const UINTN allocated = infoSize;
    auto *info = static_cast<UINT8 *>(PoolAlloc(allocated));
    if (info == nullptr) {
      Bs()->FreePool(handles);
      return EFI_OUT_OF_RESOURCES;  // the caller frees the slot block
    }
    UINT32 descriptorVersion = 0, packageVersion = 0;
    UINT8 descriptorCount = 0;
    UINTN descriptorSize = 0;
    CHAR16 *packageName = nullptr;
    status = fmp->GetImageInfo(
        fmp, &infoSize, reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(info), &descriptorVersion,
        &descriptorCount, &descriptorSize, &packageVersion, &packageName);
    // ImageTypeId of the first descriptor is read only when the answer holds one.
    constexpr UINTN kTypeIdEnd = offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) + 16;
    if (!EFI_ERROR(status) && descriptorCount != 0 && allocated >= kTypeIdEnd) {
      EFI_GUID typeId;
      MoveBytes(&typeId, info + offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId),
                sizeof(typeId));
      void *time = nullptr;
      UINTN timeSize = 0;
      // A shorter variable leaves the rest of the slot's time zero.
      if (!EFI_ERROR(VariableReadAlloc(kLastUpdateTimeName, typeId, &time, &timeSize)))
        MoveBytes(slot->LastUpdate, time,
                  timeSize < sizeof(slot->LastUpdate) ? timeSize : sizeof(slot->LastUpdate));
      FreeIf(time);
      MoveBytes(&slot->ImageTypeId, &typeId, sizeof(typeId));
      ++slot;
      *size += sizeof(*slot);
    }
    if (!EFI_ERROR(status)) FreeIf(packageName);
    Bs()->FreePool(info);
  }
  FreeIf(handles);
  return status;
}

void CollectDeviceRecords(UINT8 *position, UINT32 room, UINT32 *bytes) {
  *bytes = 0;
  for (const EFI_GUID *const *type = DeviceRecordTypes; *type != nullptr; ++type) {
    UINT8 *records = nullptr;
    UINT32 size = 0;
    const EFI_STATUS status = CollectAdapterDeviceRecords(**type, &records, &size);
    if (EFI_ERROR(status) || size <= kDeviceBlockHeader) {
      FreeIf(records);
      continue;
    }
    UINT8 *combined = nullptr;
    bool leftOut = false;
    if (GuidEqual(**type, BoardHealthInfoType)) {
      UINT8 *slots = nullptr;
      UINT32 slotBytes = 0;
      // The first board-health record's placeholder (the last 32 bytes of its device data)
      // becomes the slots; any other board-health record goes in as it is.
      const UINT32 first = LoadU16(records + 2);
      const UINT32 dataOffset = telemetry::LoadU32(records + 24);
      if (!EFI_ERROR(CollectFirmwareImageSlots(&slots, &slotBytes)) && slotBytes != 0 &&
          first - dataOffset >= kBoardHealthPlaceholder &&
          first - kBoardHealthPlaceholder + slotBytes <= kMaxRecordLength) {
        const UINT32 kept = first - kBoardHealthPlaceholder;
        const UINT32 newSize = size - kBoardHealthPlaceholder + slotBytes;
        combined = static_cast<UINT8 *>(PoolAlloc(newSize));
        if (combined != nullptr) {
          MoveBytes(combined, records, kept);
          MoveBytes(combined + kept, slots, slotBytes);
          MoveBytes(combined + kept + slotBytes, records + first, size - first);
          StoreU16(combined + 2, UINT16(kept + slotBytes));
          size = newSize;
        }
        leftOut = combined == nullptr;
      }
      FreeIf(slots);
    }
    if (!leftOut) AddRecords(&position, room, bytes, combined ? combined : records, size);
    FreeIf(combined);
    Bs()->FreePool(records);
  }
}
