// GUIDs and named attribute bits as scenarios write them. Shared by the loader and the
// models' sections.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "uefi/base.h"

namespace sim {

class Field;

struct NamedBits {
  const char *name;
  uint64_t bits;
};

// A GUID in text form. A scenario writes every GUID out; a name never decides one.
EFI_GUID ScenarioGuid(const Field &f);
// The name of an error status ("EFI_DEVICE_ERROR"), for a call the scenario makes fail.
EFI_STATUS ParseErrorStatus(const Field &f);
// A number (at most `max`), or an array of the names of its bits.
uint64_t ParseBits(const Field &f, std::span<const NamedBits> names, uint64_t max = UINT64_MAX);
// A date and time "YYYY-MM-DDTHH:MM:SS" of the years 1900 to 9999, a day the month has (29
// February only in a leap year); time zone unspecified, no daylight flags.
EFI_TIME ScenarioDateTime(const Field &f);

}  // namespace sim
