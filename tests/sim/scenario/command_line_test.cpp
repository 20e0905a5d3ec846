// platinit-sim as a user runs it: exit statuses and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"
#include "tests/shell_run.h"

namespace {

struct SimRun {
  int status;
  std::string out;
};

// Runs platinit-sim with `args` (which may hold shell redirections of its standard output or
// input) and collects its standard error and output. `before` is shell text in front of the
// program: variable settings or a pipe into it.
SimRun Sim(const std::string &args, const std::string &before = "") {
  const ShellRun r = RunShell(before + (before.empty() ? "" : " ") + std::string(PLATINIT_SIM_EXE) +
                              " 2>&1 " + args);
  return {r.status, r.out};
}

std::string WriteTemp(const std::string &name, const std::string &text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(CommandLine, ReferenceBootReport) {
  const SimRun r = Sim("boot");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char *text : {"PlatformDriverEntry returned EFI_SUCCESS", "0x00 at", "0x7F at",
                           "(more than 363)", "interrupts masked during the wait: yes",
                           "(restored)", "(published)", "(EFI_MEMORY_RUNTIME)"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  EXPECT_LT(r.out.find("0x00 at"), r.out.find("0x7F at"));
}

// Each shipped edge is the reference board with one change: it boots without a fault and
// its verdict has exactly the warnings that change causes, which --strict turns into exit
// status 1.
TEST(CommandLine, ShippedEdgeScenarios) {
  struct Case {
    const char *file;
    const char *expect;
    std::vector<std::string> warnings;  // the start of each warning line, in order
  } cases[] = {
      {"edge-no-smbios.json",
       "PlatformDriverEntry returned EFI_SUCCESS",
       {"scenario firmware.smbios: no EFI_SMBIOS_PROTOCOL",
        "status codes: an error code was reported in entry: type 0x40000002 (error, minor), value "
        "0x03050003 (software, DXE boot-service driver: unsupported)"}},
      {"edge-mailbox-failure.json",
       "(not published)",
       {"PMC capture: a mailbox command failed (1 of 11): nothing was published"}},
      {"edge-uefi-1.10.json", "PlatformDriverEntry returned EFI_SUCCESS", {}},
      {"edge-short-sasetup.json", "LogDmaProtectionDisabled at TPL_CALLBACK on End of DXE", {}},
      {"edge-ready-to-boot-twice.json", "signal 2: nothing ran", {}},
      {"edge-pxe-twice.json",
       "EFI_PXE_BASE_CODE_PROTOCOL installed in after-entry at 1.190 ms; again installed in "
       "end-of-dxe",
       {}},
      {"edge-gop-version-twice.json",
       "GopVersionProtocol installed in after-entry at 1.190 ms; again installed in end-of-dxe",
       {}},
      {"edge-platform-ready-twice.json",
       "PlatformReadyProtocol installed in end-of-dxe at 1.190 ms; again installed in "
       "ready-to-boot",
       {}},
      {"edge-hardware-error-records.json",
       "\"HwErrRec0001\" (EFI_HARDWARE_ERROR_VARIABLE): kept, 216 bytes at load",
       {}},
      {"edge-rsdt-only.json",
       "ACPI: 9 table(s) through the RSDT, every checksum right; the driver installed 1",
       {}},
      // The first of its boot times is the healthy one; --boots 2 shows the slow one.
      {"edge-slow-boots.json", "boot 2000.000 ms, average 3332.000 ms over 10 boot(s)\n", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = std::string(PLATINIT_SOURCE_DIR) + "/scenarios/" + c.file;
    const SimRun r = Sim("boot " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("PASSED: 0 driver fault(s), " + std::to_string(c.warnings.size()) +
                         " warning(s)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    std::vector<std::string> warnings;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("  WARNING: ", 0) == 0) warnings.push_back(line.substr(11));
    ASSERT_EQ(warnings.size(), c.warnings.size()) << r.out;
    for (size_t i = 0; i < warnings.size(); ++i)
      EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << warnings[i];
    const SimRun strict = Sim("boot --strict " + file);
    EXPECT_EQ(strict.status, c.warnings.empty() ? 0 : 1) << strict.out;
    EXPECT_EQ(strict.out.find("platinit-sim: boot: --strict: 1 boot(s) with warnings") !=
                  std::string::npos,
              !c.warnings.empty())
        << strict.out;
  }
  const SimRun old =
      Sim(std::string("boot ") + PLATINIT_SOURCE_DIR + "/scenarios/edge-uefi-1.10.json");
  EXPECT_EQ(old.out.find("OnReadyToBoot"), std::string::npos) << old.out;
}

// Hostile input to boot: every case ends with status 2 and one message in the program's
// format that names the input and the reason, and prints nothing else.
TEST(CommandLine, BadInputExitsWithStatusTwo) {
  const std::string dir = ::testing::TempDir();
  const std::string bad1 = WriteTemp("bad1.json", R"({"hobs": [{"guid": "nope"}]})");
  const std::string twice = WriteTemp("twice.json", R"({"name": "a", "name": "b"})");
  const std::string huge =
      WriteTemp("huge.json", R"({"machine": {"processors": 99999999999999999999}})");
  const std::string empty = WriteTemp("empty.json", "");
  const std::string big = WriteTemp("big.json", std::string(2 << 20, ' ') + "{}");
  const std::string bad3 = WriteTemp("bad3.json", R"({"firmware": {"smbios": false}, "protocols": [
      {"protocol": "03583FF6-CB36-4940-947E-B9B39F4AFAF7", "when": "after_entry",
       "interface": "FFFFFFFF"}]})");
  const auto nvramWith = [](const char *name, const std::string &attributes) {
    return WriteTemp(name, R"({"format": "platinit-nvram", "version": 1, "variables": [{"name": "A",
        "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": )" +
                               attributes + R"(, "data": "00"}]})");
  };
  const std::string nvramBits = nvramWith("bad-nvram.json", "4294967295");
  const std::string nvramWide = nvramWith("wide-nvram.json", "99999999999");
  const std::string max = "18446744073709551615";
  const std::string boot = "platinit-sim: boot: ";
  struct Case {
    std::string args;
    std::string message;  // the start of the output
    std::string before = {};
  } cases[] = {
      // Scenario files that are not there, not files, too large, or not a scenario.
      {"boot /nonexistent/board.json",
       boot + "scenario /nonexistent/board.json: cannot open: No such file or directory\n"},
      {"boot " + dir,
       boot + "scenario " + dir + ": is a directory, not a regular file or a pipe\n"},
      {"boot /dev/zero",
       boot + "scenario /dev/zero: is a character device, not a regular file or a pipe\n"},
      {"boot " + empty,
       boot + "scenario " + empty + ": not valid JSON at line 1, column 1: syntax error"},
      {"boot " + big,
       boot + "scenario " + big + ": holds 2097154 bytes, more than the limit of 1048576"},
      {"boot /dev/stdin", boot + "scenario /dev/stdin: holds more than 1048576 bytes, the limit",
       "head -c 3000000 /dev/zero |"},
      {"boot " + bad1, boot + "scenario " + bad1 + ": hobs[0].guid: expected a GUID"},
      {"boot " + twice,
       boot + "scenario " + twice + ": field 'name' is given twice, again at line 1, column 20\n"},
      {"boot " + huge,
       boot + "scenario " + huge + ": machine.processors: out of range (at most 64)\n"},
      {"boot " + bad3,
       boot + "scenario " + bad3 +
           ": protocols[0].protocol: the driver calls the members of EFI_SMBIOS_PROTOCOL"},
      // NVRAM files, read and written.
      {"boot --nvram " + nvramBits,
       boot + "NVRAM file " + nvramBits + ": variables[0].attributes: 0xFFFFFFFF has bits"},
      {"boot --nvram " + nvramWide,
       boot + "NVRAM file " + nvramWide +
           ": variables[0].attributes: must be a 32-bit unsigned number\n"},
      {"boot --nvram " + dir,
       boot + "NVRAM file " + dir + ": is a directory, not a regular file or a pipe\n"},
      {"boot --nvram /dev/full",
       boot + "NVRAM file /dev/full: is a character device, not a regular file"},
      {"boot --nvram /nonexistent/nvram.json",
       boot + "NVRAM file /nonexistent/nvram.json: cannot create: No such file or directory\n"},
      // Numbers: zero, negative, fractional, past 64 bits, past the option's range.
      {"boot --boots 0", boot + "--boots: '0': out of range; expected 1 to 1000000\n"},
      {"boot --boots 1000001", boot + "--boots: '1000001': out of range; expected 1 to 1000000\n"},
      {"boot --boots -1", boot + "--boots: '-1': not a number; expected 1 to 1000000\n"},
      {"boot --boots 99999999999999999999",
       boot + "--boots: '99999999999999999999': out of range; expected 1 to 1000000\n"},
      {"boot --fail-allocation 0", boot + "--fail-allocation: '0': out of range; expected 1 to " +
                                       max +
                                       " (allocations are counted from 1; leave the option out"},
      {"boot --fail-page-allocation 0", boot + "--fail-page-allocation: '0': out of range"},
      {"boot --fail-allocation -1",
       boot + "--fail-allocation: '-1': not a number; expected 1 to " + max},
      {"boot --fail-allocation 99999999999999999999",
       boot + "--fail-allocation: '99999999999999999999': out of range; expected 1 to " + max},
      {"boot --fail-allocations-after 4.5",
       boot + "--fail-allocations-after: '4.5': not a whole number; expected 0 to " + max},
      {"boot --fail-page-allocations-after 0x",
       boot + "--fail-page-allocations-after: '0x': no hexadecimal"},
      // Options that would be ignored, and the command line parser's own errors.
      {"boot --print-reference " + dir + "ref.json",
       boot + "--print-reference: takes no other argument"},
      {"boot --print-reference --json", boot + "--print-reference: takes no other argument"},
      {"boot --summary --json",
       boot + "--summary: prints its own lines, not the report; it takes no --json\n"},
      {"boot --nope",
       boot + "The following argument was not expected: --nope (platinit-sim boot --help"},
      {"boot --svg", boot + "--svg: 1 required FILE missing"},
      {"boot \"\"", boot + "scenario: needs a file name\n"},
      {"boot --nvram \"\"", boot + "--nvram: needs a file name\n"},
      {"boot --svg \"\"", boot + "--svg: needs a file name\n"},
      {"boot --nvram -", boot + "--nvram: '-' is no file"},
      // Outputs that cannot be written.
      {"boot --svg " + dir + " >/dev/null",
       boot + "--svg " + dir + ": cannot create: Is a directory\n"},
      {"boot >/dev/full", boot + "standard output: No space left on device\n"},
      {"boot --json --boots 1000 >/dev/full", boot + "standard output: No space left on device\n"},
      {"boot --summary --boots 100000 >/dev/full",
       boot + "standard output: No space left on device\n"},
      {"boot --print-reference >/dev/full", boot + "standard output: No space left on device\n"},
      {"help boot >/dev/full", boot + "standard output: No space left on device\n"},
      {"--help >/dev/full", "platinit-sim: standard output: No space left on device\n"},
      {"--version >/dev/full", "platinit-sim: standard output: No space left on device\n"},
      // Names that are no command.
      {"frobnicate",
       "platinit-sim: unknown command 'frobnicate' (platinit-sim help lists the commands)\n"},
      {"help nope", "platinit-sim: help: unknown command 'nope'\n"},
      {"help boot mtrr", "platinit-sim: help: takes one command name\n"},
      {"--version boot", "platinit-sim: --version: takes no argument\n"},
  };
  for (const auto &c : cases) {
    const SimRun r = Sim(c.args, c.before);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.substr(0, c.message.size()), c.message) << c.args;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.args << "\n" << r.out;
  }
}

// --version names the project's version and the board; help COMMAND is COMMAND --help.
TEST(CommandLine, VersionAndHelp) {
  const SimRun version = Sim("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("platinit-sim [0-9]+\\.[0-9]+\\.[0-9]+ "
                                                       "\\((reference|q35) board\\)\n")))
      << version.out;
  for (const char *command : {"boot", "mtrr", "devpath"}) {
    const SimRun help = Sim(std::string("help ") + command);
    const SimRun option = Sim(std::string(command) + " --help");
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(option.status, 0) << command;
    EXPECT_EQ(help.out, option.out) << command;
    EXPECT_NE(help.out.find(std::string("platinit-sim ") + command), std::string::npos) << help.out;
  }
  const SimRun list = Sim("help");
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, Sim("--help").out);
  for (const char *command : {"boot", "mtrr", "devpath", "help"})
    EXPECT_NE(list.out.find(std::string("\n  ") + command + " "), std::string::npos) << list.out;
}

