// Status codes and the EFI_RSC_HANDLER_PROTOCOL that lets a driver listen to them.
#pragma once

#include "uefi/base.h"

// Describes how a driver listens to status codes: it finds the handler protocol by GUID, registers
// a callback, and receives each report's type, value and optional data. The callback sees reports
// from many sources, so it has to filter on CodeType and Value itself.
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  // Counts the bytes of data after this header, not the header itself.
  UINT16 Size;
  EFI_GUID Type;
};

// Mask before comparing, as severity shares the word: 0x80000002 & 0xFF = 2, an error code.
constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_SEVERITY_MASK = 0xFF000000;
constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;

// Progress code reported when ExitBootServices begins (software DXE boot-services driver,
// exit-boot-services event).
constexpr EFI_STATUS_CODE_VALUE EFI_SW_BS_PC_EXIT_BOOT_SERVICES = 0x03101019;

typedef EFI_STATUS(EFIAPI *EFI_RSC_HANDLER_CALLBACK)(EFI_STATUS_CODE_TYPE CodeType,
                                                     EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                     EFI_GUID *CallerId,
                                                     EFI_STATUS_CODE_DATA *Data);

struct EFI_RSC_HANDLER_PROTOCOL {
  EFI_STATUS(EFIAPI *Register)(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl);
  // Takes the same function pointer that was given to Register.
  EFI_STATUS(EFIAPI *Unregister)(EFI_RSC_HANDLER_CALLBACK Callback);
};

constexpr EFI_GUID EFI_RSC_HANDLER_PROTOCOL_GUID = {
    0x86212936, 0x0E76, 0x41C8, {0xA0, 0x3A, 0x2A, 0xF2, 0xFC, 0x1C, 0x39, 0xE2}};
