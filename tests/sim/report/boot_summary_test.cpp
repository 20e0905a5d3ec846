// The soak lines of `boot --summary`: one line per boot read from the result alone, the
// column names before the first, the count of boots and of boots with faults at the end.
#include "sim/report/boot_summary.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/firmware/variables_model.h"
#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"

namespace {

sim::Variable Var(const char16_t *name, uint32_t attributes, size_t size) {
  sim::Variable v;
  v.Name = name;
  v.Attributes = attributes;
  v.Data.assign(size, 0x5A);
  return v;
}

constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

TEST(BootSummary, OneLinePerBootAndTheTotals) {
  struct Case {
    const char *what;
    unsigned boot;
    std::vector<std::string> faults;
    uint64_t poolHeld;
    std::vector<sim::Variable> after;
    uint64_t endNs;
    std::string line;
  } cases[] = {
      {"a clean boot", 1, {}, 0, {}, 1224000, "1 PASSED 0 0 0 0 1.224 - - -"},
      // "Setup" with its terminator is 12 bytes of UCS-2, and the data; "Lang" is volatile.
      {"non-volatile variables only",
       2,
       {},
       0,
       {Var(u"Setup", kNvBs, 100), Var(u"Lang", EFI_VARIABLE_BOOTSERVICE_ACCESS, 50)},
       999,
       "2 PASSED 0 0 0 112 0.000 - - -"},
      {"faults and pool held",
       3,
       {"a", "b"},
       96,
       {Var(u"A", kNvBs, 1)},
       32473999,
       "3 FAILED 2 0 96 5 32.473 - - -"},
      {"a second past the start",
       4,
       {"a"},
       4096,
       {},
       1000000000,
       "4 FAILED 1 0 4096 0 1000.000 - - -"},
  };
  std::ostringstream out;
  sim::report::BootSummaryWriter writer(out);
  std::string expected =
      "# boot status faults warnings pool_bytes nvram_bytes time_ms boot_ms average_ms health\n";
  for (const Case &c : cases) {
    sim::BootResult r;
    r.BootNumber = c.boot;
    r.Faults = c.faults;
    r.Pool.BytesHeld = c.poolHeld;
    r.Logs.Get<sim::VariableLog>().After = c.after;
    r.EndNs = c.endNs;
    writer.Add(r);
    expected += c.line + "\n";
    EXPECT_EQ(out.str(), expected) << c.what;
  }
  writer.Finish();
  // Each distinct fault once, with how often and in how many boots it came.
  EXPECT_EQ(out.str(),
            expected +
                "# 4 boot(s), 2 with driver faults, 0 held waiting for ever, 0 with warnings\n"
                "# fault, 2 time(s) in 2 boot(s): a\n"
                "# fault, 1 time(s) in 1 boot(s): b\n");
}

TEST(BootSummary, NothingWithoutABoot) {
  std::ostringstream out;
  sim::report::BootSummaryWriter writer(out);
  writer.Finish();
  EXPECT_EQ(out.str(), "");
}

// A power-management block where the driver of neither board looks: every read of its PM
// timer is a fault.
constexpr char kPmBlockMoved[] =
    R"({"machine": {"pm_io_base": "0x2000", "pm_timer_port": "0x2008"}})";

// The line says what the full report says of the same boot.
TEST(BootSummary, AgreesWithTheReport) {
  const struct {
    sim::Scenario scenario;
    const char *status;
  } cases[] = {{sim::ReferenceScenario(), "PASSED"},
               {sim::LoadScenarioJson(kPmBlockMoved), "FAILED"}};
  for (const auto &c : cases) {
    const sim::BootResult r = sim::RunBoot(c.scenario);
    const nlohmann::json report = sim::report::BootReportJson(r);
    std::ostringstream out;
    sim::report::BootSummaryWriter writer(out);
    writer.Add(r);
    std::istringstream lines(out.str());
    std::string header, status;
    unsigned boot = 0;
    size_t faults = 0;
    uint64_t pool = 0, nvram = 0;
    std::getline(lines, header);
    size_t warnings = 0;
    lines >> boot >> status >> faults >> warnings >> pool >> nvram;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(boot, report["boot"].get<unsigned>());
    EXPECT_EQ(status, report["verdict"]["passed"].get<bool>() ? "PASSED" : "FAILED");
    EXPECT_EQ(faults, report["verdict"]["driver_faults"].get<size_t>());
    EXPECT_EQ(warnings, report["verdict"]["warnings"].size());
    uint64_t held = 0;
    for (const auto &b : report["pool"]["after_each_phase"].back()["pool_blocks_held"])
      held += b["size"].get<uint64_t>();
    EXPECT_EQ(pool, held);
    uint64_t stored = 0;
    for (const sim::Variable &v : sim::NvramAfter(r))
      stored += (v.Name.size() + 1) * 2 + v.Data.size();
    EXPECT_EQ(nvram, stored);
  }
}

}  // namespace