// Every command words its refusals alike: "platinit-sim: <command>: <what>: <why>", the
// command line parser's own errors included.
TEST(CommandLine, EveryCommandPrefixesItsErrors) {
  const struct {
    const char *args, *message;
  } cases[] = {
      {"boot --boots", "platinit-sim: boot: --boots: 1 required N missing"},
      {"mtrr --nope", "platinit-sim: mtrr: The following argument was not expected: --nope"},
      {"mtrr --width 99 0:1M:WB", "platinit-sim: mtrr: --width: must be 32 to 52"},
      {"mtrr 0:4.5G:WB",
       "platinit-sim: mtrr: length of request '0:4.5G:WB' '4.5G': not a whole number"},
      {"mtrr --ready-to-boot /dev/zero",
       "platinit-sim: mtrr: --ready-to-boot /dev/zero: is a character device"},
      {"devpath --nope", "platinit-sim: devpath: unknown option '--nope'"},
      {"devpath", "platinit-sim: devpath: no device path given"},
      {"devpath 0x", "platinit-sim: devpath: argument 1: holds no bytes"},
  };
  for (const auto &c : cases) {
    const SimRun r = Sim(c.args, "</dev/null");
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.substr(0, std::strlen(c.message)), c.message) << c.args;
  }
}

// A sanitizer's stop is told apart from a driver fault and from bad input. The run is
// made to stop by an allocation limit below what parsing the scenario takes: a description
// of almost 1 MiB, within the input limit, grows the parser's buffer past it.
TEST(CommandLine, InAsanBuildsASanitizerStopExitsWithStatusThree) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  const std::string big =
      WriteTemp("big-scenario.json", "{\"description\": \"" + std::string(1000000, 'x') + "\"}");
  const SimRun limited = Sim("boot " + big, "ASAN_OPTIONS=max_allocation_size_mb=1:detect_leaks=0");
  EXPECT_EQ(limited.status, 3) << limited.out;
  EXPECT_NE(limited.out.find("AddressSanitizer"), std::string::npos) << limited.out;
  EXPECT_EQ(Sim("boot " + big).status, 0);
  return;
