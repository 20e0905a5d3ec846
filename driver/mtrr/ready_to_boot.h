// Ready-to-Boot MTRR reprogramming of every processor: two boot-time memory types go back
// to UC, the map is re-expressed with WB as the default type where the registers allow,
// WB is extended above 4 GiB up to the upper memory limit, and the result is loaded on the
// boot processor and then on every application processor.
#pragma once

#include "driver/mtrr/mtrr.h"
#include "uefi/system_table.h"

// Capacity of the effective map between the two steps.
inline constexpr UINT64 kReadyToBootMapCapacity = 32;

EFIAPI void OnReadyToBootMtrrs(EFI_EVENT event, void *context);
// The body of OnReadyToBootMtrrs, with the status the notify function cannot return.
EFI_STATUS ReprogramMtrrsAtReadyToBoot(EFI_EVENT event);

// Run on each application processor: loads the boot processor's image.
EFIAPI void ApplyMtrrSettingsOnAp(void *settings);

EFI_STATUS ComputeReadyToBootMtrrs(MtrrSettings *bootImage);
void RetypeBootApertures(MtrrSettings *bootImage);
MemoryType EffectiveTypeAt(UINT64 address);
// The host bridge's limit of memory above 4 GiB (bits 20-38, 1 MiB granules).
UINT64 ReadUpperMemoryLimit();
EFI_STATUS BuildReadyToBootLayout(MtrrSettings *newImage, UINT64 upperMemoryLimit,
                                  const TypedRange *map, UINT64 mapCount);

void MtrrModuleReset();
