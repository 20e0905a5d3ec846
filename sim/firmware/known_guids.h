// The GUIDs the simulated platform knows, written out as the UEFI and PI specifications and
// the platform's documentation give them, never taken from the driver: a wrong GUID in the
// driver then fails a test instead of being copied. The models take their protocols' GUIDs
// from here and the report prints these names; a name never decides what a scenario means.
#pragma once

#include <span>
#include <string_view>

#include "uefi/base.h"

namespace sim {

struct KnownGuid {
  const char *Name;  // as the report prints it
  EFI_GUID Guid;
};

std::span<const KnownGuid> KnownGuids();
// The GUID of a known name; a name that is not in the table is a defect of the simulator
// (it aborts).
const EFI_GUID &KnownGuidOf(std::string_view name);
// The name of a known GUID, or null.
const char *KnownGuidName(const EFI_GUID &guid);

}  // namespace sim
