// The test loader: an EFI application installed as \EFI\BOOT\BOOTX64.EFI that plays the rest
// of the board's firmware around PlatInitDxe.efi and does what a boot manager does around a
// boot option, reporting on the serial console what a test needs to judge the driver in real
// firmware:
//   1. counts its boots in a non-volatile variable (the variable store persists between boots)
//      and reads the board facts from the ACPI tables;
//   2. plays the rest of the platform before the driver starts: the board's hand-off blocks
//      appended to a copy of the HOB list, the set-up variables, another producer's
//      hardware-error record, the adapters' health information, a firmware-management
//      instance, the graphics driver's version, the DIMM population check's configuration
//      value (from \EFI\BOOT\PLATFORM.TXT) and a firmware performance table;
//   3. loads and starts \EFI\platinit\PlatInitDxe.efi and prints its entry status and what it
//      asked the processor architecture protocol for (a volume without that file boots
//      without platinit);
//   4. installs PlatformReadyProtocol and signals End of DXE, as the platform's boot manager
//      would after the drivers are dispatched (OVMF's End of DXE is long past);
//   5. reads every processor's MTRRs and the other inputs of the Ready-to-Boot MTRR
//      computation, signals the Ready-to-Boot event group, and reads the MTRRs again: on
//      each application processor right after the procedure a Ready-to-Boot handler ran
//      there through StartupAllAPs ("after"), and once more in a fresh dispatch ("later");
//   6. loads and starts the Linux kernel \EFI\Linux\vmlinuz.efi with the command line in
//      \EFI\Linux\cmdline, stamping the OS-loader times into the performance table; if that
//      returns, shuts the machine down.
#include "tests/firmware/loader/boot_performance.h"
#include "tests/firmware/loader/console.h"
#include "tests/firmware/loader/files.h"
#include "tests/firmware/loader/hand_off_blocks.h"
#include "tests/firmware/loader/mtrr_capture.h"
#include "tests/firmware/loader/platform_facts.h"
#include "tests/firmware/loader/platform_ids.h"
#include "tests/firmware/loader/platform_protocols.h"
#include "tests/firmware/loader/platform_variables.h"
#include "uefi/protocols/loaded_image.h"

