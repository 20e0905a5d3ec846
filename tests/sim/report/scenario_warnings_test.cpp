// Scenario values that make the driver's work fail are flagged in the verdict, each with the
// scenario field it is in; a board without such values has no warning.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/firmware/variables_model.h"
#include "sim/protocols/pcd.h"
#include "sim/protocols/shared_data_area.h"
#include "sim/protocols/smbios.h"
#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

TEST(ScenarioWarnings, EachNamesTheField) {
  struct Case {
    const char *name;
    std::function<void(sim::ScenarioBuilder &)> edit;
    Names fields;
  } cases[] = {
      {"reference board", [](sim::ScenarioBuilder &) {}, {}},
      {"PCI Express window length 0",
       [](sim::ScenarioBuilder &b) {
         for (auto &v : b.Section<sim::PcdSpec>().values)
           if (v.token == 0x200001) v.value = 0;
       },
       {"firmware.pcd.values[0].value"}},
      {"no window length token",
       [](sim::ScenarioBuilder &b) { b.Section<sim::PcdSpec>().values.clear(); },
       {"firmware.pcd.values"}},
      {"no PCD protocol",
       [](sim::ScenarioBuilder &b) { b.Section<sim::PcdSpec>().present = false; },
       {"firmware.pcd"}},
      {"no SMBIOS protocol",
       [](sim::ScenarioBuilder &b) { b.Section<sim::SmbiosSpec>().present = false; },
       {"firmware.smbios"}},
      {"no shared data area",
       [](sim::ScenarioBuilder &b) { b.Section<sim::SharedDataAreaSpec>().size.reset(); },
       {"firmware.shared_data_area"}},
      {"no setup variables",
       [](sim::ScenarioBuilder &b) { b.Section<sim::VariableStoreSpec>().variables.clear(); },
       {"variables", "variables"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
    c.edit(b);
    const sim::BootResult boot = sim::RunBoot(b.Build());
    const json warnings = sim::report::BootReportJson(boot)["verdict"]["warnings"];
    Names fields;
    for (const auto &w : warnings)
      if (w["section"] == "scenario") fields.push_back(w["field"].get<std::string>());
    EXPECT_EQ(fields, c.fields);
    const std::string text = sim::report::BootReportText(boot, 1);
    for (const auto &w : warnings)
      if (w["section"] == "scenario")
        EXPECT_NE(text.find("  WARNING: scenario " + w["field"].get<std::string>() + ": " +
                            w["why"].get<std::string>() + "\n"),
                  std::string::npos)
            << text;
    EXPECT_EQ(text.find("WARNING: scenario") == std::string::npos, c.fields.empty());
  }
}

}  // namespace
