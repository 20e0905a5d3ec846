// Subcommands of platinit-sim register themselves here; main() dispatches by name.
#pragma once

#include <string>
#include <vector>

namespace tool {

// Exit statuses shared by all subcommands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;   // the run itself found a problem (a driver fault)
inline constexpr int kExitBadInput = 2;  // the user's input is wrong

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
