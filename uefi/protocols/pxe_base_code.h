// EFI_PXE_BASE_CODE_PROTOCOL: installed by the network boot agent once it drives a NIC. Only
// its GUID is needed here; its members are not called.
#pragma once

#include "uefi/base.h"

constexpr EFI_GUID EFI_PXE_BASE_CODE_PROTOCOL_GUID = {
    0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
