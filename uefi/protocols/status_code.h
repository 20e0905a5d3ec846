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

// Severities of an error code (bits 31:24 of the type).
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;

// A value is class (bits 31:24), subclass (23:16) and operation (15:0).
constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE = 0x03000000;
constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_BS_DRIVER = EFI_SOFTWARE | 0x00050000;
// Error operations every software subclass shares.
constexpr EFI_STATUS_CODE_VALUE EFI_SW_EC_NON_SPECIFIC = 0x00000000;
constexpr EFI_STATUS_CODE_VALUE EFI_SW_EC_UNSUPPORTED = 0x00000003;
constexpr EFI_STATUS_CODE_VALUE EFI_SW_EC_OUT_OF_RESOURCES = 0x00000005;

// Progress code reported when ExitBootServices begins (software DXE boot-services driver,
// exit-boot-services event).
constexpr EFI_STATUS_CODE_VALUE EFI_SW_BS_PC_EXIT_BOOT_SERVICES = 0x03101019;

// The status-code service of DXE: reports a code to the router, which passes it to every
// listener.
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI *ReportStatusCode)
  (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
   const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data);
};

constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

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
