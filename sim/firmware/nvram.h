// NVRAM file of the simulated platform: the non-volatile variables kept between boots.
//
// Format (JSON):
//   {
//     "format": "platinit-nvram",
//     "version": 1,
//     "variables": [
//       { "name": "Setup", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
//         "attributes": 7, "data": "0001FF..." }
//     ]
//   }
// "name" is the variable name in UTF-8, "guid" the vendor GUID, "attributes" the attribute
// bits as a number, "data" the contents as hexadecimal digit pairs (no separators). The
// variables appear in the order of the store.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct Variable;
struct VariableLimits;

class NvramError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text of the file for these variables (volatile ones are skipped).
std::string NvramToText(const std::vector<Variable> &variables);
// Parses the text; throws NvramError naming the entry and field that is wrong. The file is
// held to what a store with these limits can hold: stored attributes as UEFI defines them,
// each variable within the size limit, all of them within the store, each name and GUID
// once.
std::vector<Variable> NvramFromText(const std::string &text, const VariableLimits &limits);

}  // namespace sim
