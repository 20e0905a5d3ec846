// The report's own JSON writer prints what the library's dump(2) prints, byte for byte, at
// any depth: plain values it writes itself, the rest it hands to the library.
#include "sim/report/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"

namespace {

using nlohmann::json;

// dump(2) of `value` with every line but the first indented by `indent` more blanks.
std::string DumpAt(const json &value, unsigned indent) {
  std::string text;
  for (const char c : value.dump(2)) {
    text += c;
    if (c == '\n') text.append(indent, ' ');
  }
  return text;
}

TEST(JsonText, SameBytesAsTheLibrary) {
  const json cases[] = {
      json::object(),
      json::array(),
      json{{"a", json::object()}, {"b", json::array()}, {"c", {json::array(), json::object()}}},
      "plain text",
      "",
      "quote \" and backslash \\",
      "new\nline, tab\t, return\r, \b and \f",
      std::string("control \x01 \x1F and delete \x7F"),
      "UTF-8: \xC2\xB5s, \xE2\x82\xAC, \xF0\x9F\x98\x80",
      {{"key \"quoted\"", 1}, {"key\nwith a newline", 2}, {"\xC2\xB5", 3}},
      0,
      -1,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<uint64_t>::max(),
      0.1,
      -0.0,
      1e300,
      3.0,
      true,
      false,
      nullptr,
      {{"nested", {{"deeper", {1, 2.5, "x", nullptr, {{"k", false}}}}}}},
  };
  for (const json &value : cases)
    for (unsigned indent : {0u, 4u, 7u}) {
      std::string text = "prefix ";
      sim::report::AppendJson(text, value, indent);
      EXPECT_EQ(text, "prefix " + DumpAt(value, indent)) << value.dump() << " at " << indent;
    }
}

// Text the library refuses (not UTF-8) is refused the same way, not printed.
TEST(JsonText, InvalidUtf8IsRefusedAsTheLibraryRefusesIt) {
  for (const json &value : {json("\xFF"), json{{"k", "a\xC3"}}, json{{"\xFE", 1}}}) {
    EXPECT_THROW(value.dump(2), json::type_error);
    std::string text;
    EXPECT_THROW(sim::report::AppendJson(text, value), json::type_error);
  }
}

TEST(JsonText, AWholeBootReport) {
  const json report = sim::report::BootReportJson(sim::RunBoot(sim::ReferenceScenario()));
  std::string text;
  sim::report::AppendJson(text, report);
  EXPECT_EQ(text, report.dump(2));
}

}  // namespace
