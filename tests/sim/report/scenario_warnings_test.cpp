// Scenario values that make the driver's work fail are flagged in the verdict, each with the
// scenario field it is in; a board without such values has no warning.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/firmware/variables_model.h"
#include "sim/machine/devices/gbe_function.h"
#include "sim/protocols/pcd.h"
#include "sim/protocols/shared_data_area.h"
#include "sim/protocols/smbios.h"
#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Each row edits a fresh reference scenario, boots it, and reads the verdict twice: the JSON gives
// the fields to compare, then the text must carry the same warnings.
TEST(ScenarioWarnings, EachNamesTheField) {
  struct Case {
    const char *name;
    std::function<void(sim::ScenarioBuilder &)> edit;
    // Compared as a whole list, so order and repeats count. The row without setup variables
    // expects "variables" twice because "Setup" and "SaSetup" are each missed with a warning of
    // their own.
    Names fields;
  } cases[] = {
      {"reference board", [](sim::ScenarioBuilder &) {}, {}},
      {"PCI Express window length 0",
       [](sim::ScenarioBuilder &b) {
         // The token is searched for, but the expected path says values[0]: the row holds only
         // while this token is the first value of the reference board.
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
    // Built anew for each row, so that one row's edit does not reach the next.
    sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
    c.edit(b);
    const sim::BootResult boot = sim::RunBoot(b.Build());
    // A copy, not a reference: the report is a temporary that is gone after this statement.
    const json warnings = sim::report::BootReportJson(boot)["verdict"]["warnings"];
    Names fields;
    // Other sections may warn about the same edit. A window length of 0, for example, also yields
    // a "refused calls" warning, which the next test checks.
    for (const auto &w : warnings)
      if (w["section"] == "scenario") fields.push_back(w["field"].get<std::string>());
    EXPECT_EQ(fields, c.fields);
    const std::string text = sim::report::BootReportText(boot, 1);
    // The closing newline in the searched text makes the reason match to the end of its line, so
    // words added after it in the text fail the test.
    for (const auto &w : warnings)
      if (w["section"] == "scenario")
        EXPECT_NE(text.find("  WARNING: scenario " + w["field"].get<std::string>() + ": " +
                            w["why"].get<std::string>() + "\n"),
                  std::string::npos)
            << text;
    // The loop above checks nothing when the JSON has no scenario warning. This line catches one
    // that shows only in the text.
    EXPECT_EQ(text.find("WARNING: scenario") == std::string::npos, c.fields.empty());
  }
}

}  // namespace

namespace boot_warnings {

// Problems of the boot that are not faults, planted through the scenario: each is one
// warning of the section that saw it, and the boot still passes.
TEST(BootWarnings, EachFromTheSectionThatSawIt) {
  const struct {
    const char *name;
    std::function<void(sim::ScenarioBuilder &)> edit;
    // Needs at least one entry, since the last check of the loop calls back() on it.
    std::vector<std::string> warnings;  // WarningText of each, beyond the scenario's own
  } cases[] = {
      {"the PHY answers 0: the version stays 0",
       [](sim::ScenarioBuilder &b) {
         b.Section<sim::GbeSpec>().answers = sim::PhyAnswers::ZeroForever;
       },
       {"SMBIOS records: record 0x000C gives the LAN PHY version 0.0.0.0 (the PHY identifier "
        "was not read)"}},
      {"no PHY at the address read: all ones",
       [](sim::ScenarioBuilder &b) { b.Section<sim::GbeSpec>().phyAddresses = {1}; },
       {"SMBIOS records: record 0x000C gives the LAN PHY version 0.0.0.FFFF (no PHY answered: "
        "all ones)"}},
      {"the mailbox fails: the page is kept, nothing published",
       [](sim::ScenarioBuilder &b) { b.PmcErrorAtValue(0); },
       {"PMC capture: a mailbox command failed (1 of 1): nothing was published at byte offset "
        "2588 of the shared data area, yet the ACPI NVS page at 0x6FFFF000 stays allocated"}},
      {"a window length of 0: the runtime attribute is refused",
       [](sim::ScenarioBuilder &b) {
         // The same edit as in the test above, followed further: the zero reaches
         // SetMemorySpaceAttributes as its length, the 0x0 in the expected text.
         for (auto &v : b.Section<sim::PcdSpec>().values)
           if (v.token == 0x200001) v.value = 0;
       },
       {"refused calls: SetMemorySpaceAttributes(0xC0000000, 0x0, 0x8000000000000001) in entry "
        "by PlatformDriverEntry -> EFI_INVALID_PARAMETER"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
    c.edit(b);
    const sim::BootResult boot = sim::RunBoot(b.Build());
    // front() is evaluated only when the expectation fails, so a passing boot with an empty fault
    // list never reaches it.
    EXPECT_TRUE(boot.Passed()) << boot.Faults.front();
    std::vector<std::string> warnings;
    for (const auto &w : sim::report::BootWarnings(boot))
      if (w.Section != "scenario") warnings.push_back(sim::report::WarningText(w));
    EXPECT_EQ(warnings, c.warnings);
    const json verdict = sim::report::BootReportJson(boot)["verdict"];
    // The JSON keeps the reason apart from the section, so the expected text is cut after its
    // first ": ". In "refused calls: SetMemory..." that is found at 13, and the reason starts at
    // 15. Later colons stay in the reason. Taking back() also requires the scenario's own warnings
    // to come earlier in the list.
    EXPECT_EQ(verdict["warnings"].back()["why"],
              c.warnings.back().substr(c.warnings.back().find(": ") + 2));
  }
}

}  // namespace boot_warnings
