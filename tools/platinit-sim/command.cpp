/*
 * Words the failures of the subcommands and checks their numeric options. ParseFailure prints
 * through PrintError, while ParseNumberOption only fills in a message and leaves the printing to
 * its caller. Nothing here ends the process: the caller gets a status or a bool to act on.
 */
#include "tools/platinit-sim/command.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "sim/report/report_text.h"
#include "sim/scenario/numbers.h"
#include "tools/platinit-sim/io.h"

namespace tool {

std::string VersionLine() {
  return std::string("platinit-sim ") + PLATINIT_VERSION + " (" + BoardName() + " board)";
}

void PrintError(std::string_view command, std::string_view message) {
  // Names and values quoted from the input are shown without their control characters, so
  // that a failure stays one line.
  const std::string line = sim::report::Printable(std::string(message));
  // The length is passed along because a string_view need not end in a NUL.
  std::fprintf(stderr, "platinit-sim: %.*s: %s\n", int(command.size()), command.data(),
               line.c_str());
}

int ParseFailure(std::string_view command, const CLI::App &app, const CLI::ParseError &error) {
  // A request for help arrives as a ParseError too, with exit code 0.
  if (error.get_exit_code() == 0) {
    Print(app.help());
    return kExitOk;
  }
  PrintError(command, std::string(error.what()) + " (platinit-sim " + std::string(command) +
                          " --help lists the options)");
  return kExitBadInput;
}

bool ParseNumberOption(std::string_view option, const std::string &text, uint64_t low,
                       uint64_t high, uint64_t &value, std::string &message) {
  // On a false return `value` may already hold the number that was out of range, so callers must
  // not use it then.
  const sim::NumberError error = sim::ParseUnsigned(text, value);
  if (error == sim::NumberError::None && value >= low && value <= high) return true;
  // A number outside the limits and one too large to parse get the same words: 0 where 1 is the
  // lowest reads "'0': out of range; expected 1 to ...".
  const bool range = error == sim::NumberError::None || error == sim::NumberError::TooLarge;
  message = std::string(option) + ": '" + text +
            "': " + (range ? "out of range" : sim::NumberErrorText(error)) + "; expected " +
            std::to_string(low) + " to " + std::to_string(high);
  return false;
}

}  // namespace tool
