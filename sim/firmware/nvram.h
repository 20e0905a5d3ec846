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
// variables appear in the order of the store. A file holding nothing but white space is an
// empty store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "uefi/base.h"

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

// The largest file NvramToText writes for a store held to these limits, and so the most the
// NVRAM file reader takes: every file the simulator writes is one it reads back.
uint64_t NvramFileLimit(const VariableLimits &limits);

// What a store with these limits can hold, checked one variable at a time: the rules every
// variable placed in the store before the driver runs is held to (the NVRAM file's and the
// scenario's), so that what the store holds is what its NVRAM file can carry.
class VariableStoreFit {
 public:
  // What is wrong with one variable: the member of its entry at fault ("name", "attributes",
  // "data"; empty for the entry as a whole) and why.
  struct Problem {
    std::string Member;
    std::string Why;
  };

  // The limits must outlive the check.
  explicit VariableStoreFit(const VariableLimits &limits) : limits_(limits) {}
  // Checks the variable against the store's rules and what it holds so far; counts it in
  // when it fits. `entry` is its index in its list, which a later duplicate names
  // ("variables[3]").
  std::optional<Problem> Add(const Variable &variable, size_t entry);
  // Whether a variable of this name and GUID is counted in.
  bool Holds(const std::u16string &name, const EFI_GUID &guid) const;

 private:
  using Key = std::pair<std::u16string, EFI_GUID>;
  struct KeyLess {
    bool operator()(const Key &a, const Key &b) const;
  };
  const VariableLimits &limits_;
  uint64_t used_ = 0, hw_err_used_ = 0;
  std::map<Key, size_t, KeyLess> entries_;
};

// The attribute bits a variable can carry in the store, as UEFI defines them ("" when they
// are): NV, BS, RT and HR and no other bit, boot-service access always, and a
// hardware-error record NV, BS and RT as well.
std::string StoredAttributesProblem(uint32_t attributes);

}  // namespace sim
