// Input files and output files of the simulator, checked: an input is a regular file or a
// pipe read up to a stated limit, and a failed write is reported (sim/scenario/strict_json.h
// parses the JSON inputs). Failures come back as the reason alone ("is a directory, not a regular
// file or a pipe", "No space left on device"); the caller puts the input's name in front.
#pragma once

#include <cstddef>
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

}  // namespace sim
