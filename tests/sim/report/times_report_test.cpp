// Times in the boot report: the settle wait in microseconds beside its ticks, and the time of
// every handler run in the text as in the JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sim/machine/devices/pm_io_block.h"
#include "sim/report/boot_report.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using nlohmann::json;

TEST(TimesReport, SettleWaitInTicksAndMicroseconds) {
  struct Case {
    const char *name;
    uint32_t timerStart;
  } cases[] = {
      {"reference timer start", 0x123457},
      // The 24-bit counter wraps during the wait: the ticks still count across the wrap.
      {"timer wraps during the wait", 0xFFFF00},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
    b.Section<sim::PmIoSpec>().timerStart = c.timerStart;
    const sim::BootResult boot = sim::RunBoot(b.Build());
    const json s = sim::report::BootReportJson(boot)["settle_wait"];
    ASSERT_TRUE(s["waited"].get<bool>());
    const uint32_t ticks = s["elapsed_ticks"].get<uint32_t>();
    EXPECT_GT(ticks, 363u);
    EXPECT_NEAR(s["elapsed_us"].get<double>(), ticks / 3.579545, 0.001);
    char us[32];
    std::snprintf(us, sizeof us, "%.3f us", s["elapsed_us"].get<double>());
    const std::string text = sim::report::BootReportText(boot, 1);
    EXPECT_NE(text.find(std::to_string(ticks) + " ticks (more than 363), " + us + "\n"),
              std::string::npos)
        << text;
  }
}

TEST(TimesReport, EveryHandlerRunShowsItsTime) {
  const sim::BootResult boot = sim::RunBoot(sim::ReferenceScenario());
  const json j = sim::report::BootReportJson(boot);
  const std::string text = sim::report::BootReportText(boot, 1);
  const size_t section = text.find("\nHandlers run\n");
  ASSERT_NE(section, std::string::npos);
  ASSERT_FALSE(j["handlers"]["ran"].empty());
  size_t at = section;
  for (const auto &d : j["handlers"]["ran"]) {
    const std::string line = "  " + sim::report::Ms(d["time_ns"].get<uint64_t>()) + " " +
                             d["phase"].get<std::string>() + ": " +
                             d["handler"].get<std::string>() + " at ";
    const size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line;
    if (found != std::string::npos) at = found;  // in the JSON's order
  }
}

}  // namespace
