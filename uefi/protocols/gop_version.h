// The graphics driver's version protocol (a platform protocol known by its GUID alone): its
// second member returns the driver's version as UCS-2 text that the protocol owns.
#pragma once

#include "uefi/base.h"

struct GOP_VERSION_PROTOCOL;

typedef EFI_STATUS(EFIAPI *GOP_VERSION_GET_VERSION)(GOP_VERSION_PROTOCOL *This,
                                                    const CHAR8 *Language, CHAR16 **Version);

struct GOP_VERSION_PROTOCOL {
  VOID *FirstMember;  // not called by this driver
  GOP_VERSION_GET_VERSION GetVersion;
};