#endif
#endif
  GTEST_SKIP()
      << "skipped: platinit-sim is not built with AddressSanitizer (the asan preset runs it)";
}

// The JSON report written one boot at a time is the report of all boots dumped at once,
// byte for byte: one boot, three boots, and a string holding a newline and a quote.
TEST(CommandLine, JsonReportWrittenBootByBootIsTheWholeReport) {
  sim::Scenario odd = sim::ReferenceScenario();
  odd.name = "two\nlines \"quoted\"";
  for (const auto &[scenario, count] :
       {std::pair{sim::ReferenceScenario(), 3u}, std::pair{odd, 1u}}) {
    const std::vector<sim::BootResult> boots = sim::RunBoots(scenario, count);
    std::ostringstream streamed;
    sim::report::BootReportJsonWriter writer(streamed);
    for (const sim::BootResult &b : boots) writer.Add(b);
    writer.Finish();
    EXPECT_EQ(streamed.str(), sim::report::BootReportJson(boots).dump(2) + "\n") << count;
  }
}

// The tool prints each boot as it ends; its output is what rendering all boots at once
// gives. Page addresses come from the host's mappings and differ between processes: every
// hexadecimal value of eight to sixteen digits is masked on both sides.
TEST(CommandLine, BootsAreReportedOneAtATimeInTheSameBytes) {
  const auto masked = [](const std::string &text) {
    return std::regex_replace(text, std::regex("0x[0-9A-F]{8,16}"), "0x________");
  };
  const std::vector<sim::BootResult> boots = sim::RunBoots(sim::ReferenceScenario(), 3);
  const SimRun text = Sim("boot --boots 3");
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_EQ(masked(text.out), masked(sim::report::BootReportText(boots)));
  const SimRun json = Sim("boot --boots 3 --json");
  ASSERT_EQ(json.status, 0) << json.out;
  EXPECT_EQ(masked(json.out), masked(sim::report::BootReportJson(boots).dump(2) + "\n"));
}

