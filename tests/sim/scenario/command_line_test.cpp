// platinit-sim as a user runs it: exit statuses and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"

namespace {

struct SimRun {
  int status;
  std::string out;
};

// Runs platinit-sim with `args` (which may hold shell redirections of its standard output or
// input) and collects its standard error and output. `before` is shell text in front of the
// program: variable settings or a pipe into it.
SimRun Sim(const std::string &args, const std::string &before = "") {
  const std::string command =
      before + (before.empty() ? "" : " ") + std::string(PLATINIT_SIM_EXE) + " 2>&1 " + args;
  FILE *pipe = popen(command.c_str(), "r");
  SimRun r{-1, {}};
  if (!pipe) return r;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.out.append(buffer.data(), n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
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

TEST(CommandLine, ShippedEdgeScenarios) {
  struct Case {
    const char *file;
    const char *expect;
  } cases[] = {
      {"edge-no-smbios.json", "PlatformDriverEntry returned EFI_UNSUPPORTED"},
      {"edge-mailbox-failure.json", "(not published)"},
      {"edge-uefi-1.10.json", "PlatformDriverEntry returned EFI_SUCCESS"},
      {"edge-short-sasetup.json", "LogDmaProtectionDisabled at TPL_CALLBACK on End of DXE"},
      {"edge-ready-to-boot-twice.json", "signal 2: nothing ran"},
  };
  for (const auto &c : cases) {
    const SimRun r = Sim(std::string("boot ") + PLATINIT_SOURCE_DIR + "/scenarios/" + c.file);
    EXPECT_EQ(r.status, 0) << c.file << "\n" << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.file << "\n" << r.out;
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
      {"boot " + twice, boot + "scenario " + twice + ": field 'name' is given twice\n"},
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
TEST(CommandLine, SanitizerStopExitsWithStatusThree) {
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
  GTEST_SKIP() << "platinit-sim is not built with AddressSanitizer";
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
      "# boot status faults pool_bytes nvram_bytes time_ms boot_ms average_ms health";
  const std::string pmMoved = WriteTemp(
      "pm-moved.json", R"({"machine": {"pm_io_base": "0x2000", "pm_timer_port": "0x2008"}})");
  const std::string nvram = ::testing::TempDir() + "nvram-summary.json";
  const std::string svg = ::testing::TempDir() + "summary.svg";
  std::remove(nvram.c_str());
  std::remove(svg.c_str());
  const struct {
    std::string args;
    int status;
    const char *line;  // every boot's line, its number left out
    const char *total;
  } cases[] = {
      {"boot --summary --boots 3", 0,
       "PASSED 0 0 [1-9][0-9]* [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} healthy",
       "# 3 boot(s), 0 with driver faults"},
      {"boot --summary --boots 2 " + pmMoved, 1,
       "FAILED [1-9][0-9]* 0 0 [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} - -",
       "# 2 boot(s), 2 with driver faults"},
      {"boot --summary --boots 2 --nvram " + nvram + " --svg " + svg, 0,
       "PASSED 0 0 [1-9][0-9]* [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} healthy",
       "# 2 boot(s), 0 with driver faults"},
      // No pool at all: no telemetry table, so no board-health verdict.
      {"boot --summary --fail-allocations-after 0 --fail-page-allocation 1", 0,
       "PASSED 0 0 [1-9][0-9]* [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} -",
       "# 1 boot(s), 0 with driver faults"},
  };
  for (const auto &c : cases) {
    const SimRun r = Sim(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u) << c.args << "\n" << r.out;
    EXPECT_EQ(lines.front(), header) << c.args;
    EXPECT_EQ(lines.back(), c.total) << c.args;
    for (size_t boot = 1; boot + 1 < lines.size(); ++boot)
      EXPECT_TRUE(std::regex_match(lines[boot], std::regex(std::to_string(boot) + " " + c.line)))
          << c.args << ": " << lines[boot];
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
