// The strict JSON reader every input goes through: the value it builds is the one the
// library's own parser builds, and what it refuses is said with the field's path or the
// place in the text.
#include "sim/scenario/strict_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sim/scenario/scenario.h"

namespace {

// The same value as the library's parser, for every kind of value and nesting, and for the
// shipped reference board.
TEST(StrictJson, BuildsTheValueTheTextSays) {
  const std::string texts[] = {
      "null",
      "true",
      " -12 ",
      "18446744073709551615",
      "99999999999999999999",
      "1.5e3",
      R"("a\u00e9\n")",
      "[]",
      "{}",
      R"([1, [2, [3, {}]], {"a": [], "b": {"c": null}}])",
      R"({"z": 1, "a": [{"k": "v"}, {"k": "w"}], "m": {"n": {"o": [true, false]}}})",
      sim::ReferenceScenarioJson(),
  };
  for (const std::string &text : texts)
    EXPECT_EQ(sim::ParseStrictJson(text, 32), nlohmann::json::parse(text)) << text;
}

TEST(StrictJson, RefusalsSayWhatAndWhere) {
  const std::string deep33 = std::string(33, '[') + std::string(33, ']');
  const std::string deep32 = std::string(32, '[') + std::string(32, ']');
  EXPECT_NO_THROW(sim::ParseStrictJson(deep32, 32));
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"name": "a", "name": "b"})", "field 'name' is given twice, again at line 1, column 20"},
      {"{\"a\": 1,\n \"b\": {\"c\": 2,\n   \"c\": 3}}",
       "field 'b.c' is given twice, again at line 3, column 6"},
      {R"({"hobs": [{}, {"guid": 1, "guid": 2}]})",
       "field 'hobs[1].guid' is given twice, again at line 1, column 32"},
      {R"([[{"x": [{"y": 0, "y": 0}]}]])", "field '[0][0].x[0].y' is given twice"},
      {deep33, "nested more than 32 levels deep, at line 1, column 33"},
      {R"({"name": )", "not valid JSON at line 1, column 10: syntax error while parsing value"},
      {"", "not valid JSON at line 1, column 1: syntax error while parsing value"},
      {"{} {}",
       "not valid JSON at line 1, column 4: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {"[1e400]", "not valid JSON: number overflow parsing '1e400'"},
      {"\"\x01\"",
       "not valid JSON at line 1, column 2: syntax error while parsing value - "
       "invalid string: control character U+0001"},
  };
  for (const auto &c : cases) {
    try {
      sim::ParseStrictJson(c.text, 32);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const sim::JsonTextError &e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.text;
    }
  }
}

// Wide and deep inputs within the limits come back whole: no element is lost or moved when
// the containers holding it grow.
TEST(StrictJson, LargeContainersKeepEveryElement) {
  std::string objects = "[", keys = "{", nested;
  for (int i = 0; i < 20000; ++i) {
    objects += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
    keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  objects += "]";
  keys += "}";
  for (int i = 0; i < 31; ++i) nested += "{\"n\":";
  nested += "7" + std::string(31, '}');
  const nlohmann::json list = sim::ParseStrictJson(objects, 32);
  ASSERT_EQ(list.size(), 20000u);
  for (int i = 0; i < 20000; i += 997) EXPECT_EQ(list[size_t(i)]["i"], i);
  const nlohmann::json map = sim::ParseStrictJson(keys, 32);
  ASSERT_EQ(map.size(), 20000u);
  EXPECT_EQ(map["k19999"], 19999);
  EXPECT_EQ(sim::ParseStrictJson(nested, 32), nlohmann::json::parse(nested));
}

// A streamed list hands over each element of the top-level array named, whole and in order,
// and keeps none of them; every other value stays where it is, and a refusal inside an
// element names it by its place in the list.
TEST(StrictJson, StreamedListHandsOverEachElement) {
  std::vector<std::pair<size_t, nlohmann::json>> taken;
  const sim::StreamedList list{"v", [&](nlohmann::json &&element, size_t index) {
                                 taken.emplace_back(index, std::move(element));
                               }};
  const nlohmann::json value = sim::ParseStrictJson(
      R"({"a": [1, 2], "v": [{"k": [3, {"v": [4]}]}, 5, [6], "s"], "b": {"v": [7]}})", 32, list);
  EXPECT_EQ(value, nlohmann::json::parse(R"({"a": [1, 2], "v": [], "b": {"v": [7]}})"));
  ASSERT_EQ(taken.size(), 4u);
  for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].first, i);
  EXPECT_EQ(taken[0].second, nlohmann::json::parse(R"({"k": [3, {"v": [4]}]})"));
  EXPECT_EQ(taken[1].second, 5);
  EXPECT_EQ(taken[2].second, nlohmann::json::parse("[6]"));
  EXPECT_EQ(taken[3].second, "s");
  try {
    sim::ParseStrictJson(R"({"v": [{}, {}, {"x": [{"y": 1, "y": 2}]}]})", 32, list);
    ADD_FAILURE() << "accepted";
  } catch (const sim::JsonTextError &e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 34), "field 'v[2].x[0].y' is given twice");
  }
}

}  // namespace
