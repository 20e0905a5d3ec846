// The graphics aperture made write-combining once PCI enumeration is complete and the
// aperture's base address register holds its final address.
#include "driver/board/board.h"
#include "driver/core/context.h"
#include "driver/core/graphics_aperture.h"
#include "driver/core/identifiers.h"
#include "driver/hooks/hooks.h"
#include "uefi/protocols/cpu_arch.h"

namespace {

constexpr UINT64 k4GiB = 0x100000000ull;
// The aperture the configuration HOB selects when the base lies at or above 4 GiB: 128 GiB.
constexpr UINT64 kConfiguredApertureSize = 1ull << 37;
constexpr UINT64 kBarFlagBits = 0xF;

EFI_CPU_ARCH_PROTOCOL *LocateCpuArch() {
  void *iface = nullptr;
  if (EFI_ERROR(gDriver.BootServices->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &iface)))
    return nullptr;
  return static_cast<EFI_CPU_ARCH_PROTOCOL *>(iface);
}

}  // namespace

EFIAPI void ApertureWriteCombine(EFI_EVENT event, void *) {
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  void *enumerationComplete = nullptr;
  // Only the status says whether enumeration is complete; the interface carries nothing.
  if (EFI_ERROR(bs->LocateProtocol(&EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL_GUID, nullptr,
                                   &enumerationComplete)))
    return;
  bs->CloseEvent(event);

  if (!GraphicsDevicePresent()) return;
  UINT64 size = GraphicsApertureSizeFromRegister();
  const UINT64 base = GraphicsApertureBar() & ~kBarFlagBits;
  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  if (cpu == nullptr) return;
  if (ApertureConfigHobSelected() && base >= k4GiB) size = kConfiguredApertureSize;

  if (!EFI_ERROR(cpu->SetMemoryAttributes(cpu, base, size, EFI_MEMORY_WC))) return;
  // One retry, after the boot-time window just below 4 GiB is made uncached.
  cpu->SetMemoryAttributes(cpu, board::kTopBootWindowBase, board::kTopBootWindowLength,
                           EFI_MEMORY_UC);
  cpu->SetMemoryAttributes(cpu, base, size, EFI_MEMORY_WC);
}
