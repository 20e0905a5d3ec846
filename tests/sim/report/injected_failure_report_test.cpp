// An injected allocation failure in the boot report: which call it hit (service, size, type,
// phase, caller, the handler running) and, in the verdict, what the boot then lacked.
#include <gtest/gtest.h>

#include <string>

#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using nlohmann::json;

TEST(InjectedFailureReport, NamesTheCallItHit) {
  struct Case {
    const char *name;
    sim::Scenario scenario;
    json expected;  // the failure's fields, site left out; null: none injected
    bool capturePage;
  } cases[] = {
      {"no failure", sim::ReferenceScenario(), nullptr, true},
      // The first cache record: its 27 bytes and the HOB's 13 bytes of string set.
      {"first pool allocation",
       sim::ScenarioBuilder::Reference().FailAllocation(1).Build(),
       {{"service", "AllocatePool"},
        {"size", 40},
        {"type", "EfiBootServicesData"},
        {"phase", "entry"},
        {"handler", "PlatformDriverEntry"},
        {"status", "EFI_OUT_OF_RESOURCES"}},
       true},
      // The PMC capture page: without it there is no capture.
      {"first page allocation",
       sim::ScenarioBuilder::Reference().FailPageAllocation(1).Build(),
       {{"service", "AllocatePages"},
        {"pages", 1},
        {"type", "EfiACPIMemoryNVS"},
        {"phase", "entry"},
        {"handler", "PlatformDriverEntry"},
        {"status", "EFI_OUT_OF_RESOURCES"}},
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const sim::BootResult boot = sim::RunBoot(c.scenario);
    const json j = sim::report::BootReportJson(boot);
    const json &calls = j["pool"]["injected_failure_calls"];
    EXPECT_EQ(j["pmc_capture"].contains("page"), c.capturePage);
    const std::string text = sim::report::BootReportText(boot, 1);
    if (c.expected.is_null()) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(text.find("INJECTED FAILURE"), std::string::npos);
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    json failure = calls[0];
    const std::string site = failure["site"].get<std::string>();
    EXPECT_EQ(site.rfind("0x", 0), std::string::npos)
        << "a symbol or module offset, not a host address: " << site;
    EXPECT_EQ(sim::report::BootReportJson(
                  sim::RunBoot(c.scenario))["pool"]["injected_failure_calls"][0]["site"],
              site)
        << "the same from boot to boot";
    failure.erase("site");
    failure.erase("time_ns");
    EXPECT_EQ(failure, c.expected);
    const bool pages = c.expected.contains("pages");
    const std::string line = "INJECTED FAILURE: " + c.expected["service"].get<std::string>() + "(" +
                             c.expected["type"].get<std::string>() + ", " +
                             std::to_string(c.expected[pages ? "pages" : "size"].get<int>()) +
                             (pages ? " pages" : " bytes") + ") in entry from " + site +
                             ", while PlatformDriverEntry ran";
    EXPECT_NE(text.find("  pool: "), std::string::npos);
    EXPECT_NE(text.find("; " + line + "\n"), std::string::npos) << "the verdict line\n" << text;
    EXPECT_NE(text.find("  " + line + " -> EFI_OUT_OF_RESOURCES\n"), std::string::npos)
        << "the pool section";
  }
}

}  // namespace
