// Firmware service layer: pool routines, configuration-table and HOB lookups, cached
// protocols, event creation and variable reads. Runs on the boot processor at the caller's TPL.
#pragma once

#include "driver/core/context.h"
#include "uefi/hob.h"

void *PoolAlloc(UINTN size);
void *PoolAllocZeroed(UINTN size);
void *PoolAllocCopy(UINTN size, const void *source);
void *PoolResize(UINTN oldSize, UINTN newSize, void *oldBlock);

EFI_STATUS FindConfigTable(const EFI_GUID &guid, void **table);

const void *HobListGet();

// The walk rule every visitor of the HOB list uses. Steps to the HOB after `hob`; returns
// null where the walk ends: at the end-of-list HOB, or at a HOB whose length is too small
// to step over its own header (8 bytes; 24 for a GUID-extension HOB), which would
// otherwise make the walk stand still or read a name outside the HOB.
const EFI_HOB_GENERIC_HEADER *HobWalkStart();
const EFI_HOB_GENERIC_HEADER *HobWalkNext(const EFI_HOB_GENERIC_HEADER *hob);

// First GUID-extension HOB named `guid` after `previous` (from the start when null).
const EFI_HOB_GUID_TYPE *GuidHobFindNext(const EFI_GUID &guid, const EFI_HOB_GUID_TYPE *previous);
inline const EFI_HOB_GUID_TYPE *GuidHobFind(const EFI_GUID &guid) {
  return GuidHobFindNext(guid, nullptr);
}
// HOB headers are read a byte at a time: a HOB whose length is not a multiple of 8 leaves
// the next one unaligned.
inline UINT16 HobTypeOf(const void *hob) {
  const UINT8 *p = static_cast<const UINT8 *>(hob);
  return UINT16(p[0] | (p[1] << 8));
}
inline UINT16 HobLengthOf(const void *hob) {
  const UINT8 *p = static_cast<const UINT8 *>(hob);
  return UINT16(p[2] | (p[3] << 8));
}
inline const UINT8 *GuidHobPayload(const EFI_HOB_GUID_TYPE *hob) {
  return reinterpret_cast<const UINT8 *>(hob) + sizeof(EFI_HOB_GUID_TYPE);
}
inline UINTN GuidHobPayloadSize(const EFI_HOB_GUID_TYPE *hob) {
  return HobLengthOf(hob) - sizeof(EFI_HOB_GUID_TYPE);
}

EFI_PCD_PROTOCOL *CachedPiPcd();
TokenPcdProtocol *CachedTokenPcd();

EFI_EVENT NotifyOnProtocol(const EFI_GUID &protocol, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify,
                           void **registration);
EFI_STATUS CreateReadyToBootEvent(EFI_EVENT_NOTIFY notify, EFI_EVENT *event);
EFIAPI void IgnoreEvent(EFI_EVENT event, void *context);

// `size`, when given, receives the bytes read (0 on failure): a reader that needs a field at
// an offset checks that the variable holds it.
EFI_STATUS VariableReadAlloc(const CHAR16 *name, const EFI_GUID &vendor, void **block,
                             UINTN *size = nullptr);

EFIAPI void ConvertRuntimePointers(EFI_EVENT event, void *context);

// True when the system table says UEFI 2.0 or later (the ready-to-boot group exists).
bool SystemTableIsUefi2();
