// Subcommands of platinit-sim register themselves here; main() dispatches by name.
#pragma once

#include <string>
#include <vector>

namespace tool {

// Exit statuses shared by all subcommands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;    // the run itself found a problem (a driver fault)
inline constexpr int kExitBadInput = 2;   // the user's input is wrong
inline constexpr int kExitSanitizer = 3;  // a sanitizer stopped the run (sanitizer builds)
inline constexpr int kExitInternal = 4;   // the simulator failed in a way it did not expect

// The statuses as --help lists them.
inline constexpr const char *kExitStatusHelp =
    "exit status:\n"
    "  0  success\n"
    "  1  the run found a problem: a driver fault (boot), a driver routine that failed (mtrr, devpath)\n"
    "  2  bad input: a command line, scenario or NVRAM file that is wrong (the message names it)\n"
    "  3  a sanitizer stopped the run (builds with AddressSanitizer or UBSan)\n"
    "  4  the simulator failed in a way it did not expect (the message says how)\n";

struct Command {
  std::string Name;
  std::string Summary;
  // argv[0] is the subcommand name.
  int (*Run)(int argc, char **argv);
};

std::vector<Command> &Commands();

struct CommandRegistration {
  explicit CommandRegistration(Command command) { Commands().push_back(std::move(command)); }
};

}  // namespace tool
