#include "tools/platinit-sim/io.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace tool {

namespace {

// A write error anywhere on standard output: the first one's reason.
std::string gStdoutError;

void IgnoreBrokenPipes() {
  static const bool ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
}

// The reader of standard output is gone (`| head`): nothing more is wanted, so the run ends
// as the signal it was held from would have ended it.
[[noreturn]] void EndForClosedPipe() {
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);
}

void NoteStandardOutputError(int error) {
  if (error == EPIPE) EndForClosedPipe();
  if (gStdoutError.empty()) gStdoutError = std::strerror(error);
}

}  // namespace

bool MakeDirectory(const std::string &path, std::string &why) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  const int error = errno;
  struct stat st;
  if (error == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  why = error == EEXIST ? std::string("exists and is not a directory")
                        : std::string("cannot create the directory: ") + std::strerror(error);
  return false;
}

void Print(std::string_view text) {
  IgnoreBrokenPipes();
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    NoteStandardOutputError(errno);
}

bool FinishStandardOutput(std::string &why) {
  IgnoreBrokenPipes();
  // stdout first: flushing std::cout flushes stdout too, and errno is read right after.
  if (std::fflush(stdout) != 0) NoteStandardOutputError(errno);
  std::cout.flush();
  if (gStdoutError.empty() && (std::ferror(stdout) || !std::cout)) gStdoutError = "a write failed";
  why = gStdoutError;
  return why.empty();
}

bool StandardOutputFailed() {
  return !gStdoutError.empty() || std::ferror(stdout) || !std::cout;
}

bool SameFile(const std::string &a, const std::string &b) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
  const fs::path left = fs::weakly_canonical(a, error);
  if (error) return a == b;
  const fs::path right = fs::weakly_canonical(b, error);
  return error ? a == b : left == right;
}

}  // namespace tool