namespace loader {

namespace {

constexpr EFI_GUID kLoaderVariableGuid = {
    0x8E8E2D53, 0x5DE8, 0x421A, {0xA7, 0x6F, 0x24, 0xBC, 0x3F, 0xBF, 0x53, 0x4A}};
constexpr CHAR16 kBootCountVariable[] = u"PlatInitLoaderBoots";
constexpr CHAR16 kDriverPath[] = u"\\EFI\\platinit\\PlatInitDxe.efi";
constexpr CHAR16 kKernelPath[] = u"\\EFI\\Linux\\vmlinuz.efi";
constexpr CHAR16 kCommandLinePath[] = u"\\EFI\\Linux\\cmdline";
// What the host sets for one boot: a line holding "memory-population-invalid" makes token 464
// TRUE for that boot.
constexpr CHAR16 kPlatformSettingsPath[] = u"\\EFI\\BOOT\\PLATFORM.TXT";
constexpr UINTN kCommandLineCapacity = 512;

// Too large for the firmware's stack; zero-initialised image data.
constinit ProcessorSet gBeforeReadyToBoot = {};
constinit ProcessorSet gAfterReadyToBoot = {};
constinit ProcessorSet gLaterReadyToBoot = {};
constinit CHAR16 gCommandLine[kCommandLineCapacity] = {};

void PrintBanner() {
  const UINT32 revision = gSystemTable->Hdr.Revision;
  Line()
      .Text("start: firmware ")
      .Text(gSystemTable->FirmwareVendor != nullptr ? gSystemTable->FirmwareVendor : u"?")
      .Text(" ")
      .Hex(gSystemTable->FirmwareRevision, 8)
      .Text(", UEFI ")
      .Dec(revision >> 16)
      .Text(".")
      .Dec(revision & 0xFFFF)
      .Print();
}

UINT32 CountBoot() {
  EFI_RUNTIME_SERVICES *rt = gSystemTable->RuntimeServices;
  UINT32 count = 0;
  UINTN size = sizeof(count);
  UINT32 attributes = 0;
  const EFI_STATUS read =
      rt->GetVariable(kBootCountVariable, &kLoaderVariableGuid, &attributes, &size, &count);
  if (EFI_ERROR(read) || size != sizeof(count)) count = 0;
  ++count;
  const EFI_STATUS write = rt->SetVariable(
      kBootCountVariable, &kLoaderVariableGuid,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      sizeof(count), &count);
  Line().Text("boot-count=").Dec(count).Text(" write ").Status(write).Print();
  return count;
}

void StartPlatInit(EFI_HANDLE self) {
  EFI_BOOT_SERVICES *bs = gSystemTable->BootServices;
  EFI_DEVICE_PATH_PROTOCOL *path = FileDevicePath(self, kDriverPath);
  if (path == nullptr) {
    Line().Text("PlatInitDxe.efi: no device path for the loader's volume").Print();
    return;
  }
  EFI_HANDLE driver = nullptr;
  const EFI_STATUS load = bs->LoadImage(FALSE, self, path, nullptr, 0, &driver);
  bs->FreePool(path);
  if (load == EFI_NOT_FOUND) {
    Line().Text("PlatInitDxe.efi absent: booting without platinit").Print();
    return;
  }
  if (EFI_ERROR(load)) {
    Line().Text("PlatInitDxe.efi load failed: ").Status(load).Print();
    return;
  }
  Line().Text("PlatInitDxe.efi loaded").Print();
  const EFI_STATUS entry = bs->StartImage(driver, nullptr, nullptr);
  Line().Text("PlatInitDxe.efi entry returned ").Status(entry).Print();
}

EFIAPI void IgnoreSignal(EFI_EVENT, void *) {}

// Members of the group run inside SignalEvent: the loader runs at TPL_APPLICATION.
EFI_STATUS SignalGroup(const EFI_GUID &group) {
  EFI_BOOT_SERVICES *bs = gSystemTable->BootServices;
  EFI_EVENT event = nullptr;
  EFI_STATUS status =
      bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr, &group, &event);
  if (!EFI_ERROR(status)) {
    status = bs->SignalEvent(event);
    bs->CloseEvent(event);
  }
  return status;
}

bool Contains(const CHAR16 *text, const char *word) {
  for (; *text != 0; ++text) {
    UINTN i = 0;
    while (word[i] != 0 && text[i] == static_cast<CHAR16>(word[i])) ++i;
    if (word[i] == 0) return true;
  }
  return false;
}

bool MemoryPopulationInvalidThisBoot(EFI_HANDLE self) {
  CHAR16 line[128] = {};
  const EFI_STATUS read = ReadTextLine(self, kPlatformSettingsPath, line, 128);
  const bool invalid = !EFI_ERROR(read) && Contains(line, "memory-population-invalid");
  Line().Text("platform settings (PLATFORM.TXT): ").Text(EFI_ERROR(read) ? u"none" : line).Print();
  return invalid;
}

void SignalReadyToBoot() {
  Line()
      .Text("ready-to-boot signalled: ")
      .Status(SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT))
      .Print();
}

UINTN Length(const CHAR16 *s) {
  UINTN n = 0;
  while (s[n] != 0) ++n;
  return n;
}

EFI_STATUS BootLinux(EFI_HANDLE self) {
  EFI_BOOT_SERVICES *bs = gSystemTable->BootServices;
  const EFI_STATUS read = ReadTextLine(self, kCommandLinePath, gCommandLine, kCommandLineCapacity);
  if (EFI_ERROR(read)) Line().Text("no kernel command line file: ").Status(read).Print();

  EFI_DEVICE_PATH_PROTOCOL *path = FileDevicePath(self, kKernelPath);
  if (path == nullptr) return EFI_NOT_FOUND;
  EFI_HANDLE kernel = nullptr;
  StampOsLoaderLoadImage();
  EFI_STATUS status = bs->LoadImage(FALSE, self, path, nullptr, 0, &kernel);
  bs->FreePool(path);
  if (EFI_ERROR(status)) {
    Line().Text("linux load failed: ").Status(status).Print();
    return status;
  }
  void *iface = nullptr;
  status = bs->HandleProtocol(kernel, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface);
  if (EFI_ERROR(status)) return status;
  auto *image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(iface);
  image->LoadOptions = gCommandLine;
  image->LoadOptionsSize = static_cast<UINT32>((Length(gCommandLine) + 1) * sizeof(CHAR16));
  Line().Text("starting linux: ").Text(gCommandLine).Print();
  StampOsLoaderStartImage();
  status = bs->StartImage(kernel, nullptr, nullptr);
  Line().Text("linux returned ").Status(status).Print();
  return status;
}

}  // namespace

}  // namespace loader