// --summary: the column names, one line per boot, the count of boots and of boots with
// faults; the exit status of the boots. The other outputs and the failure injection still
// work beside it, and a shared NVRAM file gives the lines the in-memory NVRAM gives.
TEST(CommandLine, SummaryLines) {
  const std::string header =
      "# boot status faults warnings pool_bytes nvram_bytes time_ms boot_ms average_ms health";
  // The minimal board (the reference board's preset registers would lie outside the moved
  // block, which the loader refuses).
  const std::string pmMoved = WriteTemp(
      "pm-moved.json", R"({"machine": {"pm_io_base": "0x2000", "pm_timer_port": "0x2008"}})");
  const std::string noKeys = WriteTemp("no-keys.json", R"({"base": "reference",
                    "firmware": {"console": {"keys": []}}})");
  const std::string nvram = ::testing::TempDir() + "nvram-summary.json";
  const std::string svg = ::testing::TempDir() + "summary.svg";
  std::remove(nvram.c_str());
  std::remove(svg.c_str());
  const std::string mailbox =
      std::string(PLATINIT_SOURCE_DIR) + "/scenarios/edge-mailbox-failure.json";
  // The reference board's boots end holding 254 pool bytes: the board-health record's buffer
  // (200 bytes of CPER header and descriptor, and the record's data offset), kept by design.
  const struct {
    std::string args;
    int status;
    const char *line;                  // every boot's line, its number left out
    std::vector<std::string> closing;  // the closing lines (a regular expression each)
  } cases[] = {
      {"boot --summary --boots 3",
       0,
       "PASSED 0 0 254 [1-9][0-9]* [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} healthy",
       {"# 3 boot\\(s\\), 0 with driver faults, 0 held waiting for ever, 0 with warnings"}},
      // The same faults in both boots: each said once, with its count over the run.
      {"boot --summary --boots 2 " + pmMoved,
       1,
       "FAILED [1-9][0-9]* 4 0 0 [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} - -",
       {"# 2 boot\\(s\\), 2 with driver faults, 0 held waiting for ever, 2 with warnings",
        "# fault, [1-9][0-9]* time\\(s\\) in 2 boot\\(s\\): 32-bit read of port 0x1808: no device "
        "decodes it",
        "# fault, 2 time\\(s\\) in 2 boot\\(s\\): 32-bit read of port 0x1830: no device decodes "
        "it",
        "# warning, in 2 boot\\(s\\): scenario variables: no \"Setup\" variable .*",
        "# warning, in 2 boot\\(s\\): scenario variables: no \"SaSetup\" variable .*",
        "# warning, in 2 boot\\(s\\): scenario firmware.pcd.values: no token 0x200001 .*",
        "# warning, in 2 boot\\(s\\): refused calls: SetMemorySpaceAttributes.*"}},
      {"boot --summary --boots 2 --strict " + mailbox,
       1,
       "PASSED 0 1 254 [1-9][0-9]* [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} healthy",
       {"# 2 boot\\(s\\), 0 with driver faults, 0 held waiting for ever, 2 with warnings",
        "# warning, in 2 boot\\(s\\): PMC capture: a mailbox command failed .*",
        "platinit-sim: boot: --strict: 2 boot\\(s\\) with warnings \\(the verdict lists them\\)"}},
      {"boot --summary --boots 2 --nvram " + nvram + " --svg " + svg,
       0,
       "PASSED 0 0 254 [1-9][0-9]* [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} healthy",
       {"# 2 boot\\(s\\), 0 with driver faults, 0 held waiting for ever, 0 with warnings"}},
      // Held at the prompt with no key left: not a pass, and the held boot's own status; it
      // never reaches the exit from boot services, so the average stays as it was.
      {"boot --summary " + noKeys,
       5,
       "HELD 0 0 0 [1-9][0-9]* [0-9]+\\.[0-9]{3} - [0-9]+\\.[0-9]{3} -",
       {"# 1 boot\\(s\\), 0 with driver faults, 1 held waiting for ever, 0 with warnings"}},
      // No pool at all: no telemetry table, so no board-health verdict.
      {"boot --summary --fail-allocations-after 0 --fail-page-allocation 1",
       0,
       "PASSED 0 0 0 [1-9][0-9]* [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} -",
       {"# 1 boot\\(s\\), 0 with driver faults, 0 held waiting for ever, 0 with warnings"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const SimRun r = Sim(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    // Standard error's line (with --strict) comes last, wherever the pipe put it.
    std::vector<std::string> errors;
    for (std::string line; std::getline(in, line);)
      (line.rfind("platinit-sim: ", 0) == 0 ? errors : lines).push_back(line);
    lines.insert(lines.end(), errors.begin(), errors.end());
    ASSERT_GE(lines.size(), 2 + c.closing.size()) << r.out;
    EXPECT_EQ(lines.front(), header);
    const size_t boots = lines.size() - 1 - c.closing.size();
    for (size_t i = 0; i < c.closing.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[boots + 1 + i], std::regex(c.closing[i])))
          << lines[boots + 1 + i];
    for (size_t boot = 1; boot <= boots; ++boot)
      EXPECT_TRUE(std::regex_match(lines[boot], std::regex(std::to_string(boot) + " " + c.line)))
          << lines[boot];
  }
  EXPECT_TRUE(std::ifstream(svg).good()) << "--svg beside --summary draws the picture";
  std::remove(svg.c_str());
  const SimRun again = Sim("boot --summary --nvram " + nvram);
  const SimRun inMemory = Sim("boot --summary --boots 3");
  ASSERT_EQ(again.status, 0) << again.out;
  // The third boot on the file (two boots in it already) is the third boot in memory,
  // numbered 1 in its own run.
  std::istringstream third(inMemory.out), onFile(again.out);
  std::string line3, lineFile;
  for (int i = 0; i < 4; ++i) std::getline(third, line3);
  for (int i = 0; i < 2; ++i) std::getline(onFile, lineFile);
  EXPECT_EQ(lineFile.substr(lineFile.find(' ')), line3.substr(line3.find(' ')));
}

// `count` copies of `entry` (its "%d" replaced by the copy's number) in the list `key`.
std::string ListOf(const std::string &prefix, const char *key, int count, const std::string &entry,
                   const std::string &suffix = "}") {
  std::string list;
  for (int i = 0; i < count; ++i) {
    std::string e = entry;
    const size_t at = e.find("%d");
    if (at != std::string::npos) e.replace(at, 2, std::to_string(i));
    list += (i ? "," : "") + e;
  }
  return prefix + "\"" + key + "\": [" + list + "]" + suffix;
}

// The other board than the one this build is for.
#if defined(PLATINIT_BOARD_Q35)
constexpr const char *kThisBoard = "q35", *kOtherBoard = "reference", *kOtherPreset = "debug";
#else
constexpr const char *kThisBoard = "reference", *kOtherBoard = "q35", *kOtherPreset = "debug-q35";
#endif

// Hostile inputs a user tried: each ends with its exit status and one line that names the
// input and the field, without the control characters it holds, and without exhausting
// memory on the way (the large ones are made here, near the 1 MiB input limit).
TEST(CommandLine, HostileInputsAreRefusedWithTheFieldNamed) {
  const std::string dir = ::testing::TempDir();
  const std::string var1M =
      ListOf("{", "variables", 2000,
             R"({"name":"V%d","guid":"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9","attributes":7,)"
             R"("data":{"size":1048576}})");
  const std::string hobs =
      ListOf("{", "hobs", 13000,
             R"({"guid":"947C974A-C5AA-48A2-A477-1A4C9F52E782","payload":{"size":65504}})");
  const std::string protocols =
      ListOf("{", "protocols", 9000,
             R"({"protocol":"DBC9FD21-FAD8-45B0-9E78-27158867CC93","when":"after_entry",)"
             R"("interface":{"size":65536}})");
  const std::string pci =
      ListOf(R"({"machine": {)", "pci", 2, R"({"location": "00:1F.6", "config": "8680"})", "}}");
  const struct {
    const char *label;
    std::string scenario;  // the scenario file's text; empty: none given
    std::string args;      // what follows the scenario on the command line
    int status;
    std::string message;  // what follows "platinit-sim: boot: scenario FILE: "
  } cases[] = {
      {"variables of 1 MiB", var1M, "", 2, "variables[0].data.size: out of range (at most 65530)"},
      {"the HOB list", hobs, "", 2, "hobs[16]: the HOB list would take 1114040 bytes"},
      {"protocol interfaces", protocols, "", 2, "protocols[0].interface.size: out of range"},
      {"one PCI location twice", pci, "", 2, "machine.pci[1].location: the function at 00:1F.6"},
      {"the other board", std::string(R"({"board": ")") + kOtherBoard + "\"}", "", 2,
       std::string("board: the scenario is for the ") + kOtherBoard +
           " board; this platinit-sim is built for the " + kThisBoard + " board: use the " +
           kOtherPreset + " preset, or --any-board to boot it anyway\n"},
      {"the other board, booted anyway", std::string(R"({"board": ")") + kOtherBoard + "\"}",
       " --any-board --summary", 0, ""},
      {"a field named with control characters", "{\"na\\u001b[2Jme\\n\": 1}", "", 2,
       "na.[2Jme.: unknown field\n"},
  };
  for (const auto &c : cases) {
    const std::string path = WriteTemp("hostile.json", c.scenario);
    const SimRun r = Sim("boot " + path + c.args + " >/dev/null");
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.out;
    if (c.status == 0) continue;
    const std::string start = "platinit-sim: boot: scenario " + path + ": ";
    EXPECT_EQ(r.out.substr(0, start.size() + c.message.size()), start + c.message) << c.label;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.label << "\n" << r.out;
  }
}

// Each output of a boot needs a file of its own, and none may be the scenario it reads.
TEST(CommandLine, OutputsNeedFilesOfTheirOwn) {
  const std::string dir = ::testing::TempDir();
  const std::string scenario = WriteTemp("own-files.json", "{}");
  const std::string out = dir + "own-file.out";
  std::remove(out.c_str());
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {"--svg " + out + " --smbios-dump " + out,
       "--smbios-dump " + out + ": the same file as --svg"},
      {"--nvram " + out + " --svg " + dir + "./own-file.out",
       "--svg " + dir + "./own-file.out: the same file as --nvram"},
      {scenario + " --svg " + scenario, "--svg " + scenario + ": the same file as the scenario"},
      {scenario + " --nvram " + scenario,
       "--nvram " + scenario + ": the same file as the scenario"},
      {"--smbios-dump " + out + " --tcg-log " + out,
       "--tcg-log " + out + ": the same file as --smbios-dump"},
      {scenario + " --tcg-log " + scenario,
       "--tcg-log " + scenario + ": the same file as the scenario"},
      {"--tcg-log " + out + " --tcg12-log " + out,
       "--tcg12-log " + out + ": the same file as --tcg-log"},
      {"--smbios-dump " + out + " --tcg12-log " + out,
       "--tcg12-log " + out + ": the same file as --smbios-dump"},
  };
  for (const auto &c : cases) {
    const SimRun r = Sim("boot " + c.args + " >/dev/null");
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out, "platinit-sim: boot: " + c.message + "; each output needs a file of its own\n")
        << c.args;
  }
  EXPECT_FALSE(std::ifstream(out).good()) << "nothing is written before the refusal";
  std::ifstream kept(scenario);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{}");
}

