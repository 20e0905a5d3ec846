// The graphics device's aperture as both its readers see it: the write-combining hook at PCI
// enumeration complete and the MTRR reprogramming at Ready to Boot read the same registers
// and the same aperture configuration HOB.
#pragma once

#include "uefi/base.h"

// The vendor identification is not 0xFFFF (an absent function reads all ones).
bool GraphicsDevicePresent();
// The 64-bit aperture base address register as it reads, flag bits included.
UINT64 GraphicsApertureBar();
// The aperture size the size register gives: (bits 16-20 + 1) x 128 MiB.
UINT64 GraphicsApertureSizeFromRegister();
// The aperture configuration HOB exists and its payload byte 0 is 1.
bool ApertureConfigHobSelected();
