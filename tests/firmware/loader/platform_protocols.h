// The protocols the rest of the board's firmware would install, which OVMF does not: the
// adapters' health information on real q35 devices, the system firmware's management
// instance, the graphics driver's version, the platform-configuration value of the DIMM
// population check, and the protocol that says the platform is ready. Also a watch on what the
// driver asks the processor architecture protocol for.
#pragma once

#include "uefi/base.h"

namespace loader {

// Three adapter-information instances, each on the handle of a real q35 PCI function (found
// by its device path; a new handle with that path when the firmware has none): the board's
// health at 00:1F.0, a healthy SATA controller at 00:1F.2, a faulty SMBus controller at 00:1F.3.
void InstallAdapters();

// One firmware-management instance reporting the system firmware image.
void InstallFirmwareManagement();

// The graphics driver's version protocol (version text "17.0.1071").
void InstallGopVersion();

// What the firmware's EFI_PCD_PROTOCOL answers for the PCI Express window length (token
// 0x200001 of token space 977C97C1-...): the firmware's own, printed for the scenario.
void ReportPcieWindowLength();

// Token 464 of the token-number PCD protocol answers `invalid`. When the firmware already has
// that protocol, its GetBool is wrapped (every other token is the firmware's); otherwise the
// loader installs an instance of its own.
void ProvideMemoryPopulationInvalid(bool invalid);

// Between Begin and End, EFI_CPU_ARCH_PROTOCOL SetMemoryAttributes is wrapped and every call
// is kept; End restores it and prints the calls.
void BeginCpuAttributeWatch();
void EndCpuAttributeWatch();

// InstallProtocolInterface of PlatformReadyProtocol on a new handle.
void InstallPlatformReady();

}  // namespace loader