// The NVRAM file a boot writes is one the next run reads back: a store of many small
// variables and one of large ones both make files larger than a scenario may be, and an
// existing empty file is an empty store.
TEST(CommandLine, TheNvramFileWrittenIsReadBack) {
  const std::string dir = ::testing::TempDir();
  const std::string small = WriteTemp(
      "nvram-small.json",
      ListOf("{", "variables", 9000,
             R"({"name": "V%d", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 7,
                 "data": "01"})"));
  const std::string large = WriteTemp(
      "nvram-large.json",
      ListOf(
          R"({"firmware": {"variable_store": {"size": 1048576, "max_variable_size": 1048576}}, )",
          "variables", 3,
          R"({"name": "V%d", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": 7,
                 "data": {"size": 340000}})"));
  for (const std::string &scenario : {small, large, std::string()}) {
    const std::string nvram = dir + "nvram-read-back.json";
    std::ofstream(nvram).flush();  // exists, empty
    const SimRun first = Sim("boot --summary --nvram " + nvram + " " + scenario);
    ASSERT_EQ(first.status, 0) << scenario << "\n" << first.out;
    std::ifstream written(nvram, std::ios::ate);
    if (!scenario.empty()) EXPECT_GT(size_t(written.tellg()), size_t(1) << 20) << scenario;
    const SimRun again = Sim("boot --nvram " + nvram + " " + scenario);
    EXPECT_EQ(again.status, 0) << scenario << "\n" << again.out.substr(0, 300);
    EXPECT_NE(again.out.find("NVRAM from: NVRAM file\n"), std::string::npos) << scenario;
    std::remove(nvram.c_str());
  }
  const std::string empty = dir + "nvram-empty.json";
  std::ofstream(empty).flush();
  const SimRun r = Sim("boot --nvram " + empty);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
  EXPECT_NE(r.out.find("NVRAM from: NVRAM file\n"), std::string::npos);
  std::remove(empty.c_str());
}

