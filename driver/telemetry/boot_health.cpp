// Boot performance health: at the exit from boot services this boot's firmware time goes into
// the "MotherBoardHealth" average and the board-health record of the installed table, which
// is marked faulty after a slow boot and then stored as a hardware error record.
#include "driver/telemetry/boot_health.h"

#include "driver/core/context.h"
#include "driver/telemetry/acpi_table.h"
#include "driver/telemetry/hw_err_records.h"
#include "driver/telemetry/records.h"
#include "driver/telemetry/telemetry_bytes.h"

using telemetry::LoadU16;
using telemetry::LoadU32;
using telemetry::LoadU64;
using telemetry::StoreU16;
using telemetry::StoreU64;

namespace {

constexpr EFI_STATUS_CODE_VALUE kOsLoaderLoad = 0x03090001;
constexpr UINT32 kHealthAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr CHAR16 kHealthName[] = u"MotherBoardHealth";
constexpr UINT64 kMax = ~UINT64(0);
// The FBPT's OS-loader StartImage time, and the bytes an FBPT needs to hold it.
constexpr UINTN kStartImageOffset = sizeof(EFI_ACPI_FPDT_PERFORMANCE_TABLE_HEADER) +
                                    offsetof(EFI_ACPI_FPDT_FIRMWARE_BASIC_BOOT_RECORD,
                                             OsLoaderStartImageStart);  // 32
constexpr UINT32 kFbptMinimum = kStartImageOffset + sizeof(UINT64);
// The board-health fields, relative to the record's DataOffset D.
constexpr UINTN kAverageField = 1, kLastBootField = 9, kCountField = 17, kHealthFields = 19;

UINT64 BootTime(const UINT8 *fbpt) {
  return LoadU64(fbpt + kStartImageOffset);
}

}  // namespace

// The basic boot performance pointer record is looked for among the FPDT's records, not
// assumed to come first; every read stays inside the FPDT's Length and the FBPT's.
const UINT8 *FindFbpt(const EFI_ACPI_DESCRIPTION_HEADER *fpdt) {
  if (fpdt == nullptr) return nullptr;
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(fpdt);
  using PointerRecord = EFI_ACPI_FPDT_BOOT_PERFORMANCE_TABLE_POINTER_RECORD;
  for (UINT32 at = kAcpiHeaderSize; fpdt->Length >= at && fpdt->Length - at >= 4;) {
    const UINT16 type = LoadU16(bytes + at);
    const UINT8 length = bytes[at + 2];
    if (length < 4 || fpdt->Length - at < length) return nullptr;
    if (type == EFI_ACPI_FPDT_BOOT_PERFORMANCE_TABLE_POINTER_TYPE &&
        length >= sizeof(PointerRecord)) {
      const auto *fbpt = reinterpret_cast<const UINT8 *>(
          LoadU64(bytes + at + offsetof(PointerRecord, BootPerformanceTablePointer)));
      if (fbpt == nullptr || LoadU32(fbpt) != EFI_ACPI_FBPT_SIGNATURE ||
          LoadU32(fbpt + 4) < kFbptMinimum)
        return nullptr;
      return fbpt;
    }
    at += length;
  }
  return nullptr;
}

EFI_STATUS UpdateBoardHealthAverage(MotherBoardHealthData *data, const UINT8 *fbpt) {
  if (fbpt == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 t = BootTime(fbpt);
  const UINT64 c = data->BootCount;
  const UINT64 a = data->AverageBootTime;
  if (c != 0 && (kMax / c <= a || kMax - t < a * c)) return EFI_INVALID_PARAMETER;
  data->AverageBootTime = (c * a + t) / UINT32(c + 1);
  data->BootCount = UINT16(c + 1);  // 65535 boots wrap to 0: the next restarts the average
  return gDriver.RuntimeServices->SetVariable(kHealthName, &MotherBoardHealthGuid,
                                              kHealthAttributes, sizeof(*data), data);
}

void StampBoardHealthRecord(EFI_ACPI_DESCRIPTION_HEADER *table, const UINT8 *fbpt,
                            const MotherBoardHealthData &data) {
  UINT8 *record = nullptr;
  PtdtWalk walk = PtdtRecords(table);
  while (UINT8 *next = PtdtNextRecord(walk)) {
    if (PtdtIsDeviceRecord(next) &&
        GuidBytesEqual(next + offsetof(PtdtDeviceRecord, InfoType), &BoardHealthInfoType)) {
      record = next;
      break;
    }
  }
  if (record == nullptr) return;
  // The 19 bytes must lie in the record's device data.
  const UINT32 d = LoadU32(record + offsetof(PtdtDeviceRecord, DataOffset));
  const UINT16 length = LoadU16(record + offsetof(PtdtDeviceRecord, RecordLength));
  if (d < sizeof(PtdtDeviceRecord) || d > length || length - d < kHealthFields) return;
  const UINT64 t = BootTime(fbpt);
  const UINT64 average = data.AverageBootTime;
  StoreU64(record + d + kAverageField, average);
  StoreU64(record + d + kLastBootField, t);
  StoreU16(record + d + kCountField, data.BootCount);
  // Slow: more than about 1.5 times the average. a x 50 / 100 is a / 2 in integers; adding
  // it saturates, so an average too large for a x 50 judges the boot by its time all the
  // same (no boot is slower than the largest time).
  const UINT64 half = average / 2;
  const UINT64 threshold = kMax - average < half ? kMax : average + half;
  if (t > threshold) record[offsetof(PtdtDeviceRecord, HealthOk)] = 0;
  AcpiTableChecksum(table);
}

EFIAPI EFI_STATUS BootHealthStatusListener(EFI_STATUS_CODE_TYPE codeType,
                                           EFI_STATUS_CODE_VALUE value, UINT32, EFI_GUID *,
                                           EFI_STATUS_CODE_DATA *) {
  if ((codeType & EFI_STATUS_CODE_TYPE_MASK) != EFI_PROGRESS_CODE) return EFI_UNSUPPORTED;
  MotherBoardHealthData data = {};
  if (value == kOsLoaderLoad) return EFI_SUCCESS;
  if (value != EFI_SW_BS_PC_EXIT_BOOT_SERVICES) return EFI_UNSUPPORTED;
  const EFI_ACPI_DESCRIPTION_HEADER *root = FindAcpiRootTable();
  EFI_ACPI_DESCRIPTION_HEADER *ptdt = FindAcpiTableBySignature(root, kPtdtSignature);
  const EFI_ACPI_DESCRIPTION_HEADER *fpdt = FindAcpiTableBySignature(root, EFI_ACPI_FPDT_SIGNATURE);
  if (ptdt != nullptr && fpdt != nullptr) {
    UINTN size = sizeof(data);
    const EFI_STATUS read = gDriver.RuntimeServices->GetVariable(
        kHealthName, &MotherBoardHealthGuid, nullptr, &size, &data);
    // A variable of another size is not this record.
    if (read == EFI_SUCCESS && size == sizeof(data)) {
      const UINT8 *fbpt = FindFbpt(fpdt);
      if (UpdateBoardHealthAverage(&data, fbpt) == EFI_SUCCESS && ptdt->Length > kAcpiHeaderSize)
        StampBoardHealthRecord(ptdt, fbpt, data);
    }
  }
  const EFI_STATUS status = WriteHwErrRecords(ptdt);
  gDriver.RscHandler->Unregister(BootHealthStatusListener);
  return status;
}
