// Input files and outputs of the platinit-sim commands, checked: an input is a regular file or
// a pipe read up to a stated limit, and a failed write on any output is reported, not lost.
// Failures come back as the reason alone ("is a directory", "No space left on device"); the
// caller puts its command and the input's name in front.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tool {

// The most any command reads from one input file.
inline constexpr size_t kInputFileLimit = 1 << 20;

// Reads all of `path` ("-" reads standard input, whatever it is) into `bytes`. A named input
// must be a regular file or a pipe; one holding more than `limit` bytes is refused.
bool ReadInputFile(const std::string &path, size_t limit, std::string &bytes, std::string &why);

// Writes `text` as the whole content of `path`, created or truncated.
bool WriteOutputFile(const std::string &path, std::string_view text, std::string &why);

// Standard output: Print writes, FinishStandardOutput flushes (C and C++ streams) and tells
// whether every write so far reached the output. Broken pipes are errors here, not signals.
void Print(std::string_view text);
bool FinishStandardOutput(std::string &why);

}  // namespace tool
