// The LAN PHY identifier, read over the gigabit Ethernet function's MDI control register.
#pragma once

#include "uefi/base.h"

// Powers the function up, enables its memory decoding, reads PHY identifier register 3 and
// restores the function. EFI_NOT_FOUND without the function (and at once on a board without
// one), EFI_DEVICE_ERROR when it is not an Ethernet controller or has no memory base,
// EFI_TIMEOUT when the PHY interface does not answer. `version` is 0 unless the PHY answered.
EFI_STATUS QueryLanPhyVersion(UINT16 *version);

// The MDIO sequence on the function's memory base: takes ownership of the PHY interface,
// selects the PHY page, reads the identifier (after a PHY power cycle and retries when it
// answers 0), restores PHY register 16 and releases ownership. `version` holds 0 on entry.
EFI_STATUS ReadPhyIdOverMdio(UINT32 memoryBase, UINT16 *version);

// Up to 4000 reads of the MDI control register, 50 us apart, until its ready bit is set:
// EFI_SUCCESS, else EFI_TIMEOUT.
EFI_STATUS WaitMdicReady(UINT32 memoryBase);

// The function at this configuration address (PcieAddress of register 0) has base class 0x02
// (network controller) and subclass 0x00 (Ethernet).
BOOLEAN IsEthernetClass(UINT32 configAddress);
