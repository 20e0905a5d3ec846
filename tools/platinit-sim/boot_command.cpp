// platinit-sim boot [SCENARIO]: a whole simulated boot and its report.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>

#include "sim/firmware/nvram.h"
#include "sim/machine/devices/mtrr_processors.h"
#include "sim/mtrr/svg.h"
#include "sim/protocols/s3_save_state.h"
#include "sim/protocols/tcg.h"
#include "sim/protocols/tcg2.h"
#include "sim/report/acpi_dump.h"
#include "sim/report/boot_report.h"
#include "sim/report/boot_summary.h"
#include "sim/report/mtrr_report.h"
#include "sim/report/smbios_dump.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"
#include "tools/platinit-sim/command.h"
#include "tools/platinit-sim/io.h"
#include "tools/platinit-sim/terminal.h"

namespace {

// The largest count an allocation option takes.
constexpr uint64_t kMaxCount = UINT64_MAX;

// A failed write to standard output: the boots stop, the run fails with status 2.
struct OutputFailed {};

// The fault-injection options: the N-th allocation counts from 1, "after the N-th" from 0.
struct AllocationFaults {
  struct Option {
    const char *Name;
    const char *Help;
    uint64_t Low;
    std::optional<uint64_t> sim::Scenario::*Field;
    std::string Text;
  };
  Option options[4] = {
      {"--fail-allocation",
       "fail the N-th pool allocation (1-based)",
       1,
       &sim::Scenario::failAllocation,
       {}},
      {"--fail-allocations-after",
       "fail every pool allocation after the N-th",
       0,
       &sim::Scenario::failAllocationsAfter,
       {}},
      {"--fail-page-allocation",
       "fail the N-th page allocation (1-based)",
       1,
       &sim::Scenario::failPageAllocation,
       {}},
      {"--fail-page-allocations-after",
       "fail every page allocation after the N-th",
       0,
       &sim::Scenario::failPageAllocationsAfter,
       {}},
  };

  void AddOptions(CLI::App &app) {
    for (Option &o : options) app.add_option(o.Name, o.Text, o.Help)->type_name("N");
  }
  // Sets the scenario's fields from the options given; false with a message on a bad count.
  bool Arm(const CLI::App &app, sim::Scenario &s, std::string &message) const {
    for (const Option &o : options) {
      if (app.count(o.Name) == 0) continue;
      uint64_t n = 0;
      if (!tool::ParseNumberOption(o.Name, o.Text, o.Low, kMaxCount, n, message)) {
        if (o.Low == 1 && o.Text == "0")
          message += " (allocations are counted from 1; leave the option out for no failure)";
        return false;
      }
      s.*o.Field = n;
    }
    return true;
  }
};

// The most boots one run makes: a soak of under half an hour in the release build (a boot of
// the reference board takes about 1.5 ms with its report, 0.5 ms with --summary) while a
// mistyped count still ends; memory stays flat.
constexpr unsigned kMaxBoots = 1000000;

// Writes the picture of the last boot's memory map; false with a message when it cannot.
bool WriteSvg(const std::string &path, const sim::MtrrLog &last, std::string &message) {
  if (last.BeforeReadyToBoot.empty() || last.AfterReadyToBoot.empty()) {
    message = "--svg " + path + ": the boot ended before Ready to Boot; no picture";
    return false;
  }
  std::string svg, why;
  try {
    svg = sim::report::MtrrMemoryMapSvg(last.BeforeReadyToBoot.front(),
                                        last.AfterReadyToBoot.front());
  } catch (const sim::mtrr::MapTooFragmented &e) {
    message = "--svg " + path + ": " + e.what();
    return false;
  }
  if (tool::WriteOutputFile(path, svg, why)) return true;
  message = "--svg " + path + ": " + why;
  return false;
}

// The files a boot writes, and the scenario it reads: one file each, or an output would
// overwrite another or the scenario.
struct BootFiles {
  std::string Scenario, Nvram, Svg, SmbiosDump, TcgLog, Tcg12Log;

