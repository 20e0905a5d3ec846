// Telemetry record sources: item records from hand-off blocks and from adapters, device
// records from four adapter-information types, and the firmware image slots of the
// board-health record.
//
// Every collector runs twice. The size pass (no write position) only counts the bytes of
// its records; the fill pass writes them at the position, never more than `room` bytes: a
// record that does not fit is left out whole, so firmware that answers differently the
// second time cannot make the fill pass run past the table buffer.
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)
// The header every record starts with; readers step from record to record by RecordLength.
struct PtdtRecordHeader {
  UINT16 RecordType;
  UINT16 RecordLength;
  UINT8 RecordRevision;
};

// Type 0: a source element (ItemBody, then ItemName as UCS-2 with its NUL) behind an 8-byte
// header; RecordLength is 50 + 2 x the name's characters.
struct PtdtItemRecord {
  UINT16 RecordType;
  UINT16 RecordLength;
  UINT8 RecordRevision;
  UINT8 Reserved[3];
  UINT8 ItemBody[40];
  // CHAR16 ItemName[] follows.
};

// Type 1: DeviceText (the adapter's first device-path node as UCS-2 with its NUL) at 28,
// DeviceData (the information block from its byte 28) at DataOffset.
struct PtdtDeviceRecord {
  UINT16 RecordType;
  UINT16 RecordLength;
  UINT8 RecordRevision;
  UINT16 Reserved;
  UINT8 HealthOk;
  EFI_GUID InfoType;
  UINT32 DataOffset;
};

// One per firmware-management instance, in place of the board-health record's placeholder.
struct FirmwareImageSlot {
  UINT8 LastUpdate[16];  // the EFI_TIME of "LastUpdateTime", zero-filled
  EFI_GUID ImageTypeId;
};
#pragma pack(pop)
static_assert(sizeof(PtdtItemRecord) == 48);
static_assert(sizeof(PtdtDeviceRecord) == 28);
static_assert(sizeof(FirmwareImageSlot) == 32);

inline constexpr UINT16 kPtdtItemRecord = 0;
inline constexpr UINT16 kPtdtDeviceRecord = 1;
inline constexpr UINT8 kPtdtRecordRevision = 1;
// Bytes of an information block ahead of its device data, and of the placeholder at the end
// of the board-health device data.
inline constexpr UINTN kDeviceBlockHeader = 28;
inline constexpr UINTN kBoardHealthPlaceholder = 32;

inline constexpr EFI_GUID TelemetryHob = {
    0x02700400, 0x7D50, 0x493B, {0x86, 0x37, 0xB6, 0x80, 0x1E, 0xEE, 0xE3, 0x05}};
inline constexpr EFI_GUID ItemInfoType = {
    0x13A83EC2, 0x26CF, 0x8F3E, {0xEE, 0xA0, 0x36, 0x6E, 0xE2, 0x19, 0x2F, 0x1B}};
inline constexpr EFI_GUID BoardHealthInfoType = {
    0x93A41C2F, 0xA09F, 0xE7C2, {0xAC, 0x1F, 0xF2, 0x48, 0x8F, 0x03, 0xEE, 0xC3}};

// The device information types in record order, closed by a null entry; the first is
// BoardHealthInfoType.
extern const EFI_GUID *const DeviceRecordTypes[5];
bool IsDeviceRecordType(const UINT8 *guid);

// Item records of the telemetry hand-off blocks.
void CollectHobItemRecords(UINT8 *position, UINT32 room, UINT32 *bytes);
// Item records of the adapters that offer ItemInfoType. EFI_OUT_OF_RESOURCES when a record
// buffer cannot be had (the table is then abandoned), the handle search's failure, else
// EFI_SUCCESS.
EFI_STATUS CollectAdapterItemRecords(UINT8 *position, UINT32 room, UINT32 *bytes);
// Device records of every type of DeviceRecordTypes, in that order.
void CollectDeviceRecords(UINT8 *position, UINT32 room, UINT32 *bytes);

// Converts up to `count` source elements in the `available` bytes at `elements` into item
// records, and sets *size to their bytes. An element ends with its name's NUL; the first one
// whose name does not end inside the available bytes, or whose record would not fit in a
// 16-bit RecordLength, ends the conversion (it and the elements behind it are left out). With
// `records` null it only measures; otherwise it puts the records in a zeroed pool block that
// the caller frees (null when no element converts). EFI_INVALID_PARAMETER without `size`,
// EFI_OUT_OF_RESOURCES when the block cannot be had.
EFI_STATUS BuildItemRecords(const UINT8 *elements, UINTN available, UINT8 **records, UINT32 *size,
                            UINT16 count);

// The device records of information type `type` from every adapter, back to back in one pool
// block the caller frees (also on an error).
EFI_STATUS CollectAdapterDeviceRecords(const EFI_GUID &type, UINT8 **records, UINT32 *size);

// One FirmwareImageSlot per firmware-management instance that reports an image, in a pool
// block the caller frees; *size is 32 x the slots filled.
EFI_STATUS CollectFirmwareImageSlots(UINT8 **slots, UINT32 *size);
