// Helpers the report sections of every model share: titles, JSON values as text, times.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace sim::report {

// A section title, underlined.
void Title(std::ostream &out, const char *title);
// A JSON string as it stands but for its control characters, anything else as JSON text.
std::string S(const nlohmann::json &value);
// The text with each control character (below 0x20, and 0x7F) shown as '.', as dmidecode shows
// SMBIOS strings: text from a scenario or a record cannot break a line of the report or
// steer the terminal.
std::string Printable(std::string text);
// The entries of a JSON list of calls whose "status" is not EFI_SUCCESS.
size_t CountFailed(const nlohmann::json &calls);
// Virtual time in milliseconds, three decimals ("12.345 ms").
std::string Ms(uint64_t ns);
// " (N times)" for a count above one, else nothing: what repeats is said once with its count.
std::string TimesText(uint64_t count);
// Bytes as upper-case hexadecimal digit pairs, no separators.
std::string HexBytes(const std::vector<uint8_t> &bytes);

}  // namespace sim::report
