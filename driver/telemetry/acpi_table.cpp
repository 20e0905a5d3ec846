// The telemetry ACPI table: root-table and by-signature look-ups, the installation with its
// header, the record walk of the installed table, and the Ready-to-Boot sequence.
#include "driver/telemetry/acpi_table.h"

#include "driver/core/primitives.h"
#include "driver/core/services.h"
#include "driver/telemetry/hw_err_records.h"
#include "driver/telemetry/records.h"
#include "driver/telemetry/telemetry_bytes.h"
#include "driver/telemetry/telemetry_state.h"

using telemetry::LoadU16;
using telemetry::LoadU32;
using telemetry::LoadU64;

namespace {

constexpr UINTN kRsdpRevisionOffset = 15;
constexpr UINTN kRsdpRsdtOffset = 16;
constexpr UINTN kRsdpXsdtOffset = 24;
constexpr UINT32 kOemRevision = 5;
constexpr UINT32 kCreatorId = AcpiSignature('M', 'S', 'F', 'T');
constexpr UINT32 kCreatorRevision = 0x0100000D;
// Bytes of a record header a reader needs before it may look at a record.
constexpr UINT32 kRecordHeaderBytes = 5;
constexpr UINT32 kMaxRecordBytes = 0xFFFFFFFF - kAcpiHeaderSize;

const UINT8 *BytesOf(const EFI_ACPI_DESCRIPTION_HEADER *table) {
  return reinterpret_cast<const UINT8 *>(table);
}

}  // namespace

EFI_ACPI_DESCRIPTION_HEADER *FindAcpiRootTable() {
  void *protocol = nullptr;
  const EFI_STATUS located =
      gDriver.BootServices->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, &protocol);
  gTelemetry.AcpiTable =
      EFI_ERROR(located) ? nullptr : static_cast<EFI_ACPI_TABLE_PROTOCOL *>(protocol);
  if (gTelemetry.AcpiTable == nullptr) return nullptr;
  void *rsdp = nullptr;
  if (EFI_ERROR(FindConfigTable(EFI_ACPI_20_TABLE_GUID, &rsdp)))
    FindConfigTable(ACPI_TABLE_GUID, &rsdp);
  if (rsdp == nullptr) return nullptr;
  const UINT8 *p = static_cast<const UINT8 *>(rsdp);
  const UINT64 xsdt = p[kRsdpRevisionOffset] >= 2 ? LoadU64(p + kRsdpXsdtOffset) : 0;
  const UINT64 root = xsdt != 0 ? xsdt : LoadU32(p + kRsdpRsdtOffset);
  return reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(root);
}

EFI_ACPI_DESCRIPTION_HEADER *FindAcpiTableBySignature(const EFI_ACPI_DESCRIPTION_HEADER *root,
                                                      UINT32 signature) {
  if (root == nullptr || root->Length <= kAcpiHeaderSize) return nullptr;
  const bool xsdt = root->Signature == EFI_ACPI_XSDT_SIGNATURE;
  const UINT32 width = xsdt ? 8 : 4;
  const UINT32 count = (root->Length - kAcpiHeaderSize) / width;
  const UINT8 *entries = BytesOf(root) + kAcpiHeaderSize;
  for (UINT32 i = 0; i < count; ++i) {
    const UINT8 *entry = entries + UINTN(i) * width;
    const UINT64 address = xsdt ? LoadU64(entry) : LoadU32(entry);
    auto *table = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(address);
    if (table != nullptr && table->Signature == signature) return table;
  }
  return nullptr;
}

void AcpiTableChecksum(EFI_ACPI_DESCRIPTION_HEADER *table) {
  table->Checksum = 0;
  const UINT8 *bytes = BytesOf(table);
  UINT8 sum = 0;
  for (UINT32 i = 0; i < table->Length; ++i) sum = UINT8(sum + bytes[i]);
  table->Checksum = UINT8(0 - sum);
}

