// The boot report's JSON conventions, outside the MTRR section: hexadecimal values are
// upper-case with "0x" and one width per key; GUIDs are GUID text with a friendly name beside
// them when known; a range is {"base", "length"}.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using nlohmann::json;

struct Walk {
  std::map<std::string, size_t> hexWidth;  // key -> the width its first value had
  size_t guids = 0, ranges = 0;

  void Value(const std::string &key, const json &v, const std::string &path) {
    static const std::regex hex("0x[0-9A-F]+"),
        guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    if (v.is_object()) {
      if (v.contains("base")) {
        ++ranges;
        EXPECT_TRUE(v.contains("length")) << path << ": a range has a length";
        EXPECT_FALSE(v.contains("end") || v.contains("size")) << path;
      }
      for (auto it = v.begin(); it != v.end(); ++it)
        Value(it.key(), it.value(), path + "." + it.key());
      return;
    }
    if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) Value(key, v[i], path + "[" + std::to_string(i) + "]");
      return;
    }
    if (!v.is_string()) return;
    const std::string s = v.get<std::string>();
    if (key == "guid" || key == "on") {
      ++guids;
      EXPECT_TRUE(std::regex_match(s, guid)) << path << ": " << s;
      return;
    }
    if (s.rfind("0x", 0) != 0 && s.rfind("0X", 0) != 0) return;
    EXPECT_TRUE(std::regex_match(s, hex)) << path << ": " << s;
    const auto [it, first] = hexWidth.emplace(key, s.size());
    EXPECT_EQ(s.size(), it->second)
        << path << ": " << s << " is not as wide as the other values of \"" << key << "\"";
  }
};

TEST(JsonConventions, HexGuidsAndRanges) {
  const sim::Scenario scenarios[] = {
      sim::ReferenceScenario(),
      sim::ScenarioBuilder::Reference().FailPageAllocation(1).Build(),
      sim::LoadScenarioFile(PLATINIT_SOURCE_DIR "/scenarios/edge-mailbox-failure.json"),
  };
  Walk walk;
  for (const sim::Scenario &scenario : scenarios) {
    json j = sim::report::BootReportJson(sim::RunBoot(scenario));
    j.erase("mtrrs");
    walk.Value("", j, scenario.name);
  }
  EXPECT_GT(walk.guids, 0u);
  EXPECT_GT(walk.ranges, 0u);
  EXPECT_EQ(walk.hexWidth["base"], 18u) << "addresses are 16 digits";
}

// A known GUID carries its name beside it; the text shows the name.
TEST(JsonConventions, GuidWithFriendlyName) {
  const sim::BootResult boot = sim::RunBoot(sim::ReferenceScenario());
  const json j = sim::report::BootReportJson(boot);
  const json &write = j["variables_written"][0];
  EXPECT_EQ(write["guid"], "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
  EXPECT_EQ(write["guid_name"], "Setup variable GUID");
  EXPECT_NE(sim::report::BootReportText(boot, 1).find("wrote \"Setup\" (Setup variable GUID)"),
            std::string::npos);
}

}  // namespace