// A reader that closes the pipe early ends the run quietly, as the standard tools end: by
// SIGPIPE, which the shell reports as 141, and no message.
TEST(CommandLine, AClosedPipeEndsTheRunQuietly) {
  const std::string err = ::testing::TempDir() + "closed-pipe.err";
  for (const char *args : {"boot --boots 200", "boot --json --boots 200", "--help"}) {
    const std::string command = "(" + std::string(PLATINIT_SIM_EXE) + " " + args + " 2>" + err +
                                "; echo $? >" + err + ".status) | head -c 10 >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream status(err + ".status"), message(err);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(status), {}),
              std::string(args) == "--help" ? "0\n" : "141\n")
        << args;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(message), {}), "") << args;
  }
}

// A map cut into more ranges than a picture shows is refused by boot --svg as by mtrr
// --svg: the same words, status 2.
TEST(CommandLine, AFragmentedMapIsRefusedAsThePictureOfMtrr) {
  const std::string holes = R"([{"base": "0x6", "mask": "0xAAAAAAAAAA800"},
                                {"base": "0x1001", "mask": "0x5555555555800"}])";
  const std::string scenario = WriteTemp(
      "fragmented.json", R"({"machine": {"mtrr": {"physical_address_bits": 52, "variable_count": 2,
                                                 "def_type": "0xC00", "variable": )" +
                             holes + "}}}");
  const std::string captured =
      WriteTemp("fragmented-rtb.json", R"({"address_width": 52, "def_type": "0xC00", "vcnt": 2,
                                 "variable": )" +
                                           holes + "}");
  const std::string svg = ::testing::TempDir() + "fragmented.svg";
  const SimRun boot = Sim("boot --svg " + svg + " " + scenario + " >/dev/null");
  EXPECT_EQ(boot.status, 2) << boot.out;
  EXPECT_EQ(boot.out, "platinit-sim: boot: --svg " + svg +
                          ": the before Ready to Boot map has more than 4096 ranges, too many "
                          "to draw\n");
  const SimRun mtrr = Sim("mtrr --svg " + svg + " --ready-to-boot " + captured + " >/dev/null");
  EXPECT_EQ(mtrr.status, 2) << mtrr.out;
  EXPECT_EQ(mtrr.out, "platinit-sim: mtrr: --svg " + svg +
                          ": the before map has more than 4096 ranges, too many to draw\n");
}

