// EFI_MP_SERVICES_PROTOCOL (PI multi-processor services).
#pragma once

#include "uefi/base.h"

// Describes the interface for counting processors and running code on the application processors
// (APs). A caller finds the table by its GUID, reads the count from GetNumberOfProcessors, then
// passes processor numbers from 0 to that count less one to the other calls. The procedure returns
// nothing, so its results have to travel through memory, such as what ProcedureArgument points to.
typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *ProcedureArgument);

struct EFI_CPU_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
};

struct EFI_PROCESSOR_INFORMATION {
  UINT64 ProcessorId;
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
};

// StatusFlag is a set of bits: 0x6 means enabled and healthy but not the BSP.
constexpr UINT32 PROCESSOR_AS_BSP_BIT = 0x1;
constexpr UINT32 PROCESSOR_ENABLED_BIT = 0x2;
constexpr UINT32 PROCESSOR_HEALTH_STATUS_BIT = 0x4;

struct EFI_MP_SERVICES_PROTOCOL;

struct EFI_MP_SERVICES_PROTOCOL {
  EFI_STATUS(EFIAPI *GetNumberOfProcessors)
  (EFI_MP_SERVICES_PROTOCOL *This, UINTN *NumberOfProcessors, UINTN *NumberOfEnabledProcessors);
  EFI_STATUS(EFIAPI *GetProcessorInfo)
  (EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber,
   EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer);
  // With a null WaitEvent this blocks until the APs finish or time out; with an event it returns
  // early, so ProcedureArgument must stay valid until the event is signalled.
  EFI_STATUS(EFIAPI *StartupAllAPs)
  (EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
   EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds, VOID *ProcedureArgument,
   UINTN **FailedCpuList);
  EFI_STATUS(EFIAPI *StartupThisAP)
  (EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
   EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds, VOID *ProcedureArgument, BOOLEAN *Finished);
  EFI_STATUS(EFIAPI *SwitchBSP)
  (EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber, BOOLEAN EnableOldBSP);
  EFI_STATUS(EFIAPI *EnableDisableAP)
  (EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber, BOOLEAN EnableAP, UINT32 *HealthFlag);
  EFI_STATUS(EFIAPI *WhoAmI)(EFI_MP_SERVICES_PROTOCOL *This, UINTN *ProcessorNumber);
};

constexpr EFI_GUID EFI_MP_SERVICES_PROTOCOL_GUID = {
    0x3FDDA605, 0xA76E, 0x4F46, {0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08}};
