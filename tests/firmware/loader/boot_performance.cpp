#include "tests/firmware/loader/boot_performance.h"

#include "driver/cpu/cpu.h"
#include "tests/firmware/loader/console.h"
#include "tests/firmware/loader/platform_interfaces.h"
#include "uefi/system_table.h"

namespace loader {

namespace {

constexpr UINT64 kPmTimerHz = 3579545;
constexpr UINT32 kPmTimerMask = 0xFFFFFF;
constexpr UINT32 kCalibrationTicks = 35795;  // 10 ms

constinit UINT64 gTscHz = 0;
constinit Fbpt *gFbpt = nullptr;

UINT64 ReadTsc() {
  return __builtin_ia32_rdtsc();
}

void SetChecksum(AcpiHeader *header) {
  header->Checksum = 0;
  UINT8 sum = 0;
  const auto *p = reinterpret_cast<const UINT8 *>(header);
  for (UINT32 i = 0; i < header->Length; ++i) sum = static_cast<UINT8>(sum + p[i]);
  header->Checksum = static_cast<UINT8>(0 - sum);
}

void CopyText(CHAR8 *to, const char *text, UINTN count) {
  for (UINTN i = 0; i < count; ++i) to[i] = text[i];
}

}  // namespace

void CalibrateClock(UINT32 pmTimerPort) {
  if (pmTimerPort == 0 || pmTimerPort > 0xFFFF) {
    Line().Text("clock: no PM timer to calibrate on").Print();
    return;
  }
  const auto port = static_cast<uint16_t>(pmTimerPort);
  const UINT32 start = cpu::In32(port) & kPmTimerMask;
  const UINT64 tscStart = ReadTsc();
  UINT32 elapsed = 0;
  // Bounded: a timer that does not count leaves the clock uncalibrated.
  for (UINT64 spins = 0; elapsed < kCalibrationTicks && spins < 100000000; ++spins)
    elapsed = ((cpu::In32(port) & kPmTimerMask) - start) & kPmTimerMask;
  const UINT64 tscTicks = ReadTsc() - tscStart;
  if (elapsed < kCalibrationTicks) {
    Line().Text("clock: the PM timer does not count").Print();
    return;
  }
  gTscHz = tscTicks * kPmTimerHz / elapsed;
  Line()
      .Text("clock: time-stamp counter ")
      .Dec(gTscHz)
      .Text(" Hz (calibrated on the PM timer over ")
      .Dec(elapsed)
      .Text(" ticks), now ")
      .Dec(NanosecondsSinceReset())
      .Text(" ns since reset")
      .Print();
}

UINT64 NanosecondsSinceReset() {
  if (gTscHz == 0) return 0;
  const UINT64 tsc = ReadTsc();
  return tsc / gTscHz * 1000000000ull + tsc % gTscHz * 1000000000ull / gTscHz;
}

void InstallBootPerformanceTable() {
  EFI_BOOT_SERVICES *bs = gSystemTable->BootServices;
  void *iface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&kAcpiTableProtocolGuid, nullptr, &iface))) {
    Line().Text("fpdt: no EFI_ACPI_TABLE_PROTOCOL").Print();
    return;
  }
  // The FBPT stays where the OS finds it: reserved memory below 4 GiB.
  EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
  if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &page))) {
    Line().Text("fpdt: no page for the FBPT").Print();
    return;
  }
  gFbpt = reinterpret_cast<Fbpt *>(page);
  *gFbpt = {};
  CopyText(gFbpt->Signature, "FBPT", 4);
  gFbpt->Length = sizeof(Fbpt);
  gFbpt->RecordType = 2;
  gFbpt->RecordLength = 48;
  gFbpt->RecordRevision = 2;

  Fpdt fpdt = {};
  CopyText(fpdt.Header.Signature, "FPDT", 4);
  fpdt.Header.Length = sizeof(Fpdt);
  fpdt.Header.Revision = 1;
  CopyText(fpdt.Header.OemId, "PLTINI", 6);
  CopyText(fpdt.Header.OemTableId, "TESTLOAD", 8);
  fpdt.Header.OemRevision = 1;
  CopyText(fpdt.Header.CreatorId, "PLTI", 4);
  fpdt.Header.CreatorRevision = 1;
  fpdt.RecordType = 0;
  fpdt.RecordLength = 16;
  fpdt.RecordRevision = 1;
  fpdt.FbptAddress = page;
  SetChecksum(&fpdt.Header);
  auto *protocol = static_cast<AcpiTableProtocol *>(iface);
  UINTN key = 0;
  const EFI_STATUS status = protocol->InstallAcpiTable(protocol, &fpdt, sizeof(fpdt), &key);
  Line()
      .Text("fpdt: FBPT at ")
      .Hex(page, 8)
      .Text(", FPDT installed through EFI_ACPI_TABLE_PROTOCOL: ")
      .Status(status)
      .Print();
}

void StampOsLoaderLoadImage() {
  if (gFbpt == nullptr) return;
  gFbpt->OsLoaderLoadImageStart = NanosecondsSinceReset();
  Line().Text("fbpt os-loader-load-image=").Dec(gFbpt->OsLoaderLoadImageStart).Print();
}

void StampOsLoaderStartImage() {
  if (gFbpt == nullptr) return;
  gFbpt->OsLoaderStartImageStart = NanosecondsSinceReset();
  Line().Text("fbpt os-loader-start-image=").Dec(gFbpt->OsLoaderStartImageStart).Print();
}

}  // namespace loader
