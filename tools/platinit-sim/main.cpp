// platinit-sim: boots the driver on a simulated board and offers its engines as tools.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "tools/platinit-sim/command.h"
#include "tools/platinit-sim/io.h"

// A sanitizer that stops the run exits with a status of its own, so that it is not taken
// for a driver fault (1) or bad input (2). The runtimes read these before their environment
// variables (which may still override them); without a sanitizer nothing calls them.
#define PLATINIT_SANITIZER_OPTIONS "exitcode=3"
static_assert(tool::kExitSanitizer == 3, "PLATINIT_SANITIZER_OPTIONS names the status");
extern "C" const char *__asan_default_options();
extern "C" const char *__ubsan_default_options();
extern "C" const char *__lsan_default_options();
extern "C" const char *__asan_default_options() {
  return PLATINIT_SANITIZER_OPTIONS;
}
extern "C" const char *__ubsan_default_options() {
  return PLATINIT_SANITIZER_OPTIONS;
}
extern "C" const char *__lsan_default_options() {
  return PLATINIT_SANITIZER_OPTIONS;
}

namespace tool {
std::vector<Command> &Commands() {
  static std::vector<Command> commands;
  return commands;
}
}  // namespace tool

namespace {

std::string Usage() {
  std::string text = "usage: platinit-sim COMMAND [ARGS...]\n\ncommands:\n";
  auto commands = tool::Commands();
  commands.push_back({"help", "this list, or help COMMAND for a command's options", nullptr});
  std::sort(commands.begin(), commands.end(),
            [](const auto &a, const auto &b) { return a.Name < b.Name; });
  char line[256];
  for (const auto &c : commands) {
    std::snprintf(line, sizeof line, "  %-10s %s\n", c.Name.c_str(), c.Summary.c_str());
    text += line;
  }
  return text +
         "\nplatinit-sim COMMAND --help (or help COMMAND) describes a command; "
         "platinit-sim --version prints the version.\n\n" +
         tool::kExitStatusHelp;
}

// Prints `text` on standard output; status 2 when it could not be written.
int PrintAll(const std::string &text) {
  tool::Print(text);
  std::string why;
  if (tool::FinishStandardOutput(why)) return tool::kExitOk;
  std::fprintf(stderr, "platinit-sim: standard output: %s\n", why.c_str());
  return tool::kExitBadInput;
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
  if (argc < 2) {
    std::fputs(Usage().c_str(), stderr);
    return tool::kExitBadInput;
  }
  const std::string first = argv[1];
  if ((first == "--help" || first == "-h" || first == "--version") && argc > 2) {
    std::fprintf(stderr, "platinit-sim: %s: takes no argument\n", argv[1]);
    return tool::kExitBadInput;
  }
  if (first == "--help" || first == "-h" || (first == "help" && argc == 2))
    return PrintAll(Usage());
  if (first == "--version") return PrintAll(tool::VersionLine() + "\n");
  if (first == "help") {
    const tool::Command *c = Find(argv[2]);
    if (!c || argc > 3) {
      tool::PrintError("help", argc > 3 ? "takes one command name"
                                        : std::string("unknown command '") + argv[2] + "'");
      return tool::kExitBadInput;
    }
    char help[] = "--help";
    char *helpArgv[] = {argv[2], help, nullptr};
    return Run(*c, 2, helpArgv);
  }
  if (const tool::Command *c = Find(argv[1])) return Run(*c, argc - 1, argv + 1);
  std::fprintf(stderr,
               "platinit-sim: unknown command '%s' (platinit-sim help lists the commands)\n",
               argv[1]);
  return tool::kExitBadInput;
}
