// EFI_ADAPTER_INFORMATION_PROTOCOL: an adapter's information blocks by type. The type list
// and each block it returns are pool memory the caller frees.
#pragma once

#include "uefi/base.h"

struct EFI_ADAPTER_INFORMATION_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_ADAPTER_INFO_GET_INFO)(EFI_ADAPTER_INFORMATION_PROTOCOL *This,
                                                      const EFI_GUID *InformationType,
                                                      VOID **InformationBlock,
                                                      UINTN *InformationBlockSize);
typedef EFI_STATUS(EFIAPI *EFI_ADAPTER_INFO_SET_INFO)(EFI_ADAPTER_INFORMATION_PROTOCOL *This,
                                                      const EFI_GUID *InformationType,
                                                      const VOID *InformationBlock,
                                                      UINTN InformationBlockSize);
typedef EFI_STATUS(EFIAPI *EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES)(
    EFI_ADAPTER_INFORMATION_PROTOCOL *This, EFI_GUID **InfoTypesBuffer,
    UINTN *InfoTypesBufferCount);

struct EFI_ADAPTER_INFORMATION_PROTOCOL {
  EFI_ADAPTER_INFO_GET_INFO GetInformation;
  EFI_ADAPTER_INFO_SET_INFO SetInformation;
  EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES GetSupportedTypes;
};

constexpr EFI_GUID EFI_ADAPTER_INFORMATION_PROTOCOL_GUID = {
    0xE5DD1403, 0xD622, 0xC24E, {0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02}};
