// Hardware access primitives: block fill and copy, PCI Express configuration reads, timer
// waits on the ACPI PM timer, the PMC mailbox and one-instruction processor wrappers.
// Stateless; none of them calls firmware.
#pragma once

#include "uefi/base.h"

void *ZeroBytes(void *block, UINTN length);
void *MoveBytes(void *destination, const void *source, UINTN length);
void *FillBytes(void *block, UINTN length, UINT8 value);

// PCI Express configuration address: bits 0-11 register, 12-14 function, 15-19 device,
// 20-27 bus; bit 32 selects the second window.
constexpr UINT64 PcieAddress(UINT8 bus, UINT8 device, UINT8 function, UINT16 reg) {
  return (UINT64(bus) << 20) | (UINT64(device & 0x1F) << 15) | (UINT64(function & 7) << 12) |
         (reg & 0xFFF);
}
UINTN EcamReadBuffer(UINT64 address, UINTN count, void *buffer);
// One configuration write of the stated width (the address aligned to it).
void EcamWrite8(UINT64 address, UINT8 value);
void EcamWrite16(UINT64 address, UINT16 value);

void TimerWaitTicks(UINT32 ticks);
UINT64 TimerStall(UINT64 microseconds);

struct PmcMessage {
  UINT32 Word[4];
};
constexpr UINT32 kPmcCommand = 0x20A0;
EFI_STATUS PmcMailboxCall(const PmcMessage &request, PmcMessage *reply);

UINT64 CpuCr3Reload();
void CpuSpinHint();
UINT64 CpuCacheOn();
UINT64 CpuCacheOff();
UINT32 CpuIdLeaf(UINT32 leaf, UINT32 *eax, UINT32 *ebx, UINT32 *ecx, UINT32 *edx);
UINT64 CpuCr4Get();
UINT64 CpuCr4Set(UINT64 value);
void CpuIrqOn();
void CpuIrqOff();
UINT64 CpuFlagsGet();

constexpr UINT64 kRflagsIf = 1ull << 9;
constexpr UINT64 kCr0Nw = 1ull << 29;
constexpr UINT64 kCr0Cd = 1ull << 30;
