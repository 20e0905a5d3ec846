// Subcommands of platinit-sim register themselves here; main() dispatches by name.
// Every message a command prints about a failure reads "platinit-sim: <command>: <what>:
// <why>" on standard error: the command, then what failed (an option, a file), then why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace tool {

// Exit statuses shared by all subcommands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;    // the run itself found a problem (a driver fault)
inline constexpr int kExitBadInput = 2;   // the user's input is wrong
inline constexpr int kExitSanitizer = 3;  // a sanitizer stopped the run (sanitizer builds)
inline constexpr int kExitInternal = 4;   // the simulator failed in a way it did not expect
inline constexpr int kExitHeld = 5;       // a boot was held waiting for ever (a prompt, no key)

// The statuses as --help lists them.
inline constexpr const char *kExitStatusHelp =
    "exit status:\n"
    "  0  success\n"
    "  1  the run found a problem: a driver fault (boot; with --strict also a warning), a driver\n"
    "     routine that failed (mtrr, devpath)\n"
    "  2  bad input: a command line, scenario or NVRAM file that is wrong (the message names it),\n"
    "     a scenario for another board, or an output that could not be written\n"
    "  3  a sanitizer stopped the run (builds with AddressSanitizer or UBSan)\n"
    "  4  the simulator failed in a way it did not expect (the message says how)\n"
    "  5  a boot was held at a prompt, waiting for a key that no script or terminal gave\n"
    "     (boot; a driver fault makes the status 1 instead)\n"
    "  a reader that closes standard output early (| head) ends the run quietly by SIGPIPE\n"
    "  (the shell's status 141)\n";

struct Command {
  std::string Name;
  std::string Summary;
  // argv[0] is the subcommand name.
  int (*Run)(int argc, char **argv);
};

std::vector<Command> &Commands();

// The project's version and the board the build is for ("platinit-sim 0.9.0 (reference board)").
std::string VersionLine();
// The board the linked driver is built for ("reference", "q35").
const char *BoardName();

// Prints "platinit-sim: <command>: <message>" and a newline on standard error.
void PrintError(std::string_view command, std::string_view message);

// After CLI11 stopped parsing: prints the help it asked for (status 0) or its error in the
// format above with a pointer to --help (status 2).
int ParseFailure(std::string_view command, const CLI::App &app, const CLI::ParseError &error);

// A number option: decimal or 0x-hexadecimal, from `low` to `high`. On failure `message` is
// "<option>: '<text>': <why>; expected <low> to <high>".
bool ParseNumberOption(std::string_view option, const std::string &text, uint64_t low,
                       uint64_t high, uint64_t &value, std::string &message);

struct CommandRegistration {
  explicit CommandRegistration(Command command) { Commands().push_back(std::move(command)); }
};

}  // namespace tool
