// EFI_CPU_ARCH_PROTOCOL (PI architectural protocol of the boot processor).
#pragma once

#include "uefi/base.h"

struct EFI_CPU_ARCH_PROTOCOL;

enum EFI_CPU_FLUSH_TYPE : UINT32 {
  EfiCpuFlushTypeWriteBackInvalidate,
  EfiCpuFlushTypeWriteBack,
  EfiCpuFlushTypeInvalidate,
  EfiCpuMaxFlushType
};
enum EFI_CPU_INIT_TYPE : UINT32 { EfiCpuInit, EfiCpuMaxInitType };

typedef INTN EFI_EXCEPTION_TYPE;
typedef VOID(EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType,
                                                VOID *SystemContext);

struct EFI_CPU_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI *FlushDataCache)
  (EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS Start, UINT64 Length,
   EFI_CPU_FLUSH_TYPE FlushType);
  EFI_STATUS(EFIAPI *EnableInterrupt)(EFI_CPU_ARCH_PROTOCOL *This);
  EFI_STATUS(EFIAPI *DisableInterrupt)(EFI_CPU_ARCH_PROTOCOL *This);
  EFI_STATUS(EFIAPI *GetInterruptState)(EFI_CPU_ARCH_PROTOCOL *This, BOOLEAN *State);
  EFI_STATUS(EFIAPI *Init)(EFI_CPU_ARCH_PROTOCOL *This, EFI_CPU_INIT_TYPE InitType);
  EFI_STATUS(EFIAPI *RegisterInterruptHandler)
  (EFI_CPU_ARCH_PROTOCOL *This, EFI_EXCEPTION_TYPE InterruptType,
   EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
  EFI_STATUS(EFIAPI *GetTimerValue)
  (EFI_CPU_ARCH_PROTOCOL *This, UINT32 TimerIndex, UINT64 *TimerValue, UINT64 *TimerPeriod);
  EFI_STATUS(EFIAPI *SetMemoryAttributes)
  (EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};

constexpr EFI_GUID EFI_CPU_ARCH_PROTOCOL_GUID = {
    0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
