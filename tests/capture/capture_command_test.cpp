// platinit-sim capture as a user runs it: where the scenario goes, what standard error says,
// the exit statuses, the saved capture directory, and the identifiers it keeps or replaces.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "sim/scenario/scenario.h"
#include "tests/capture/capture_fixture.h"

namespace {

using capture_test::Captures;
using capture_test::CopiedCapture;
using capture_test::ReadText;
namespace fs = std::filesystem;

struct SimRun {
  int status;
  std::string out, err;
};

// Runs platinit-sim with `args`, `before` (a command that runs it) in front.
SimRun Sim(const std::string &args, const std::string &before = "") {
  const std::string errFile = ::testing::TempDir() + "capture-stderr-" + std::to_string(getpid());
  const std::string command = before + (before.empty() ? "" : " ") + std::string(PLATINIT_SIM_EXE) +
                              " " + args + " 2>" + errFile;
  SimRun r{-1, {}, {}};
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.out.append(buffer.data(), n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadText(errFile);
  fs::remove(errFile);
  return r;
}

std::string Quote(const fs::path &p) {
  return "'" + p.string() + "'";
}

TEST(CaptureCommand, WritesTheScenarioAndSaysWhatItAssumed) {
  const fs::path out = fs::path(::testing::TempDir()) / "captured-smbios2.json";
  const SimRun r = Sim("capture --from " + Quote(Captures() / "smbios2") + " -o " + Quote(out));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "with -o nothing goes to standard output";
  EXPECT_EQ(ReadText(out), ReadText(Captures() / "smbios2.json"));
  for (const char *line :
       {"platinit-sim: capture: machine.mtrr.def_type: the reference board's 0xC00: no MSRs to "
        "read",
        "platinit-sim: capture: machine.pcie_window_base: the reference board's 0xC0000000: the "
        "table is missing (/sys/firmware/acpi/tables/MCFG)",
        "platinit-sim: capture: /sys/firmware/dmi/tables/DMI: 12 serial number(s), asset tag(s) "
        "and UUID(s) replaced by placeholders"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  const SimRun boot = Sim("boot " + Quote(out));
  EXPECT_EQ(boot.status, 0) << boot.err;
  EXPECT_NE(boot.out.find("\nCaptured board\n"), std::string::npos);
  fs::remove(out);
}

TEST(CaptureCommand, BadInputExitsTwoWithoutAScenario) {
  CopiedCapture dir("vcnt8");
  dir.Write("/sys/firmware/memmap/1/start", "0x9e000\n");  // overlaps range 0
  const fs::path out = fs::path(::testing::TempDir()) / "never-written.json";
  fs::remove(out);
  struct Case {
    std::string Args, Message;
  } cases[] = {
      {"capture --from " + Quote(dir.Dir()) + " -o " + Quote(out),
       "platinit-sim: capture: /sys/firmware/memmap/1: memmap/1: Reserved [0x9E000, 0x100000) "
       "overlaps memmap/0"},
      {"capture --from /nonexistent/board",
       "platinit-sim: capture: /nonexistent/board: cannot open: No such file or directory"},
      {"capture --from " + Quote(Captures() / "vcnt8.json"),
       "capture: " + (Captures() / "vcnt8.json").string() + ": not a directory"},
      {"capture --from ''", "platinit-sim: capture: --from: needs a name"},
      {"capture --nope", "The following argument was not expected: --nope"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Args);
    const SimRun r = Sim(c.Args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.Message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(out));
}

// --save keeps what was read as a capture directory that captures to the same scenario; the
// SMBIOS table in it, as in the scenario, has the machine's identifiers replaced unless asked.
TEST(CaptureCommand, SavedDirectoryCapturesAgainWithIdentifiersReplaced) {
  const fs::path saved = fs::path(::testing::TempDir()) / ("saved-" + std::to_string(getpid()));
  const fs::path kept = fs::path(::testing::TempDir()) / ("kept-" + std::to_string(getpid()));
  fs::remove_all(saved);
  fs::remove_all(kept);
  const SimRun first =
      Sim("capture --from " + Quote(Captures() / "big-memory") + " --save " + Quote(saved));
  ASSERT_EQ(first.status, 0) << first.err;
  const SimRun again = Sim("capture --from " + Quote(saved));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(first.out, ReadText(Captures() / "big-memory.json"));
  const std::string table = ReadText(saved / "sys/firmware/dmi/tables/DMI");
  for (const char *serial : {"SN-SYS-123456", "SN-BB-7777", "SN-DIMM-0001", "Asset-0042"})
    EXPECT_EQ(table.find(serial), std::string::npos) << serial;
  EXPECT_NE(table.find("REDACTED"), std::string::npos);
  EXPECT_TRUE(fs::exists(saved / "dev/cpu/3/msr.txt"));

  const SimRun keep = Sim("capture --keep-identifiers --from " + Quote(Captures() / "big-memory") +
                          " --save " + Quote(kept));
  ASSERT_EQ(keep.status, 0) << keep.err;
  EXPECT_NE(ReadText(kept / "sys/firmware/dmi/tables/DMI").find("SN-SYS-123456"),
            std::string::npos);
  // The system record keeps its UUID 10 11 ... 1F; replaced, it reads all zero.
  EXPECT_NE(keep.out.find("101112131415161718191A1B1C1D1E1F"), std::string::npos);
  EXPECT_EQ(first.out.find("101112131415161718191A1B1C1D1E1F"), std::string::npos);
  fs::remove_all(saved);
  fs::remove_all(kept);
}

// The machine the tests run on, whatever it shows: the capture reads it and gives a scenario
// the simulator boots to a verdict (a driver built for another board may fault on it).
TEST(CaptureCommand, ThisMachineCaptures) {
  const fs::path out =
      fs::path(::testing::TempDir()) / ("this-machine-" + std::to_string(getpid()) + ".json");
  const SimRun r = Sim("capture -o " + Quote(out));
  ASSERT_EQ(r.status, 0) << r.err;
  const SimRun boot = Sim("boot --json " + Quote(out));
  EXPECT_TRUE(boot.status == 0 || boot.status == 1) << boot.err;
  const nlohmann::json report = nlohmann::json::parse(boot.out);
  EXPECT_TRUE(report["boots"][0].contains("captured_board"));
  fs::remove(out);
}

// Without root the capture still runs: it reads what Linux lets everyone read and names the
// files that needed root.
TEST(CaptureCommand, UnprivilegedCaptureNamesWhatNeededRoot) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root to drop to another user (setpriv)";
  const fs::path out = fs::path("/tmp") / ("unprivileged-" + std::to_string(getpid()) + ".json");
  const SimRun r =
      Sim("capture -o " + Quote(out), "setpriv --reuid=65534 --regid=65534 --clear-groups");
  if (r.status == 126 || r.status == 127) GTEST_SKIP() << "the build is not reachable: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  if (fs::exists("/sys/firmware/acpi/tables/FACP"))  // readable by root only
    EXPECT_NE(r.err.find("platinit-sim: capture: not read without root: "), std::string::npos)
        << r.err;
  EXPECT_EQ(sim::LoadScenarioFile(out.string()).name.rfind("captured", 0), 0u);
  fs::remove(out);
}

}  // namespace
