// Input files and output files of the simulator, checked: an input is a regular file or a
// pipe read up to a stated limit, a failed write is reported, and JSON text is parsed
// strictly. Failures come back as the reason alone ("is a directory, not a regular file or a
// pipe", "No space left on device"); the caller puts the input's name in front.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

// The most the simulator reads from one input file (a scenario, an NVRAM file, ...).
inline constexpr size_t kInputFileLimit = 1 << 20;

// Reads all of `path` ("-" reads standard input, whatever it is) into `bytes`. A named input
// must be a regular file or a pipe; one holding more than `limit` bytes is refused.
bool ReadInputFile(const std::string &path, size_t limit, std::string &bytes, std::string &why);

// Writes `text` as the whole content of `path`, created or truncated.
bool WriteOutputFile(const std::string &path, std::string_view text, std::string &why);

// JSON text that is not what a strict reader accepts; what() is the reason alone.
class JsonTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses JSON and refuses what the parser would let pass: a key given twice in one object
// (the last would win silently) and nesting deeper than `maxDepth`. Syntax errors read
// "not valid JSON at line L, column C: <what>", without the parser's exception tags.
nlohmann::json ParseStrictJson(const std::string &text, int maxDepth);

}  // namespace sim
