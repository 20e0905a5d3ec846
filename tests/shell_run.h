// Runs a command through the shell as a user would and collects what it prints on standard
// output (a command that wants standard error too redirects it: "2>&1"), with its exit
// status (-1 when it did not exit normally).
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

struct ShellRun {
  int status = -1;
  std::string out;
};

inline ShellRun RunShell(const std::string &command) {
  ShellRun r;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.out.append(buffer.data(), n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