// Without the protocol or a root table there is nothing to install into nor a header to copy
// from: the table is not built (EFI_NOT_FOUND).
EFI_STATUS InstallTelemetryTable(const UINT8 *records, UINT32 bytes) {
  if (gTelemetry.TableInstalled) {
    const EFI_STATUS status =
        gTelemetry.AcpiTable->UninstallAcpiTable(gTelemetry.AcpiTable, gTelemetry.TableKey);
    if (EFI_ERROR(status)) return status;
    gTelemetry.TableInstalled = FALSE;
  }
  const EFI_ACPI_DESCRIPTION_HEADER *root = FindAcpiRootTable();
  if (root == nullptr) return EFI_NOT_FOUND;
  if (bytes > kMaxRecordBytes) return EFI_OUT_OF_RESOURCES;
  const UINT32 length = bytes + kAcpiHeaderSize;
  auto *table = static_cast<EFI_ACPI_DESCRIPTION_HEADER *>(PoolAllocZeroed(length));
  if (table == nullptr) return EFI_OUT_OF_RESOURCES;
  table->Signature = kPtdtSignature;
  table->Length = length;
  MoveBytes(table->OemId, root->OemId, sizeof(table->OemId) + sizeof(table->OemTableId));
  table->OemRevision = kOemRevision;
  table->CreatorId = kCreatorId;
  table->CreatorRevision = kCreatorRevision;
  MoveBytes(reinterpret_cast<UINT8 *>(table) + kAcpiHeaderSize, records, bytes);
  AcpiTableChecksum(table);
  UINTN key = 0;
  const EFI_STATUS status =
      gTelemetry.AcpiTable->InstallAcpiTable(gTelemetry.AcpiTable, table, length, &key);
  if (!EFI_ERROR(status)) {
    gTelemetry.TableKey = key;
    gTelemetry.TableInstalled = TRUE;
  }
  gDriver.BootServices->FreePool(table);
  return status;
}

PtdtWalk PtdtRecords(const EFI_ACPI_DESCRIPTION_HEADER *table) {
  const UINT32 length = table == nullptr ? 0 : table->Length;
  return {BytesOf(table), length > kAcpiHeaderSize ? length - kAcpiHeaderSize : 0, 0};
}

UINT8 *PtdtNextRecord(PtdtWalk &walk) {
  if (walk.Walked + kRecordHeaderBytes >= walk.Length) return nullptr;
  UINT8 *record = const_cast<UINT8 *>(walk.Table) + kAcpiHeaderSize + walk.Walked;
  const UINT16 length = LoadU16(record + 2);
  if (length <= kRecordHeaderBytes || length > walk.Length - walk.Walked) {
    walk.Walked = walk.Length;
    return nullptr;
  }
  walk.Walked += length;
  return record;
}

bool PtdtIsDeviceRecord(const UINT8 *record) {
  return LoadU16(record) == kPtdtDeviceRecord && LoadU16(record + 2) >= sizeof(PtdtDeviceRecord);
}

EFIAPI void OnReadyToBootTelemetry(EFI_EVENT event, void *) {
  gDriver.BootServices->CloseEvent(event);
  UINT32 hobBytes = 0, adapterBytes = 0, deviceBytes = 0;
  CollectHobItemRecords(nullptr, 0, &hobBytes);
  if (CollectAdapterItemRecords(nullptr, 0, &adapterBytes) == EFI_OUT_OF_RESOURCES) return;
  UINT64 itemBytes = UINT64(hobBytes) + adapterBytes;
  if (itemBytes > 0xFFFFFFFF) itemBytes = 0;
  CollectDeviceRecords(nullptr, 0, &deviceBytes);
  UINT64 total = itemBytes + deviceBytes;
  if (total > kMaxRecordBytes) total = itemBytes;  // the device records would not fit a table
  auto *records = static_cast<UINT8 *>(PoolAllocZeroed(total));
  if (records == nullptr) return;
  // The fill pass stays inside the buffer; the table takes the bytes it actually wrote, so a
  // source that shrank between the passes leaves no zero gap for readers to stop at.
  const UINT32 room = UINT32(total);
  UINT32 filled = 0;
  if (itemBytes != 0) {
    CollectHobItemRecords(records, room, &hobBytes);
    if (CollectAdapterItemRecords(records + hobBytes, room - hobBytes, &adapterBytes) ==
        EFI_OUT_OF_RESOURCES) {
      gDriver.BootServices->FreePool(records);
      return;
    }
    filled = hobBytes + adapterBytes;
  }
  if (total != itemBytes && deviceBytes != 0) {
    CollectDeviceRecords(records + filled, room - filled, &deviceBytes);
    filled += deviceBytes;
  }
  InstallTelemetryTable(records, filled);
  DeleteStaleHwErrRecs();
  if (const EFI_ACPI_DESCRIPTION_HEADER *root = FindAcpiRootTable())
    WriteHwErrRecords(FindAcpiTableBySignature(root, kPtdtSignature));
  gDriver.BootServices->FreePool(records);
}
