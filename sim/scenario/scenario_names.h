// Names a scenario may write instead of numbers: GUIDs of well-known HOBs, protocols and
// variable namespaces, and attribute bits. Shared by the loader and the models' sections.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "uefi/base.h"

namespace sim {

class Field;

struct NamedGuid {
  const char *name;
  EFI_GUID guid;
};
struct NamedBits {
  const char *name;
  uint64_t bits;
};

std::span<const NamedGuid> NamedHobGuids();
std::span<const NamedGuid> NamedProtocolGuids();
std::span<const NamedGuid> NamedVariableGuids();

// A GUID in text form or one of `names`; `label` gets the name or the text.
EFI_GUID GuidOrName(const Field &f, std::span<const NamedGuid> names, std::string *label = nullptr);
// A number, or an array of the names of its bits.
uint64_t ParseBits(const Field &f, std::span<const NamedBits> names);

}  // namespace sim
