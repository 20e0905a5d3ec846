// Input files and outputs of the platinit-sim commands, checked: an input is a regular file or
// a pipe read up to a stated limit, and a failed write on any output is reported, not lost.
// Failures come back as the reason alone ("is a directory", "No space left on device"); the
// caller puts its command and the input's name in front (see Fail).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sim/scenario/input_files.h"

namespace tool {

// The file primitives are the simulator's, which reads scenario and NVRAM files the same way.
using sim::kInputFileLimit;
using sim::ReadInputFile;
using sim::WriteOutputFile;

// Makes the directory `path` (its parent must exist); an existing directory is fine. False
// with the reason otherwise.
bool MakeDirectory(const std::string &path, std::string &why);

// Standard output: Print writes, FinishStandardOutput flushes (C and C++ streams) and tells
// whether every write so far reached the output. A reader that closed the pipe ends the run
// at once, quietly, by SIGPIPE (the shell's status 141), as the standard tools end; a
// broken pipe on any other output is a failed write.
void Print(std::string_view text);
bool FinishStandardOutput(std::string &why);
// Whether a write to standard output (C or C++ stream) has failed so far, without flushing.
bool StandardOutputFailed();

// Whether two paths name one file: the same file where both exist, else the same path once
// made absolute and normal.
bool SameFile(const std::string &a, const std::string &b);

}  // namespace tool