extern "C" EFIAPI EFI_STATUS LoaderEntry(EFI_HANDLE self, EFI_SYSTEM_TABLE *systemTable) {
  using namespace loader;
  gSystemTable = systemTable;
  // The boot manager's watchdog would reset a slow (emulated) boot; this loader is bounded by
  // the script that runs it.
  systemTable->BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  PrintBanner();
  const UINT32 boot = CountBoot();

  const PlatformFacts facts = ReadPlatformFacts();
  PrintPlatformFacts(facts);
  CalibrateClock(facts.PmTimerPort);

  // The rest of the platform, as the board's other firmware would leave it for the driver.
  const bool populationInvalid = MemoryPopulationInvalidThisBoot(self);
  ExtendHobList();
  SeedSetupVariables();
  const bool healthPresent = ReportMotherBoardHealth("at start");
  ReportHardwareErrorStore();
  if (boot == 1) WriteOtherProducersErrorRecord();
  SeedLastUpdateTime();
  InstallAdapters();
  InstallFirmwareManagement();
  InstallGopVersion();
  ProvideMemoryPopulationInvalid(populationInvalid);
  ReportPcieWindowLength();
  InstallBootPerformanceTable();

  BeginCpuAttributeWatch();
  StartPlatInit(self);
  EndCpuAttributeWatch();

  // The boot manager's part once every driver has been dispatched.
  InstallPlatformReady();
  Line().Text("end-of-dxe signalled: ").Status(SignalGroup(kEndOfDxeEventGroupGuid)).Print();

  // What the Ready-to-Boot handlers start from: the driver's entry and its End-of-DXE
  // handlers have run (its handlers at start-up may already have changed memory attributes).
  CaptureAllProcessors(&gBeforeReadyToBoot);
  Line()
      .Text("processors count=")
      .Dec(gBeforeReadyToBoot.Count)
      .Text(" bsp=")
      .Dec(gBeforeReadyToBoot.Bsp)
      .Print();
  PrintProcessorSet("before", gBeforeReadyToBoot);
  PrintReadyToBootInputs(ReadReadyToBootInputs(facts.EcamBase));

  BeginApDispatchCapture(&gAfterReadyToBoot);
  SignalReadyToBoot();
  const UINTN dispatches = EndApDispatchCapture();
  if (dispatches != 0)
    Line()
        .Text(
            "mtrr after: application processors read in the StartupAllAPs dispatch of Ready to "
            "Boot (")
        .Dec(dispatches)
        .Text(dispatches == 1 ? " dispatch)" : " dispatches, the last one)")
        .Print();
  else
    Line()
        .Text("mtrr after: no StartupAllAPs at Ready to Boot; application processors read afresh")
        .Print();
  PrintProcessorSet("after", gAfterReadyToBoot);
  // The same read in fresh dispatches: what a later caller of the MP services finds.
  CaptureAllProcessors(&gLaterReadyToBoot);
  PrintProcessorSet("later", gLaterReadyToBoot);

  // The store's first boot: the platform starts the board-health average, which the driver
  // only ever updates (it reads it when boot services end).
  if (!healthPresent) CreateMotherBoardHealth();

  const EFI_STATUS status = BootLinux(self);
  Line().Text("shutting down").Print();
  systemTable->RuntimeServices->ResetSystem(EfiResetShutdown, status, 0, nullptr);
  return status;
}
