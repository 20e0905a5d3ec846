// SMBIOS type 221 (firmware version information) decoded as a table of components: label,
// value text and version major.minor.revision.build, or "not captured" where the record
// keeps FF FF FF FFFF.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim::report {

struct FviDecoded {
  nlohmann::json Json;
  std::string Text;
};

// One record, its handle field included. A record shorter than its count says has
// "truncated": true and only the entries inside it.
nlohmann::json FviRecordJson(const std::vector<uint8_t> &record);
// The table of components, one line each, indented by four spaces.
std::string FviRecordText(const nlohmann::json &fvi);
FviDecoded DecodeFviRecord(const std::vector<uint8_t> &record);

}  // namespace sim::report
