// What the loader reads about the platform besides the MTRRs: board facts from the ACPI
// tables (so the q35 board header can be checked against the firmware), and the inputs of
// the Ready-to-Boot MTRR computation that do not live in the MTRRs themselves.
#pragma once

#include "uefi/base.h"

namespace loader {

struct PlatformFacts {
  UINT64 EcamBase;     // MCFG, first allocation; 0 when there is no MCFG
  UINT32 PmTimerPort;  // FADT PM_TMR_BLK (X_PM_TMR_BLK when that is 0); 0 without a FADT
};

struct ReadyToBootInputs {
  UINT32 MaxExtendedLeaf;  // CPUID 80000000H EAX
  UINT32 AddressSizes;     // CPUID 80000008H EAX (0 when the leaf is absent)
  UINT64 HostBridgeA8;     // bus 0 device 0 function 0, offsets 0xA8 (low) and 0xAC (high)
  UINT16 GraphicsVendor;   // bus 0 device 2 function 0, offset 0
  UINT64 GraphicsBar;      // same function, the 64 bits at offset 0x18; 0 when absent
  BOOLEAN ApertureHob;     // the aperture-configuration HOB exists
  UINT8 ApertureHobByte0;  // its first payload byte
};

PlatformFacts ReadPlatformFacts();
ReadyToBootInputs ReadReadyToBootInputs(UINT64 ecamBase);
void PrintPlatformFacts(const PlatformFacts &facts);
void PrintReadyToBootInputs(const ReadyToBootInputs &inputs);

}  // namespace loader
