// platinit-sim: boots the driver on a simulated board and offers its engines as tools.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "tools/platinit-sim/command.h"

// A sanitizer that stops the run exits with a status of its own, so that it is not taken
// for a driver fault (1) or bad input (2). The runtimes read these before their environment
// variables (which may still override them); without a sanitizer nothing calls them.
#define PLATINIT_SANITIZER_OPTIONS "exitcode=3"
static_assert(tool::kExitSanitizer == 3, "PLATINIT_SANITIZER_OPTIONS names the status");
extern "C" const char *__asan_default_options();
extern "C" const char *__ubsan_default_options();
extern "C" const char *__lsan_default_options();
extern "C" const char *__asan_default_options() { return PLATINIT_SANITIZER_OPTIONS; }
extern "C" const char *__ubsan_default_options() { return PLATINIT_SANITIZER_OPTIONS; }
extern "C" const char *__lsan_default_options() { return PLATINIT_SANITIZER_OPTIONS; }

namespace tool {
std::vector<Command> &Commands() {
  static std::vector<Command> commands;
  return commands;
}
}  // namespace tool

namespace {

void Usage(FILE *out) {
  std::fprintf(out, "usage: platinit-sim COMMAND [ARGS...]\n\ncommands:\n");
  auto commands = tool::Commands();
  std::sort(commands.begin(), commands.end(),
            [](const auto &a, const auto &b) { return a.Name < b.Name; });
  for (const auto &c : commands) std::fprintf(out, "  %-10s %s\n", c.Name.c_str(), c.Summary.c_str());
  std::fprintf(out, "\nplatinit-sim COMMAND --help describes a command.\n\n%s", tool::kExitStatusHelp);
}

const tool::Command *Find(const char *name) {
  for (const auto &c : tool::Commands())
    if (c.Name == name) return &c;
  return nullptr;
}

int Run(const tool::Command &c, int argc, char **argv) {
  try {
    return c.Run(argc, argv);
  } catch (const std::exception &e) {
    tool::PrintError(c.Name, std::string("internal error: ") + e.what());
    return tool::kExitInternal;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? tool::kExitBadInput : tool::kExitOk;
  }
  if (const tool::Command *c = Find(argv[1])) return Run(*c, argc - 1, argv + 1);
  std::fprintf(stderr, "platinit-sim: unknown command '%s' (platinit-sim help lists the commands)\n",
               argv[1]);
  return tool::kExitBadInput;
}
