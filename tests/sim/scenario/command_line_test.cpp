// platinit-sim as a user runs it: exit statuses and messages.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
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

SimRun Sim(const std::string &args, const std::string &environment = "") {
  const std::string command = environment + (environment.empty() ? "" : " ") +
                              std::string(PLATINIT_SIM_EXE) + " " + args + " 2>&1";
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
  const SimRun old = Sim(std::string("boot ") + PLATINIT_SOURCE_DIR + "/scenarios/edge-uefi-1.10.json");
  EXPECT_EQ(old.out.find("OnReadyToBoot"), std::string::npos) << old.out;
}

TEST(CommandLine, BadInputExitsWithStatusTwo) {
  struct Case {
    std::string args;
    const char *message;
  } cases[] = {
      {"boot /nonexistent/board.json", "cannot open"},
      {"boot " + WriteTemp("bad1.json", R"({"hobs": [{"guid": "nope"}]})"), "hobs[0].guid"},
      {"boot " + WriteTemp("bad2.json", "{"), "not valid JSON"},
      {"boot " + WriteTemp("bad3.json", R"({"firmware": {"smbios": false}, "protocols": [
          {"protocol": "03583FF6-CB36-4940-947E-B9B39F4AFAF7", "when": "after_entry",
           "interface": "FFFFFFFF"}]})"),
       "bad3.json: protocols[0].protocol: the driver calls the members of EFI_SMBIOS_PROTOCOL"},
      {"boot --nvram " + WriteTemp("bad-nvram.json", R"({"format": "platinit-nvram", "version": 1,
          "variables": [{"name": "A", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
                         "attributes": 4294967295, "data": "00"}]})"),
       "bad-nvram.json: variables[0].attributes: 0xFFFFFFFF has bits"},
      {"boot --boots 0", "boots"},
      {"boot --fail-allocation 0", "--fail-allocation 0: allocations are counted from 1"},
      {"boot --fail-page-allocation 0", "--fail-page-allocation 0: allocations are counted from 1"},
      {"boot --boots 1000001", "boots"},
      {"frobnicate", "unknown command"},
  };
  for (const auto &c : cases) {
    const SimRun r = Sim(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
}

// A sanitizer's stop is told apart from a driver fault and from bad input. The run is
// made to stop by an allocation limit below the size of the scenario file it reads.
TEST(CommandLine, SanitizerStopExitsWithStatusThree) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  const std::string big = WriteTemp("big-scenario.json", std::string(4 << 20, ' ') + "{}");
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
  for (const auto &[scenario, count] : {std::pair{sim::ReferenceScenario(), 3u}, std::pair{odd, 1u}}) {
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