// Text from the scenario reaches the report's text without its control characters; the JSON
// report keeps it as written.
TEST(CommandLine, ScenarioTextIsPrintedWithoutControlCharacters) {
  const std::string scenario =
      WriteTemp("control.json",
                R"({"name": "two\nlines\u001b[31m", "firmware": {"driver_images": [
          {"name": "net\rdriver", "when": "after_entry", "file_path": "7FFF0400"}]}})");
  const SimRun text = Sim("boot " + scenario);
  EXPECT_NE(text.out.find("scenario \"two.lines.[31m\""), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("net.driver"), std::string::npos);
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.out.find('\r'), std::string::npos);
  const SimRun json = Sim("boot --json " + scenario);
  EXPECT_NE(json.out.find(R"("scenario": "two\nlines\u001b[31m")"), std::string::npos);
}

TEST(CommandLine, JsonReportAndTwoBootsSharingNvram) {
  const std::string nvram = ::testing::TempDir() + "nvram-two-boots.json";
  std::remove(nvram.c_str());
  const SimRun r = Sim("boot --json --boots 2 --nvram " + nvram);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\"boots\""), std::string::npos);
  EXPECT_NE(r.out.find("\"boot\": 2"), std::string::npos);
  std::ifstream saved(nvram);
  EXPECT_TRUE(saved.good()) << "the NVRAM file was written";
}

}  // namespace
