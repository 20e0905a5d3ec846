// JSON text read strictly, in time linear in its length: every JSON input of the simulator
// (scenarios, NVRAM files, captured MTRR registers) is parsed here into a plain JSON value.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>

namespace sim {

// JSON text that is not what a strict reader accepts; what() is the reason alone.
class JsonTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses JSON and refuses what the parser would let pass: a key given twice in one object
// (the last would win silently; the message names the field by its path, "hobs[2].guid",
// and where the second one ends) and nesting deeper than `maxDepth` containers, so that no
// reader of the value recurses without bound. Syntax errors read "not valid JSON at line L,
// column C: <what>", without the parser's exception tags.
nlohmann::json ParseStrictJson(const std::string &text, int maxDepth);

// A list read one element at a time: each element of the array under `Key` of the top-level
// object goes to `Take` with its index as soon as it is complete, and the array is left
// empty in the value, so a long list is never held whole.
struct StreamedList {
  std::string Key;
  std::function<void(nlohmann::json &&element, size_t index)> Take;
};
nlohmann::json ParseStrictJson(const std::string &text, int maxDepth, const StreamedList &list);

}  // namespace sim
