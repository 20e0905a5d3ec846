// The LAN PHY identifier, read over the gigabit Ethernet function's MDI control register.
#pragma once

#include "uefi/base.h"

// Powers the function up, enables its memory decoding, reads PHY identifier register 3 and
// restores the function. EFI_NOT_FOUND without the function, EFI_DEVICE_ERROR when it is not
// an Ethernet controller or has no memory base, EFI_TIMEOUT when the PHY interface does not
// answer.
EFI_STATUS QueryLanPhyVersion(UINT16 *version);
