// The boot report's JSON conventions, the MTRR section included: hexadecimal values are
// upper-case with "0x" and one width per key; GUIDs are GUID text with a friendly name beside
// them when known; addresses have no leading zeros; a range is {"base", "end"}.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using nlohmann::json;

// Keys whose hexadecimal values are addresses, lengths or pointers: no leading zeros. Every
// other hexadecimal key has one width, the width of its value's type.
bool AddressKey(const std::string &key) {
  for (const char *k : {"end", "page", "published_address", "old", "new", "address"})
    if (key == k) return true;
  return false;
}

struct Walk {
  std::map<std::string, size_t> hexWidth;  // place -> the width its first value had
  size_t guids = 0, ranges = 0, addresses = 0;

  void Value(const std::string &key, const json &v, const std::string &path, bool inRange = false) {
    static const std::regex hex("0x[0-9A-F]+"), address("0x(0|[1-9A-F][0-9A-F]*)"),
        guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    if (v.is_object()) {
      // A range is {"base", "end"} with the end exclusive; the only other object with a
      // "base" is a variable MTRR pair, {"base", "mask"} as the registers hold them.
      const bool range = v.contains("base") && !v.contains("mask");
      if (range) {
        ++ranges;
        EXPECT_TRUE(v.contains("end")) << path << ": a range has an end";
        EXPECT_FALSE(v.contains("length") || v.contains("size") || v.contains("limit")) << path;
      }
      // A decoded SMBIOS field is its name's value, as dmidecode prints it: each name is a
      // place of its own.
      const std::string named = path.find(".smbios_records") != std::string::npos &&
                                        v.contains("name") && v["name"].is_string() &&
                                        v.contains("value")
                                    ? "{" + v["name"].get<std::string>() + "}"
                                    : "";
      for (auto it = v.begin(); it != v.end(); ++it)
        Value(it.key(), it.value(), path + named + "." + it.key(), range);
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
    if (s.find(' ') != std::string::npos) return;  // prose that starts with a value
    EXPECT_TRUE(std::regex_match(s, hex)) << path << ": " << s;
    if (AddressKey(key) || (key == "base" && inRange)) {
      ++addresses;
      EXPECT_TRUE(std::regex_match(s, address)) << path << ": " << s << " has leading zeros";
      return;
    }
    // One width for every value at one place of the report (the path without indices).
    const std::string place = std::regex_replace(path, std::regex("^[^.]*|\\[[0-9]+\\]"), "");
    const auto [it, first] = hexWidth.emplace(place, s.size());
    EXPECT_EQ(s.size(), it->second)
        << path << ": " << s << " is not as wide as the other values at " << place;
  }
};

TEST(JsonConventions, HexGuidsAndRanges) {
  const sim::Scenario scenarios[] = {
      sim::ReferenceScenario(),
      sim::ScenarioBuilder::Reference().FailPageAllocation(1).Build(),
      sim::LoadScenarioFile(PLATINIT_SOURCE_DIR "/scenarios/edge-mailbox-failure.json"),
  };
  Walk walk;
  for (const sim::Scenario &scenario : scenarios)
    walk.Value("", sim::report::BootReportJson(sim::RunBoot(scenario)), scenario.name);
  EXPECT_GT(walk.guids, 0u);
  EXPECT_GT(walk.ranges, 0u);
  EXPECT_GT(walk.addresses, 0u);
  EXPECT_EQ(walk.hexWidth[".mtrrs.after_ready_to_boot.processors.fixed.value"], 18u)
      << "register contents are 16 digits";
  EXPECT_EQ(walk.hexWidth[".pmc_capture.values.value"], 10u) << "32-bit values are 8 digits";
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
