// platinit-sim capture: this Linux machine, or a capture directory of its files, as a scenario
// (docs/capture.md).
#include <CLI/CLI.hpp>

#include "sim/capture/capture.h"
#include "tools/platinit-sim/command.h"
#include "tools/platinit-sim/io.h"

namespace {

// Parses the options, refuses empty names, captures and then writes, in that order; bad input, a
// failed capture or a failed write gives status 2. The scenario goes to the --output file or to
// standard output, not both, and the notes go to standard error, so a redirected scenario holds
// nothing else.
int RunCaptureCommand(int argc, char **argv) {
  CLI::App app{
      "Reads what Linux shows of this machine (processors and their MTRRs, the firmware memory "
      "map, the SMBIOS table, the MCFG and FACP tables, the PCI functions the driver reads) and "
      "writes a scenario that boots it: platinit-sim boot FILE. Values it cannot read are the "
      "reference board's; it says which on standard error and in the scenario's "
      "captured.assumed.",
      "platinit-sim capture"};
  app.footer(tool::kExitStatusHelp);
  std::string from, output, save;
  bool keepIdentifiers = false;
  app.add_option("--from", from,
                 "read a capture directory instead of the running system: the same files under "
                 "the same paths (DIR/proc/cpuinfo, DIR/sys/firmware/memmap/...), the MSRs in "
                 "DIR/dev/cpu/N/msr.txt")
      ->type_name("DIR");
  app.add_option("-o,--output", output, "write the scenario to FILE instead of standard output")
      ->type_name("FILE");
  app.add_option("--save", save,
                 "also keep every file read in DIR, as a capture directory that --from reads "
                 "again (the SMBIOS table with its identifiers replaced unless "
                 "--keep-identifiers)")
      ->type_name("DIR");
  app.add_flag("--keep-identifiers", keepIdentifiers,
               "keep the serial numbers, asset tags and system UUID of the SMBIOS table (they "
               "identify the machine; by default they are replaced by placeholders)");
  // CLI11 also throws to ask for the help text, so this way out can end with status 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return tool::ParseFailure("capture", app, e);
  }
  // Below, an empty string means that the option was left out. Without this check an empty --from
  // would capture the running machine, and an empty --output would print the scenario.
  for (const auto &[option, value] :
       {std::pair{"--from", &from}, std::pair{"--output", &output}, std::pair{"--save", &save}})
    if (app.count(option) != 0 && value->empty()) {
      tool::PrintError("capture", std::string(option) + ": needs a name");
      return tool::kExitBadInput;
    }
  try {
    std::unique_ptr<sim::capture::CaptureSource> source =
        from.empty() ? sim::capture::CaptureSource::Live()
                     : sim::capture::CaptureSource::Directory(from);
    // Has to come before Capture() reads anything, since SaveTo() further down writes the files
    // kept along the way.
    if (!save.empty()) source->Keep();
    sim::capture::CaptureOptions options;
    options.keepIdentifiers = keepIdentifiers;
    const sim::capture::CaptureResult result = sim::capture::Capture(*source, options);
    // Printed before any output is written, so the notes are seen even when a write below fails.
    for (const std::string &line : sim::capture::CaptureMessages(result))
      tool::PrintError("capture", line);
    if (!save.empty()) source->SaveTo(save);
    if (!output.empty()) {
      std::string why;
      if (!tool::WriteOutputFile(output, result.scenario, why)) {
        tool::PrintError("capture", "--output " + output + ": " + why);
        return tool::kExitBadInput;
      }
      return tool::kExitOk;
    }
    tool::Print(result.scenario);
  } catch (const sim::capture::CaptureError &e) {
    tool::PrintError("capture", e.what());
    return tool::kExitBadInput;
  }
  // The result of Print() is not looked at above; a failed write to standard output is noticed
  // here and turns the status into 2.
  std::string why;
  if (!tool::FinishStandardOutput(why)) {
    tool::PrintError("capture", "standard output: " + why);
    return tool::kExitBadInput;
  }
  return tool::kExitOk;
}

// The constructor appends the command to Commands(). The object is local to this file and nothing
// refers to it, so the file has to be linked in whole, not picked by need from a static library.
const tool::CommandRegistration kCapture{
    {"capture", "turn this Linux machine (or a capture directory) into a scenario",
     RunCaptureCommand}};

}  // namespace
