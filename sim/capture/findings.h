// What a capture found besides the values it took: the values it could not read and stated as
// the reference board has them (each listed in the scenario's "captured.assumed" and said on
// standard error), and remarks about the files read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim::capture {

struct Assumption {
  std::string field;  // the scenario field stated, "machine.pm_timer_port"
  std::string value;  // what was stated instead: "the reference board's 0x1808"
  std::string file;   // the file that would have given it
  std::string why;    // why it was not taken from the board
};

// Text of a file as a comment or a name shows it: printable ASCII, every other byte '?'.
inline std::string Printable(std::string text) {
  for (char &c : text)
    if (c < 0x20 || c > 0x7E) c = '?';
  return text;
}

// A scenario value as an assumption states it: a string as it stands, a number or a truth
// value as JSON, an object as "key value" pairs (its comment left out), an array by its size.
inline std::string ValueText(const nlohmann::ordered_json &value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) return std::to_string(value.size()) + " value(s)";
  if (!value.is_object()) return value.dump();
  std::string text;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it.key() != "comment")
      text += (text.empty() ? "" : ", ") + it.key() + " " + ValueText(it.value());
  return text;
}

struct Findings {
  std::vector<Assumption> assumed;
  std::vector<std::string> remarks;  // "<file>: <text>", said on standard error

  // `value` is the reference board's value of `field` ("" for all of it), unless
  // `ofReference` is false: then it says itself what was stated.
  void Assume(std::string field, const std::string &value, std::string file, std::string why,
              bool ofReference = true) {
    std::string stated = !ofReference    ? value
                         : value.empty() ? "the reference board's"
                                         : "the reference board's " + value;
    assumed.push_back({std::move(field), std::move(stated), std::move(file), std::move(why)});
  }
  void Remark(const std::string &file, const std::string &text) {
    remarks.push_back(file + ": " + text);
  }
};

}  // namespace sim::capture
