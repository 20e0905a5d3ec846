// platinit-sim: boots the driver on a simulated board and offers its engines as tools.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/platinit-sim/command.h"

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
  std::fprintf(out, "\nplatinit-sim COMMAND --help describes a command.\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? tool::kExitBadInput : tool::kExitOk;
  }
  for (const auto &c : tool::Commands())
    if (c.Name == argv[1]) return c.Run(argc - 1, argv + 1);
  std::fprintf(stderr, "platinit-sim: unknown command '%s'\n\n", argv[1]);
  Usage(stderr);
  return tool::kExitBadInput;
}