  bool Distinct(std::string &message) const {
    const std::pair<const char *, const std::string *> files[] = {
        {"the scenario", &Scenario},    {"--nvram", &Nvram},    {"--svg", &Svg},
        {"--smbios-dump", &SmbiosDump}, {"--tcg-log", &TcgLog}, {"--tcg12-log", &Tcg12Log}};
    for (size_t later = 1; later < std::size(files); ++later)
      for (size_t earlier = 0; earlier < later; ++earlier) {
        const std::string &a = *files[earlier].second, &b = *files[later].second;
        if (a.empty() || b.empty() || !tool::SameFile(a, b)) continue;
        message = std::string(files[later].first) + " " + b + ": the same file as " +
                  files[earlier].first + "; each output needs a file of its own";
        return false;
      }
    return true;
  }
};

// A scenario states its board; the driver of this build knows one board's addresses only,
// and on another board it finds nothing where it looks.
bool BoardMatches(const sim::Scenario &scenario, const std::string &source, std::string &message) {
  if (!scenario.board || *scenario.board == tool::BoardName()) return true;
  const std::string preset = *scenario.board == "reference" ? "debug" : "debug-" + *scenario.board;
  message = source + ": board: the scenario is for the " + *scenario.board +
            " board; this platinit-sim is built for the " + tool::BoardName() + " board: use the " +
            preset + " preset, or --any-board to boot it anyway";
  return false;
}

// Writes the last boot's SMBIOS table for dmidecode; false with a message when it cannot.
bool WriteSmbiosDump(const std::string &path, const sim::SmbiosLog &last, std::string &message) {
  std::string why = sim::report::SmbiosDumpMissing(last);
  if (why.empty()) {
    const std::vector<uint8_t> dump = sim::report::SmbiosDump(last);
    if (tool::WriteOutputFile(path, {reinterpret_cast<const char *>(dump.data()), dump.size()},
                              why))
      return true;
  }
  message = "--smbios-dump " + path + ": " + why;
  return false;
}

// Writes the last boot's ACPI tables into `dir`, one file per table; false with a message
// when it cannot.
bool WriteAcpiDump(const std::string &dir, const sim::AcpiLog &last, std::string &message) {
  const auto files = sim::report::AcpiDumpFiles(last);
  if (files.empty()) {
    message = "--acpi-dump " + dir + ": the board has no ACPI tables";
    return false;
  }
  if (!tool::MakeDirectory(dir, message)) {
    message = "--acpi-dump " + dir + ": " + message;
    return false;
  }
  for (const auto &[name, bytes] : files) {
    std::string why;
    if (!tool::WriteOutputFile(dir + "/" + name,
                               {reinterpret_cast<const char *>(bytes.data()), bytes.size()}, why)) {
      message = "--acpi-dump " + dir + "/" + name + ": " + why;
      return false;
    }
  }
  return true;
}

// Writes the last boot's TCG event log (a TPM model's binary log); false with a message when
// the board has no such TPM.
bool WriteTcgLog(const char *option, const std::string &path, const char *protocol, bool present,
                 const std::vector<uint8_t> &log, std::string &message) {
  std::string why = std::string("the board has no ") + protocol + ": no event log";
  if (present &&
      tool::WriteOutputFile(path, {reinterpret_cast<const char *>(log.data()), log.size()}, why))
    return true;
  message = std::string(option) + " " + path + ": " + why;
  return false;
}

// Reason: the option table, the boots and the mapping of every failure to its message and
// status read best in one place; each part is a few lines.
int RunBootCommand(int argc, char **argv) {
  CLI::App app{
      "Boots the driver on a simulated board (the embedded reference board unless a "
      "scenario file is given) through every boot phase and reports what it left.",
      "platinit-sim boot"};
  app.footer(tool::kExitStatusHelp);
  std::string scenarioPath, nvramPath, svgPath, smbiosDumpPath, acpiDumpDir, bootsText = "1";
  std::string tcgLogPath, tcg12LogPath;
  bool asJson = false, summary = false, printReference = false, interactive = false, strict = false,
       s3Resume = false, anyBoard = false;
  AllocationFaults faults;
  app.add_option("scenario", scenarioPath,
                 "JSON scenario file (docs/scenario.md): a regular file or a pipe, at most 1 MiB");
  app.add_option("--boots", bootsText, "number of boots sharing NVRAM (1 to 1000000)")
      ->type_name("N");
  app.add_option("--nvram", nvramPath, "NVRAM file kept between boots (and between runs)")
      ->type_name("FILE");
  app.add_flag("--json", asJson, "print the report as JSON");
  app.add_flag("--summary", summary,
               "print one line per boot instead of the report, for soaks: boot status faults "
               "warnings pool_bytes nvram_bytes time_ms (docs/boot-report.md), then the number "
               "of boots, of boots with faults and with warnings, and each fault and warning "
               "once with its count; not with --json");
  app.add_flag("--strict", strict,
               "a boot with a warning in its verdict fails too (exit status 1), as a boot with "
               "a driver fault does");
  app.add_option("--svg", svgPath,
                 "write the memory map before and after Ready to Boot, with the MTRRs that "
                 "build it, as an SVG picture (processor 0 of the last boot)")
      ->type_name("FILE");
  app.add_option("--smbios-dump", smbiosDumpPath,
                 "write the SMBIOS table the OS sees (last boot) for dmidecode --from-dump")
      ->type_name("FILE");
  app.add_option("--acpi-dump", acpiDumpDir,
                 "write the ACPI tables the OS finds (last boot) into DIR, one file per table "
                 "named as acpixtract names them (ptdt.dat, facp.dat, ...), for iasl -d")
      ->type_name("DIR");
  app.add_flag("--interactive", interactive,
               "answer the console prompt at this terminal: its output is shown here and the "
               "keys typed (raw mode) replace the scenario's key script; standard input must "
               "be a terminal");
  app.add_option("--tcg-log", tcgLogPath,
                 "write the TPM 2.0's crypto-agile event log (last boot) for tpm2_eventlog")
      ->type_name("FILE");
  app.add_option("--tcg12-log", tcg12LogPath,
                 "write the TPM 1.2's SHA-1 event log (last boot) for tpm2_eventlog")
      ->type_name("FILE");
  app.add_flag("--s3-resume", s3Resume,
               "after the boot, resume from S3: replay the boot script onto the I/O ports "
               "(the scenario's s3_resume)");
  faults.AddOptions(app);
  app.add_flag("--any-board", anyBoard,
               "boot a scenario that states another board than this build's, as on the wrong "
               "hardware");
  app.add_flag("--print-reference", printReference,
               "print the reference board's scenario on standard output and exit");
  std::string message;
  const int status = [&]() -> int {
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
      return tool::ParseFailure("boot", app, e);
    }
    uint64_t boots = 1;
    if (!tool::ParseNumberOption("--boots", bootsText, 1, kMaxBoots, boots, message))
      return tool::kExitBadInput;
    // An empty name would quietly mean the reference board, no NVRAM file or no picture.
    for (const auto &[option, path] :
         {std::pair{"scenario", &scenarioPath}, std::pair{"--nvram", &nvramPath},
          std::pair{"--svg", &svgPath}, std::pair{"--smbios-dump", &smbiosDumpPath},
          std::pair{"--acpi-dump", &acpiDumpDir}, std::pair{"--tcg-log", &tcgLogPath},
          std::pair{"--tcg12-log", &tcg12LogPath}}) {
      if (app.count(option) != 0 && path->empty()) {
        message = std::string(option) + ": needs a file name";
        return tool::kExitBadInput;
      }
    }
    if (summary && asJson) {
      message = "--summary: prints its own lines, not the report; it takes no --json";
      return tool::kExitBadInput;
    }
    if (nvramPath == "-") {
      message = "--nvram: '-' is no file; the NVRAM file is read and written back";
      return tool::kExitBadInput;
    }
    // "-" reads the scenario from standard input, which no output can overwrite.
    if (!BootFiles{scenarioPath == "-" ? "" : scenarioPath, nvramPath, svgPath, smbiosDumpPath,
                   tcgLogPath, tcg12LogPath}
             .Distinct(message))
      return tool::kExitBadInput;
    if (printReference) {
      const auto given = [](const CLI::Option *o) {
        return o->get_name() != "--print-reference" && o->count() != 0;
      };
      const auto all = app.get_options();
      if (std::any_of(all.begin(), all.end(), given)) {
        message =
            "--print-reference: takes no other argument; it prints on standard output "
            "(redirect it to keep a copy: > FILE)";
        return tool::kExitBadInput;
      }
      tool::Print(sim::ReferenceScenarioJson());
      return tool::kExitOk;
    }
    std::unique_ptr<tool::RawTerminal> terminal;
    if (interactive && !(terminal = tool::RawTerminal::Open(message))) return tool::kExitBadInput;
    const std::string source =
        scenarioPath.empty() ? "reference scenario" : "scenario " + scenarioPath;
    try {
      sim::Scenario scenario =
          scenarioPath.empty() ? sim::ReferenceScenario() : sim::LoadScenarioFile(scenarioPath);
      if (!faults.Arm(app, scenario, message)) return tool::kExitBadInput;
      if (s3Resume) scenario.ModelSpec<sim::S3SaveStateSpec>().resume = true;
      if (!anyBoard && !BoardMatches(scenario, source, message)) return tool::kExitBadInput;
      // Each boot is reported as it ends and then dropped, so a long run stays flat in
      // memory; the picture needs only the last boot's registers. A failed write stops the
      // boots: a million of them into a full disk would only fail a million times.
      bool passed = true, held = false;
      uint64_t warned = 0;  // boots with a warning
      sim::MtrrLog last;
      sim::SmbiosLog lastSmbios;
      sim::AcpiLog lastAcpi;
      sim::Tcg2Log lastTcg2;
      sim::TcgLog lastTcg;
      std::ostringstream text;  // what the writer adds for each boot, printed and dropped
      sim::report::BootReportJsonWriter json(text);
      sim::report::BootSummaryWriter lines(text);
      const auto print = [&text] {
        tool::Print(text.str());
        text.str("");
      };
      sim::RunBoots(
          scenario, unsigned(boots), nvramPath,
          [&](const sim::BootResult &r) {
            if (summary)
              lines.Add(r);
            else if (asJson)
              json.Add(r);
            else
              sim::report::BootReportText(text, r, unsigned(boots));
            print();
            passed = passed && r.Passed();
            held = held || r.Held.has_value();
            if (strict) warned += !sim::report::BootWarnings(r).empty();
            if (!svgPath.empty()) last = r.Log<sim::MtrrLog>();
            if (!smbiosDumpPath.empty()) lastSmbios = r.Log<sim::SmbiosLog>();
            if (!acpiDumpDir.empty()) lastAcpi = r.Log<sim::AcpiLog>();
            if (!tcgLogPath.empty()) lastTcg2 = r.Log<sim::Tcg2Log>();
            if (!tcg12LogPath.empty()) lastTcg = r.Log<sim::TcgLog>();
            if (tool::StandardOutputFailed()) throw OutputFailed{};
          },
          terminal.get());
      if (summary)
        lines.Finish();
      else if (asJson)
        json.Finish();
      print();
      if (!svgPath.empty() && !WriteSvg(svgPath, last, message)) return tool::kExitBadInput;
      if (!smbiosDumpPath.empty() && !WriteSmbiosDump(smbiosDumpPath, lastSmbios, message))
        return tool::kExitBadInput;
      if (!acpiDumpDir.empty() && !WriteAcpiDump(acpiDumpDir, lastAcpi, message))
        return tool::kExitBadInput;
      if (!tcgLogPath.empty() && !WriteTcgLog("--tcg-log", tcgLogPath, "EFI_TCG2_PROTOCOL",
                                              lastTcg2.Present, lastTcg2.Bytes, message))
        return tool::kExitBadInput;
      if (!tcg12LogPath.empty() && !WriteTcgLog("--tcg12-log", tcg12LogPath, "EFI_TCG_PROTOCOL",
                                                lastTcg.Present, lastTcg.Bytes, message))
        return tool::kExitBadInput;
      if (!passed) return tool::kExitFailure;
      if (warned != 0) {
        message = "--strict: " + std::to_string(warned) +
                  " boot(s) with warnings (the verdict lists them)";
        return tool::kExitFailure;
      }
      return held ? tool::kExitHeld : tool::kExitOk;
    } catch (const OutputFailed &) {
      return tool::kExitOk;  // FinishStandardOutput below reports it
    } catch (const sim::ScenarioError &e) {
      message = source + ": " + e.what();
    } catch (const sim::NvramError &e) {
      message = "NVRAM file " + nvramPath + ": " + e.what();
    }
    return tool::kExitBadInput;
  }();
  // The report first, so that its message follows it where both go to one place.
  std::string why;
  const bool written = tool::FinishStandardOutput(why);
  if (!message.empty()) tool::PrintError("boot", message);
  if (!written) {
    tool::PrintError("boot", "standard output: " + why);
    return tool::kExitBadInput;
  }
  return status;
}

const tool::CommandRegistration kBoot{
    {"boot", "boot the driver on a simulated board and report what it left", RunBootCommand}};

}  // namespace
