// JSON text of a report value, as nlohmann::json::dump(2) prints it, written without the
// library's serializer for what a report holds (objects, arrays, plain strings, integers,
// booleans, null): the serializer makes a call per character, and a boot's report is over
// 100 KB. Anything else (strings to escape or with non-ASCII bytes, floating-point numbers)
// is left to the library, so the bytes stay the library's.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sim::report {

// Appends `value` as dump(2) prints it at a depth of `indent` blanks (the first line not
// indented, the closing bracket at `indent`).
void AppendJson(std::string &out, const nlohmann::json &value, unsigned indent = 0);

}  // namespace sim::report
