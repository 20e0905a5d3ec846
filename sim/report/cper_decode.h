// Common Platform Error Records, as the OS reads them from hardware-error variables: the
// record header, each section descriptor and each section body, decoded field by field from
// the layout of the UEFI specification's CPER appendix. Bodies of the platform's telemetry
// device types are decoded as well. A damaged record (shorter than its parts, lengths that
// point past its end) is decoded as far as its bytes go, and each damage is named; nothing
// outside the bytes given is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace sim::report {

// The record as a report object: "size", "header" (null when not even the signature is
// there), "sections" and "problems" (a list of texts, empty for a sound record).
nlohmann::json DecodeCper(const uint8_t *data, size_t size);

// The text of a decoded record, each line starting with `indent`.
void CperText(std::ostream &out, const nlohmann::json &record, const std::string &indent);

// The date a CPER timestamp holds as this platform's producers write it: plain binary fields
// (not BCD), byte 7 the ordinal century (21 for the years 2000 to 2099), so the year is
// (century - 1) * 100 + byte 6. "YYYY-MM-DD HH:MM:SS", or empty when a field is out of
// range (`why` says which).
std::string CperTimestampDate(const uint8_t bytes[8], std::string &why);

}  // namespace sim::report
