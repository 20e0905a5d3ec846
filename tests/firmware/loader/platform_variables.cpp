/*
 * Writes and reads UEFI variables through the runtime services and prints the status of what it
 * did; a failed write shows only in that line. The set-up variables are overwritten on each call,
 * while the error record and the update time are probed first and left alone when present.
 * ReportMotherBoardHealth returns whether its variable exists, and it has to be asked before
 * CreateMotherBoardHealth, which writes zeros without checking.
 */
#include "tests/firmware/loader/platform_variables.h"

#include "tests/firmware/loader/console.h"
#include "tests/firmware/loader/platform_ids.h"
#include "uefi/system_table.h"

namespace loader {

namespace {

constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Too large for the firmware's stack.
constinit UINT8 gSetup[kSetupSize] = {};
constinit UINT8 gSaSetup[kSaSetupSize] = {};

EFI_RUNTIME_SERVICES *Runtime() {
  return gSystemTable->RuntimeServices;
}

// Puts the low byte first and writes bytewise, so the target needs no alignment.
void Put16(UINT8 *p, UINT16 v) {
  p[0] = static_cast<UINT8>(v);
  p[1] = static_cast<UINT8>(v >> 8);
}
// Little-endian as well: 200 becomes C8 00 00 00.
void Put32(UINT8 *p, UINT32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UINT8>(v >> (8 * i));
}
// Copies the GUID as it lies in memory, which is the byte order the record uses.
void PutGuid(UINT8 *p, const EFI_GUID &g) {
  const auto *bytes = reinterpret_cast<const UINT8 *>(&g);
  for (int i = 0; i < 16; ++i) p[i] = bytes[i];
}

}  // namespace

void SeedSetupVariables() {
  for (UINT8 &b : gSetup) b = 0x5A;
  gSetup[0] = 'S', gSetup[1] = 'E', gSetup[2] = 'T', gSetup[3] = 'U';
  const EFI_STATUS setup =
      Runtime()->SetVariable(u"Setup", &kSetupVariableGuid, kNvBsRt, sizeof(gSetup), gSetup);
  // With all the other bytes at 1, a reader that takes the wrong offset sees 1 and not the 0 set
  // next.
  for (UINT8 &b : gSaSetup) b = 0x01;
  gSaSetup[kDmaProtectionByte] = 0;  // DMA protection disabled
  const EFI_STATUS saSetup = Runtime()->SetVariable(u"SaSetup", &kSaSetupVariableGuid, kNvBsRt,
                                                    sizeof(gSaSetup), gSaSetup);
  Line().Text("variable Setup size=").Dec(sizeof(gSetup)).Text(" write ").Status(setup).Print();
  Line()
      .Text("variable SaSetup size=")
      .Dec(sizeof(gSaSetup))
      .Text(" dma-protection-byte-135=0 write ")
      .Status(saSetup)
      .Print();
}

bool ReportMotherBoardHealth(const char *when) {
  UINT8 data[kMotherBoardHealthSize] = {};
  UINTN size = sizeof(data);
  UINT32 attributes = 0;
  const EFI_STATUS status = Runtime()->GetVariable(u"MotherBoardHealth", &kMotherBoardHealthGuid,
                                                   &attributes, &size, data);
  Line line;
  line.Text("variable MotherBoardHealth ").Text(when).Text(": ");
  // Only this status counts as absent. With any other error, such as EFI_BUFFER_TOO_SMALL for a
  // variable larger than the buffer, the status is printed and the result is true.
  if (status == EFI_NOT_FOUND) {
    line.Text("absent").Print();
    return false;
  }
  line.Status(status).Text(" size=").Dec(size);
  // On failure data holds nothing to show, and size may be the length needed, which can exceed the
  // buffer.
  if (!EFI_ERROR(status))
    line.Text(" attributes=").Hex(attributes).Text(" data=").Bytes(data, size);
  line.Print();
  return true;
}

void CreateMotherBoardHealth() {
  const UINT8 zero[kMotherBoardHealthSize] = {};
  const EFI_STATUS status = Runtime()->SetVariable(u"MotherBoardHealth", &kMotherBoardHealthGuid,
                                                   kNvBsRt, sizeof(zero), zero);
  Line().Text("variable MotherBoardHealth created zeroed: ").Status(status).Print();
}

void ReportHardwareErrorStore() {
  UINT64 maximum = 0, remaining = 0, largest = 0;
  // kNvBsRt is 0x7 and the hardware-error bit 0x8, together the 0xF in the printed text.
  const EFI_STATUS status = Runtime()->QueryVariableInfo(
      kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, &maximum, &remaining, &largest);
  Line line;
  line.Text("hardware-error store: QueryVariableInfo(attributes 0xF) ").Status(status);
  if (!EFI_ERROR(status))
    line.Text(" maximum=")
        .Dec(maximum)
        .Text(" remaining=")
        .Dec(remaining)
        .Text(" largest=")
        .Dec(largest);
  line.Print();
}

void WriteOtherProducersErrorRecord() {
  // A CPER record of one section: header (128), section descriptor (72), a 16-byte body.
  constexpr UINTN kBody = 16;
  // 216 bytes, all zero at first, so the fields not written below read as 0.
  UINT8 record[128 + 72 + kBody] = {};
  record[0] = 'C', record[1] = 'P', record[2] = 'E', record[3] = 'R';
  Put16(record + 4, 0x0101);      // revision
  Put32(record + 6, 0xFFFFFFFF);  // signature end
  Put16(record + 10, 1);          // one section
  Put32(record + 12, 2);          // severity: fatal (a failed memory test)
  Put32(record + 16, 0);          // no optional field valid
  Put32(record + 20, sizeof(record));
  EFI_TIME now = {};
  // Without a clock the time stamp simply stays zero; the record is written all the same.
  if (!EFI_ERROR(Runtime()->GetTime(&now, nullptr))) {
    record[24] = now.Second, record[25] = now.Minute, record[26] = now.Hour;
    record[28] = now.Day, record[29] = now.Month;
    // The year is split in two: 2025 gives 25 here and 20 in the next byte.
    record[30] = static_cast<UINT8>(now.Year % 100);
    record[31] = static_cast<UINT8>(now.Year / 100);
  }
  PutGuid(record + 80, kBootErrorNotificationGuid);
  record[96] = 0x00;           // record ID 0
  // The header's 128 bytes plus the descriptor's 72. The loop that fills the body uses the same
  // 200, so the two have to change together.
  Put32(record + 128, 200);    // section offset
  Put32(record + 132, kBody);  // section length
  Put16(record + 136, 0x0100);
  Put32(record + 140, 1);  // primary
  PutGuid(record + 144, kProcessorGenericSectionGuid);
  Put32(record + 176, 2);
  // The body becomes 0xE0 to 0xEF at offsets 200 to 215, the end of the record.
  for (UINTN i = 0; i < kBody; ++i) record[200 + i] = static_cast<UINT8>(0xE0 + i);

  UINTN size = 0;
  // Asks with size 0 and no buffer, so an existing record answers EFI_BUFFER_TOO_SMALL. Anything
  // but EFI_NOT_FOUND, a store error included, leaves the store untouched.
  const EFI_STATUS present =
      Runtime()->GetVariable(u"HwErrRec0000", &kHardwareErrorVariableGuid, nullptr, &size, nullptr);
  if (present != EFI_NOT_FOUND) {
    Line().Text("variable HwErrRec0000 already there: ").Status(present).Print();
    return;
  }
  const EFI_STATUS status =
      Runtime()->SetVariable(u"HwErrRec0000", &kHardwareErrorVariableGuid,
                             kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, sizeof(record), record);
  Line()
      .Text("variable HwErrRec0000 (another producer: section ")
      .Guid(kProcessorGenericSectionGuid)
      .Text(") size=")
      .Dec(sizeof(record))
      .Text(" attributes=0xF write ")
      .Status(status)
      .Print();
}

void SeedLastUpdateTime() {
  UINTN size = 0;
  const EFI_STATUS present =
      Runtime()->GetVariable(u"LastUpdateTime", &kSystemFirmwareImageType, nullptr, &size, nullptr);
  // Only this answer to the empty probe means the variable exists. Unlike in
  // WriteOtherProducersErrorRecord, any other status leads on to the write.
  if (present == EFI_BUFFER_TOO_SMALL) {
    Line().Text("variable LastUpdateTime kept, size=").Dec(size).Print();
    return;
  }
  // Zeroed first because the whole structure is stored and printed, including the fields not set
  // below.
  EFI_TIME updated = {};
  updated.Year = 2025, updated.Month = 11, updated.Day = 4;
  updated.Hour = 9, updated.Minute = 30, updated.Second = 15;
  updated.TimeZone = 0x07FF;  // unspecified
  const EFI_STATUS status = Runtime()->SetVariable(u"LastUpdateTime", &kSystemFirmwareImageType,
                                                   kNvBsRt, sizeof(updated), &updated);
  Line()
      .Text("variable LastUpdateTime guid=")
      .Guid(kSystemFirmwareImageType)
      .Text(" data=")
      .Bytes(&updated, sizeof(updated))
      .Text(" write ")
      .Status(status)
      .Print();
}

}  // namespace loader
